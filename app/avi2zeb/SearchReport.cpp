#include "SearchReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <opencv2/imgproc.hpp>

#include "PlayTime.h"
#include "VideoEncoder.h"
#include "VideoSource.h"

namespace avi2zeb {

std::string FormatRangeTime(int32_t ms) {
  char tenths[8];
  std::snprintf(tenths, sizeof tenths, ".%d", std::max(ms, 0) % 1000 / 100);
  return FormatPlayTime(static_cast<uint32_t>(std::max(ms, 0))) + tenths;
}

// ------------------------------------------------------------------- text ---

namespace {

// Length of the UTF-8 sequence starting at text[i] (1 to 4), or 0 when the
// bytes there are no valid sequence; `cp` gets the code point.
size_t utf8Sequence(const std::string& text, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = b(i);
  size_t len;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

int codePointWidth(char32_t cp) {
  if (cp == 0) return 0;
  // Wide East Asian ranges and emoji take two columns; combining marks none.
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F)) return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
      (cp >= 0x20000 && cp <= 0x3FFFD))
    return 2;
  return 1;
}

}  // namespace

std::string EscapeForTerminal(const std::string& text) {
  std::string out;
  char hex[8];
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = utf8Sequence(text, i, cp);
    if (len == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      const size_t bad = len == 0 ? 1 : len;
      for (size_t k = 0; k < bad; ++k) {
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<uint8_t>(text[i + k]));
        out += hex;
      }
      i += bad;
      continue;
    }
    if (cp == '\\') out += '\\';
    out.append(text, i, len);
    i += len;
  }
  return out;
}

int DisplayWidth(const std::string& text) {
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = utf8Sequence(text, i, cp);
    width += len == 0 ? 1 : codePointWidth(cp);
    i += len == 0 ? 1 : len;
  }
  return width;
}

std::string FitToWidth(const std::string& text, int width, bool right) {
  std::string cut = text;
  if (DisplayWidth(text) > width) {
    cut.clear();
    int used = 0;
    for (size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      size_t len = utf8Sequence(text, i, cp);
      const int w = len == 0 ? 1 : codePointWidth(cp);
      if (len == 0) len = 1;
      if (used + w > width - 3) break;
      cut.append(text, i, len);
      used += w;
      i += len;
    }
    cut += "...";
  }
  const std::string pad(static_cast<size_t>(std::max(0, width - DisplayWidth(cut))), ' ');
  return right ? pad + cut : cut + pad;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ------------------------------------------------------------------- JSON ---

nlohmann::json ToJson(const MatchRange& r) {
  return {{"source_start_ms", r.sourceStartMs},
          {"source_end_ms", r.sourceEndMs},
          {"film_start_ms", r.filmStartMs},
          {"film_end_ms", r.filmEndMs},
          {"source_start", FormatPlayTime(r.sourceStartMs)},
          {"film_start", FormatPlayTime(r.filmStartMs)},
          {"frames", r.frames},
          {"rate", std::round(r.rate * 10000.0) / 10000.0},
          {"mean_similarity", std::round(r.meanSimilarity * 10000.0) / 10000.0}};
}

nlohmann::json ToJson(const SearchResult& result) {
  nlohmann::json films = nlohmann::json::array();
  for (const FilmResult& f : result.films) {
    nlohmann::json ranges = nlohmann::json::array();
    for (const MatchRange& r : f.ranges) ranges.push_back(ToJson(r));
    films.push_back({{"number", f.number},
                     {"title", f.title},
                     {"path", f.path},
                     {"length_ms", f.lengthMs},
                     {"length", FormatPlayTime(f.lengthMs)},
                     {"matched_frames", f.matchedFrames},
                     {"intersection", std::round(f.sharePercent * 10000.0) / 10000.0},
                     {"ranges", ranges}});
  }
  return {{"source",
           {{"path", result.path},
            {"file", FileName(result.path)},
            {"length_ms", result.lengthMs},
            {"length", FormatPlayTime(result.lengthMs)}}},
          {"frames", result.frames},
          {"flat_frames", result.flatFrames},
          {"films", films}};
}

std::string DumpJson(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ------------------------------------------------------------------- HTML ---

namespace {

std::string html(const std::string& text) {
  // Text of unknown encoding: invalid UTF-8 becomes U+FFFD first.
  const std::string valid =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string unquoted = nlohmann::json::parse(valid).get<std::string>();
  std::string out;
  for (const char c : unquoted) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::clamp(value, 0.0, 100.0));
  return text;
}

std::string picture(const ThumbnailSource& thumbnails, const std::string& path, int32_t ms,
                    const std::string& alt) {
  const std::vector<uint8_t> jpeg =
      path.empty() || !thumbnails ? std::vector<uint8_t>{} : thumbnails(path, ms);
  if (jpeg.empty()) return "<div class=\"missing\">no picture<br>" + html(alt) + "</div>";
  return "<img alt=\"" + html(alt) + "\" src=\"data:image/jpeg;base64," + base64(jpeg) + "\">";
}

constexpr const char* kStyle = R"(
body{font:15px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:24px;color:#1d2330;background:#f5f6fa}
h1{font-size:22px;margin:0 0 4px}h2{font-size:18px;margin:0 0 2px}h3{font-size:15px;margin:0 0 8px}
.meta,.sub{color:#5b6475;margin:0 0 16px}
section.search{background:#fff;border:1px solid #d9dce5;border-radius:8px;padding:16px 20px;margin:0 0 20px}
.film{border-top:1px solid #e6e8ef;padding:14px 0 6px}
.share{float:right;font-weight:600;color:#1f6f43}
.timeline{position:relative;height:22px;background:#e9ebf2;border-radius:4px;overflow:hidden}
.timeline span{position:absolute;top:0;bottom:0;min-width:2px;background:#2f7de1}
.axis{display:flex;justify-content:space-between;color:#5b6475;font-size:12px;margin:2px 0 10px}
.pairs{display:flex;flex-wrap:wrap;gap:12px}
.pair{background:#fafbfd;border:1px solid #e1e4ec;border-radius:6px;padding:8px}
.pair .imgs{display:flex;gap:6px}
.pair figure{margin:0}
.pair figcaption{color:#5b6475;font-size:12px;max-width:192px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.pair img,.missing{width:192px;height:144px;object-fit:contain;background:#222;border-radius:4px;display:block}
.count{color:#5b6475;font-size:12px;margin-top:4px}
.missing{color:#ccc;display:flex;align-items:center;justify-content:center;text-align:center;font-size:12px}
.time{font-variant-numeric:tabular-nums;font-size:13px;margin-top:2px}
.none{color:#5b6475}
)";

}  // namespace

std::vector<uint8_t> VideoThumbnail(const std::string& path, int32_t ms) {
  VideoSource video;
  cv::Mat frame;
  if (!video.open(path)) return {};
  video.seekMs(ms);
  if (!video.grab() || !video.retrieve(frame) || frame.empty()) return {};
  const double scale = std::min(240.0 / frame.cols, 180.0 / frame.rows);
  if (scale < 1.0) cv::resize(frame, frame, cv::Size(), scale, scale, cv::INTER_AREA);
  return EncodeJpeg(frame, 80);
}

std::string HtmlReport(const std::vector<SearchResult>& results, const std::string& dataPath,
                       const ThumbnailSource& thumbnails, int maxRangesPerFilm) {
  char when[64] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>avi2zeb search report</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>avi2zeb search report</h1>\n";
  out += "<p class=\"meta\">Index " + html(dataPath) + " &middot; " +
         std::to_string(results.size()) + (results.size() == 1 ? " video" : " videos") +
         " searched &middot; " + when + "</p>\n";
  for (const SearchResult& r : results) {
    out += "<section class=\"search\">\n<h2>" + html(FileName(r.path)) + "</h2>\n";
    out += "<p class=\"sub\">" + html(r.path) + " &middot; " + FormatPlayTime(r.lengthMs) +
           " &middot; " + std::to_string(r.frames) + " frames searched</p>\n";
    std::vector<std::string> without;
    for (const FilmResult& f : r.films) {
      if (f.matchedFrames == 0) {
        without.push_back(html(f.title));
        continue;
      }
      char share[32];
      std::snprintf(share, sizeof share, "%.2f %%", f.sharePercent);
      out += "<div class=\"film\">\n<h3>" + std::to_string(f.number) + ". " + html(f.title) +
             " <span class=\"share\">" + share + " of the frames</span></h3>\n";
      // The timeline spans the searched video; each range is a bar.
      const double length = std::max(1, r.lengthMs);
      out += "<div class=\"timeline\" title=\"where " + html(f.title) + " matches in " +
             html(FileName(r.path)) + "\">";
      for (const MatchRange& m : f.ranges) {
        const double left = m.sourceStartMs * 100.0 / length;
        const double width = (m.sourceEndMs - m.sourceStartMs) * 100.0 / length;
        out += "<span style=\"left:" + percent(left) + "%;width:" + percent(width) +
               "%\" title=\"" + FormatRangeTime(m.sourceStartMs) + " - " +
               FormatRangeTime(m.sourceEndMs) + "\"></span>";
      }
      out += "</div>\n<div class=\"axis\"><span>0:00:00</span><span>" + FormatPlayTime(r.lengthMs) +
             "</span></div>\n";
      out += "<div class=\"pairs\">\n";
      size_t shown = 0;
      for (const MatchRange& m : f.ranges) {
        if (maxRangesPerFilm > 0 && shown == static_cast<size_t>(maxRangesPerFilm)) break;
        ++shown;
        const int32_t offset = (m.sourceEndMs - m.sourceStartMs) / 2;
        const int32_t sourceMs = m.sourceStartMs + offset;
        const int32_t filmMs = std::clamp(m.filmStartMs + offset, m.filmStartMs, m.filmEndMs);
        out += "<div class=\"pair\"><div class=\"imgs\"><figure>" +
               picture(thumbnails, r.path, sourceMs, FormatRangeTime(sourceMs)) + "<figcaption>" +
               html(FileName(r.path)) + "</figcaption><div class=\"time\">" +
               FormatRangeTime(m.sourceStartMs) + " &ndash; " + FormatRangeTime(m.sourceEndMs) +
               "</div></figure><figure>" +
               picture(thumbnails, f.path, filmMs, FormatRangeTime(filmMs)) + "<figcaption>" +
               html(f.title) + "</figcaption><div class=\"time\">" +
               FormatRangeTime(m.filmStartMs) + " &ndash; " + FormatRangeTime(m.filmEndMs) +
               "</div></figure></div><div class=\"count\">" + std::to_string(m.frames) +
               (m.frames == 1 ? " matched frame" : " matched frames") + "</div></div>\n";
      }
      out += "</div>\n";
      if (shown < f.ranges.size())
        out += "<p class=\"none\">" + std::to_string(f.ranges.size() - shown) +
               " more ranges not shown</p>\n";
      out += "</div>\n";
    }
    if (!without.empty()) {
      out += "<p class=\"none\">No intersection with: ";
      for (size_t i = 0; i < without.size(); ++i) out += (i ? ", " : "") + without[i];
      out += "</p>\n";
    }
    out += "</section>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace avi2zeb
