/*
 * Turns search results into three outputs: text cells for a terminal table, JSON, and one HTML
 * page that needs no other files. The text helpers share a hand-written UTF-8 decoder,
 * utf8Sequence, so EscapeForTerminal, DisplayWidth and FitToWidth all treat a byte that is not
 * valid UTF-8 the same way: one byte, one column. ToJson nests range objects inside film objects
 * inside a source object, and DumpJson serialises them. HtmlReport first builds a summary over
 * every result, then one section per searched video, using the anonymous helpers for escaping,
 * base64 pictures, seek links and covered-time unions. Matching and possible ranges are kept apart
 * everywhere by IsPossibleMatch.
 */
#include "SearchReport.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <set>
#include <utility>

#include "PlayTime.h"
#include "VideoEncoder.h"
#include "VideoSource.h"

namespace avi2zeb {

// Negative times are clamped to 0, and the tenths digit is appended to FormatPlayTime's text; for
// example 83456 ms gives 456 / 100 = 4, so ".4" follows the whole seconds.
std::string FormatRangeTime(int32_t ms) {
  char tenths[8];
  std::snprintf(tenths, sizeof tenths, ".%d", std::max(ms, 0) % 1000 / 100);
  return FormatPlayTime(static_cast<uint32_t>(std::max(ms, 0))) + tenths;
}

// The value goes through ShownConfidence before printing, so the text matches what the JSON
// reports, only with two places.
std::string FormatConfidence(double confidence) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", ShownConfidence(confidence));
  return text;
}

// The raw threshold is printed with the same "%.2f" as FormatConfidence, so the two read alike in
// the report's notes.
std::string FormatConfidenceThreshold() {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", kMatchConfidence);
  return text;
}

// ------------------------------------------------------------------- text ---

namespace {

// Length of the UTF-8 sequence starting at text[i] (1 to 4), or 0 when the
// bytes there are no valid sequence; `cp` gets the code point.
size_t utf8Sequence(const std::string& text, size_t i, char32_t& cp) {
  // Bytes are read as unsigned, so the comparisons with 0x80 and above hold whether or not plain
  // char is signed.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = b(i);
  size_t len;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are rejected because they could only begin overlong two-byte forms,
  // and 0xF5 and above because they would exceed U+10FFFF.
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
  // A sequence cut off by the end of the string counts as invalid, so the caller treats its lead
  // byte as a single bad byte.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    // Each continuation byte must be 10xxxxxx and adds six bits; for "é" (C3 A9), cp starts at 3
    // and becomes (3 << 6) | 0x29 = 0xE9.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// Columns one code point takes on a terminal: 0, 1 or 2. Only the listed ranges are special, and
// every other code point counts as one column.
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

// C0 controls, DEL, C1 controls (U+0080 to U+009F) and invalid bytes are written as \xHH, one
// escape per byte. A valid C1 character therefore gives two escapes; U+0085 becomes \xC2\x85.
// Everything else is copied unchanged.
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
    // The backslash is doubled so that a literal "\x41" in the input cannot be read as an escape
    // this function produced.
    if (cp == '\\') out += '\\';
    out.append(text, i, len);
    i += len;
  }
  return out;
}

// An invalid byte adds one column and moves on by one byte, so the sum stays defined for any
// input; valid code points add what codePointWidth gives.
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

// When the text is too wide, code points are kept while they fit in width - 3 columns, leaving
// room for "...". For example, "abcdefghij" at width 8 keeps "abcde" and returns "abcde...".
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
      // A two-column character that would cross the limit is dropped whole, so the cut can end one
      // column short; the padding below fills that column.
      if (used + w > width - 3) break;
      cut.append(text, i, len);
      used += w;
      i += len;
    }
    cut += "...";
  }
  // The padding is never negative: text that is already exactly as wide gets no spaces.
  const std::string pad(static_cast<size_t>(std::max(0, width - DisplayWidth(cut))), ' ');
  return right ? pad + cut : cut + pad;
}

// Only '/' separates components; a path without one is returned whole, and a path ending in '/'
// gives an empty name.
std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ------------------------------------------------------------------- JSON ---

nlohmann::json ToJson(const MatchRange& r) {
  // Millisecond fields go out as numbers and also as formatted text. Rate and similarity are
  // rounded to four places, and confidences pass through ShownConfidence with four places.
  // "possible" carries the same IsPossibleMatch test that the HTML uses to stripe a range.
  return {{"source_start_ms", r.sourceStartMs},
          {"source_end_ms", r.sourceEndMs},
          {"film_start_ms", r.filmStartMs},
          {"film_end_ms", r.filmEndMs},
          {"source_start", FormatPlayTime(r.sourceStartMs)},
          {"film_start", FormatPlayTime(r.filmStartMs)},
          {"frames", r.frames},
          {"rate", std::round(r.rate * 10000.0) / 10000.0},
          {"mean_similarity", std::round(r.meanSimilarity * 10000.0) / 10000.0},
          {"mirrored", r.mirrored},
          {"confidence", ShownConfidence(r.confidence, 4)},
          {"possible", IsPossibleMatch(r.confidence)},
          {"evidence",
           {{"motion", ShownConfidence(r.motion, 4)},
            {"steadiness", ShownConfidence(r.steadiness, 4)},
            {"coverage", ShownConfidence(r.coverage, 4)}}}};
}

// Films keep the order of result.films, each with every one of its ranges, possible ones included.
// The key "intersection" carries sharePercent rounded to four places.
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
                     {"confidence", ShownConfidence(f.confidence, 4)},
                     {"possible", f.possibleOnly()},
                     {"possible_frames", f.possibleFrames},
                     {"ranges", ranges}});
  }
  // The source object gives the searched path twice, in full and as FileName, next to its length
  // in milliseconds and as text.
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
  // Output is indented by two and keeps non-ASCII as UTF-8 (ensure_ascii false). The replace
  // handler puts U+FFFD in place of invalid UTF-8, where nlohmann::json would otherwise throw.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ------------------------------------------------------------------- HTML ---

namespace {

// Escapes text for HTML content and for both double- and single-quoted attribute values.
std::string html(const std::string& text) {
  // Text of unknown encoding: invalid UTF-8 becomes U+FFFD first.
  const std::string valid =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Parsing the dumped JSON string back undoes its escapes, so what is left is the original text
  // with only invalid sequences replaced.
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

// Standard base64 with '=' padding, used for data: URLs. The reserve is the exact output length;
// for example, 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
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
    // A missing second or third byte of the last group becomes '=': two bytes left give three
    // digits and one '=', one byte left gives two digits and two '='.
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// Percentages for the CSS left and width of timeline bars, clamped to 0 through 100 so a bar never
// starts or reaches outside its timeline.
std::string percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::clamp(value, 0.0, 100.0));
  return text;
}

// With no path, no callback, or no bytes from the callback, a grey placeholder of the same size
// shows "no picture" and the time instead of an image.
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
.timeline span.possible{background:repeating-linear-gradient(45deg,#e0a030 0 4px,#f3d9a6 4px 8px)}
.confidence{color:#5b6475;font-weight:400}
.possible-films{border-top:1px solid #e6e8ef;padding:14px 0 6px}
.possible-films p{color:#5b6475;margin:0 0 6px}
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
.summary table{border-collapse:collapse;margin:0 0 8px}
.summary th,.summary td{text-align:left;padding:3px 14px 3px 0;vertical-align:top}
.summary th{font-weight:600;color:#5b6475}
.found td.num{text-align:right;font-variant-numeric:tabular-nums}
.players{display:flex;flex-wrap:wrap;gap:12px;margin:4px 0 12px}
.players figure{margin:0}
.players video{display:block;width:320px;max-width:100%;background:#222;border-radius:4px}
.players figcaption{color:#5b6475;font-size:12px;max-width:320px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
a.seek{color:#1f5fbf;text-decoration:none}
a.seek:hover{text-decoration:underline}
details{color:#5b6475;margin:8px 0 0}
details summary{cursor:pointer}
details ul{margin:6px 0;padding-left:20px}
)";

// A range's time plays the searched video and the film of its block side by
// side from the range's start: the link's own address (a media fragment)
// serves where scripts are off.
constexpr const char* kScript = R"(
document.addEventListener('click', function (event) {
  var link = event.target.closest('a.seek');
  if (!link) return;
  var film = link.closest('.film');
  if (!film) return;
  event.preventDefault();
  [[film.querySelector('video.source'), link.dataset.source],
   [film.querySelector('video.film'), link.dataset.film]].forEach(function (pair) {
    if (!pair[0]) return;
    pair[0].currentTime = parseFloat(pair[1]);
    var playing = pair[0].play();
    if (playing) playing.catch(function () {});
  });
  film.querySelector('.players').scrollIntoView({block: 'nearest'});
});
)";

// Seconds as a media fragment gives them ("12.340").
std::string seconds(int32_t ms) {
  // Negative times are clamped to 0; for example 12340 ms gives "12.340", the form used for the
  // #t= fragments and for the data-source and data-film attributes.
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", std::max(ms, 0) / 1000.0);
  return text;
}

// The time of the searched video that `ranges` cover, overlaps counted once.
int64_t coveredMs(std::vector<std::pair<int32_t, int32_t>> ranges) {
  // Sorts the spans by start and sweeps once, counting only the part past the furthest end reached
  // so far. For (0,1000), (500,2000) and (3000,3500) it adds 1000, then 1000, then 500, giving
  // 2500. Starting at INT32_MIN lets the first span count in full, and the int64 total keeps many
  // long spans from overflowing.
  std::sort(ranges.begin(), ranges.end());
  int64_t total = 0;
  int32_t reached = INT32_MIN;
  for (const auto& [start, end] : ranges) {
    const int32_t from = std::max(start, reached);
    if (end > from) total += end - from;
    reached = std::max(reached, end);
  }
  return total;
}

// The ranges of a film that match, or those that are possible matches only.
std::vector<const MatchRange*> rangesOf(const FilmResult& film, bool possible) {
  // The pointers point into film.ranges, so they stay valid only while that film is alive and its
  // vector is not changed.
  std::vector<const MatchRange*> out;
  for (const MatchRange& m : film.ranges)
    if (IsPossibleMatch(m.confidence) == possible) out.push_back(&m);
  return out;
}

// The time its matching ranges cover (possible matches are not counted).
int64_t coveredMs(const FilmResult& film) {
  std::vector<std::pair<int32_t, int32_t>> spans;
  for (const MatchRange* m : rangesOf(film, false))
    spans.emplace_back(m->sourceStartMs, m->sourceEndMs);
  return coveredMs(std::move(spans));
}

// "(confidence 0.93)", or for a possible match "(possible match, confidence
// 0.31)".
std::string confidenceNote(double confidence) {
  return std::string(IsPossibleMatch(confidence) ? "possible match, " : "") + "confidence " +
         FormatConfidence(confidence);
}

// The films of a result that matched, the largest share first.
std::vector<const FilmResult*> matchedFilms(const SearchResult& r) {
  std::vector<const FilmResult*> films;
  for (const FilmResult& f : r.films)
    if (f.matchedFrames > 0) films.push_back(&f);
  // The stable sort keeps equal shares in the order of r.films.
  std::stable_sort(films.begin(), films.end(), [](const FilmResult* a, const FilmResult* b) {
    return a->sharePercent > b->sharePercent;
  });
  return films;
}

std::string filmId(size_t video, const FilmResult& f) {
  // The video index is part of the anchor, so the same film found in two searched videos gets two
  // ids; for example, "v1-f7" is film 7 of the first video.
  return "v" + std::to_string(video + 1) + "-f" + std::to_string(f.number);
}

std::string shareText(double percent) {
  char share[32];
  // "%%" prints a literal percent sign, as in "12.50 %".
  std::snprintf(share, sizeof share, "%.2f %%", percent);
  return share;
}

// A link that plays both videos of its film's block from a range's start;
// `url` is one of the two files, opened at that moment without a script.
std::string seekLink(const std::string& url, int32_t atMs, const MatchRange& m,
                     const std::string& text) {
  // Without a URL the link points at "#", and only the script can seek. The data attributes always
  // carry both range starts for the script. `text` is inserted as given, so callers pass
  // ready-made markup such as "&ndash;".
  const int32_t ms = url.empty() ? 0 : atMs;
  return "<a class=\"seek\" href=\"" +
         html(url.empty() ? std::string("#") : url + "#t=" + seconds(ms)) + "\" data-source=\"" +
         seconds(m.sourceStartMs) + "\" data-film=\"" + seconds(m.filmStartMs) +
         "\" title=\"play both from here\">" + text + "</a>";
}

// A range as a list item: its times as links, its frames and confidence.
std::string rangeItem(const std::string& sourceUrl, const std::string& filmUrl,
                      const MatchRange& m) {
  // Both times are seek links; the first opens the searched file at the source start, the second
  // the film at the film start.
  return "<li>" +
         seekLink(sourceUrl, m.sourceStartMs, m,
                  FormatRangeTime(m.sourceStartMs) + " &ndash; " + FormatRangeTime(m.sourceEndMs)) +
         " ~ " +
         seekLink(filmUrl, m.filmStartMs, m,
                  FormatRangeTime(m.filmStartMs) + " &ndash; " + FormatRangeTime(m.filmEndMs)) +
         " of the film (" + std::to_string(m.frames) + (m.frames == 1 ? " frame" : " frames") +
         ", " + confidenceNote(m.confidence) + (m.mirrored ? ", mirrored" : "") + ")</li>\n";
}

}  // namespace

// Failing to open, grab or retrieve, or getting an empty frame, gives an empty vector, which
// picture() shows as a placeholder.
std::vector<uint8_t> VideoThumbnail(const std::string& path, int32_t ms) {
  VideoSource video;
  cv::Mat frame;
  if (!video.open(path)) return {};
  video.seekMs(ms);
  if (!video.grab() || !video.retrieve(frame) || frame.empty()) return {};
  // The smaller ratio keeps the aspect ratio within 240 x 180; for example, 1920 x 1080 gives
  // min(0.125, 0.167) = 0.125, so the thumbnail is 240 x 135. Frames already small enough are not
  // enlarged.
  const double scale = std::min(240.0 / frame.cols, 180.0 / frame.rows);
  if (scale < 1.0) cv::resize(frame, frame, cv::Size(), scale, scale, cv::INTER_AREA);
  return EncodeJpeg(frame, 80);
}

// If making the path absolute fails, the path is used as given. lexically_normal drops "." and
// ".." steps without touching the disk.
std::string FileUrl(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  const std::string full = error ? path : absolute.lexically_normal().string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : full) {
    const auto byte = static_cast<unsigned char>(c);
    // isalnum gets an unsigned value, as it requires; in the default C locale only ASCII letters
    // and digits pass, so each byte of a non-ASCII name is percent-encoded, and a space becomes
    // %20.
    if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 15];
    }
  }
  return url;
}

std::string HtmlReport(const std::vector<SearchResult>& results, const std::string& dataPath,
                       const ThumbnailSource& thumbnails, int maxRangesPerFilm) {
  // `when` stays empty if localtime_r fails, and the header line then simply ends after
  // "searched".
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

  // The summary: what was searched, which films were found where, and how
  // much of the searched time matched.
  int64_t searchedMs = 0, matchedMs = 0;
  // Sets of film numbers, so a film found in several searched videos is counted once in "Films
  // found".
  std::set<int> found, possibleFilms;
  // The "stored films" count is the largest film list among the results, since each result lists
  // every film of the index.
  size_t stored = 0;
  std::string rows;
  for (size_t v = 0; v < results.size(); ++v) {
    const SearchResult& r = results[v];
    // A negative length adds nothing to the searched total.
    searchedMs += std::max(r.lengthMs, 0);
    stored = std::max(stored, r.films.size());
    std::vector<std::pair<int32_t, int32_t>> spans;
    for (const FilmResult& f : r.films)
      if (f.possibleOnly()) possibleFilms.insert(f.number);
    for (const FilmResult* f : matchedFilms(r)) {
      found.insert(f->number);
      const std::vector<const MatchRange*> matching = rangesOf(*f, false);
      for (const MatchRange* m : matching) spans.emplace_back(m->sourceStartMs, m->sourceEndMs);
      // The first matching range in source order gives the "first match" cell, empty when a film
      // has only possible ranges.
      const std::string first = matching.empty()
                                    ? std::string()
                                    : FormatRangeTime(matching.front()->sourceStartMs) + " ~ " +
                                          FormatRangeTime(matching.front()->filmStartMs);
      rows += "<tr><td>" + html(FileName(r.path)) + "</td><td><a href=\"#" + filmId(v, *f) + "\">" +
              std::to_string(f->number) + ". " + html(f->title) + "</a></td><td class=\"num\">" +
              shareText(f->sharePercent) + "</td><td class=\"num\">" +
              FormatConfidence(f->confidence) + "</td><td class=\"num\">" +
              FormatRangeTime(static_cast<int32_t>(coveredMs(*f))) + "</td><td class=\"num\">" +
              first + "</td></tr>\n";
    }
    // Spans of all films of this video are unioned together, so two films matching the same
    // stretch count it once. Totals from different videos are added.
    matchedMs += coveredMs(std::move(spans));
  }
  out += "<section class=\"summary\">\n<h2>Summary</h2>\n<table class=\"facts\">\n";
  out += "<tr><th>Searched videos</th><td>" + std::to_string(results.size()) + " (" +
         FormatPlayTime(static_cast<uint32_t>(searchedMs)) + ")</td></tr>\n";
  out += "<tr><th>Films found</th><td>" + std::to_string(found.size()) + " of " +
         std::to_string(stored) + (stored == 1 ? " stored film" : " stored films") + "</td></tr>\n";
  // The total is clamped to INT32_MAX before the cast, so a long run cannot wrap to a negative
  // time.
  out += "<tr><th>Total matched time</th><td>" +
         FormatRangeTime(static_cast<int32_t>(std::min<int64_t>(matchedMs, INT32_MAX))) +
         "</td></tr>\n";
  // This row appears only when some film has possible matches and no matching range.
  if (!possibleFilms.empty())
    out += "<tr><th>Possible matches only</th><td>" + std::to_string(possibleFilms.size()) +
           (possibleFilms.size() == 1 ? " film" : " films") + " (confidence below " +
           FormatConfidenceThreshold() + ", not counted in the intersection)</td></tr>\n";
  out += "</table>\n";
  // The table of found films is left out when nothing matched in any video.
  if (!rows.empty())
    out +=
        "<table class=\"found\">\n<tr><th>Video</th><th>Film</th><th>Intersection</th>"
        "<th>Confidence</th><th>Matched time</th><th>First match (video ~ film)</th></tr>\n" +
        rows + "</table>\n";
  out += "</section>\n";

  // One section per searched video, in the order given; the anchors in the summary rows point into
  // these sections.
  for (size_t v = 0; v < results.size(); ++v) {
    const SearchResult& r = results[v];
    const std::string sourceUrl = FileUrl(r.path);
    out += "<section class=\"search\">\n<h2>" + html(FileName(r.path)) + "</h2>\n";
    out += "<p class=\"sub\">" + html(r.path) + " &middot; " + FormatPlayTime(r.lengthMs) +
           " &middot; " + std::to_string(r.frames) + " frames searched</p>\n";
    // Films with neither matched nor possible frames are collected here, already escaped, for the
    // folded list at the end of the section.
    std::vector<std::string> without;
    for (const FilmResult& f : r.films)
      if (f.matchedFrames == 0 && f.possibleFrames == 0) without.push_back(html(f.title));
    for (const FilmResult* film : matchedFilms(r)) {
      const FilmResult& f = *film;
      const std::string filmUrl = f.path.empty() ? std::string() : FileUrl(f.path);
      out += "<div class=\"film\" id=\"" + filmId(v, f) + "\">\n<h3>" + std::to_string(f.number) +
             ". " + html(f.title) + " <span class=\"share\">" + shareText(f.sharePercent) +
             " of the frames <span class=\"confidence\">&middot; confidence " +
             FormatConfidence(f.confidence) + "</span></span></h3>\n";
      // The timeline spans the searched video; each range is a bar.
      const double length = std::max(1, r.lengthMs);
      out += "<div class=\"timeline\" title=\"where " + html(f.title) + " matches in " +
             html(FileName(r.path)) + "\">";
      // Every range is drawn, possible ones included; those get the striped "possible" class.
      for (const MatchRange& m : f.ranges) {
        // The length is at least 1, so there is no division by zero. For example, a 60000 ms video
        // with a range of 15000 to 30000 gives left 25.000% and width 25.000%.
        const double left = m.sourceStartMs * 100.0 / length;
        const double width = (m.sourceEndMs - m.sourceStartMs) * 100.0 / length;
        out += std::string("<span") + (IsPossibleMatch(m.confidence) ? " class=\"possible\"" : "") +
               " style=\"left:" + percent(left) + "%;width:" + percent(width) + "%\" title=\"" +
               FormatRangeTime(m.sourceStartMs) + " - " + FormatRangeTime(m.sourceEndMs) + ", " +
               confidenceNote(m.confidence) + "\"></span>";
      }
      out += "</div>\n<div class=\"axis\"><span>0:00:00</span><span>" + FormatPlayTime(r.lengthMs) +
             "</span></div>\n";
      // The searched video and the film side by side, at the first range.
      const std::vector<const MatchRange*> matching = rangesOf(f, false);
      // Both players start at the first matching range, or at 0 when the film has none.
      const int32_t sourceAt = matching.empty() ? 0 : matching.front()->sourceStartMs;
      const int32_t filmAt = matching.empty() ? 0 : matching.front()->filmStartMs;
      out +=
          "<div class=\"players\"><figure><video class=\"source\" controls "
          "preload=\"metadata\" src=\"" +
          html(sourceUrl + "#t=" + seconds(sourceAt)) + "\"></video><figcaption>" +
          html(FileName(r.path)) + "</figcaption></figure><figure>";
      // Without the film's path, a placeholder stands where the second player would be, and the
      // script skips the missing player.
      if (filmUrl.empty())
        out += "<div class=\"missing\">the film's file is not known</div>";
      else
        out += "<video class=\"film\" controls muted preload=\"metadata\" src=\"" +
               html(filmUrl + "#t=" + seconds(filmAt)) + "\"></video>";
      out += "<figcaption>" + html(f.title) + "</figcaption></figure></div>\n";
      out += "<div class=\"pairs\">\n";
      size_t shown = 0;
      for (const MatchRange* range : matching) {
        const MatchRange& m = *range;
        // At most maxRangesPerFilm thumbnail pairs are shown; 0 means no limit.
        if (maxRangesPerFilm > 0 && shown == static_cast<size_t>(maxRangesPerFilm)) break;
        ++shown;
        // Thumbnails are taken at mid-range. For source 10000 to 14000, offset 2000 gives 12000 in
        // the source and filmStart + 2000 in the film. The film time is clamped, since the film
        // range can be shorter when the rate is not 1.
        const int32_t offset = (m.sourceEndMs - m.sourceStartMs) / 2;
        const int32_t sourceMs = m.sourceStartMs + offset;
        const int32_t filmMs = std::clamp(m.filmStartMs + offset, m.filmStartMs, m.filmEndMs);
        out +=
            "<div class=\"pair\"><div class=\"imgs\"><figure>" +
            picture(thumbnails, r.path, sourceMs, FormatRangeTime(sourceMs)) + "<figcaption>" +
            html(FileName(r.path)) + "</figcaption><div class=\"time\">" +
            seekLink(
                sourceUrl, m.sourceStartMs, m,
                FormatRangeTime(m.sourceStartMs) + " &ndash; " + FormatRangeTime(m.sourceEndMs)) +
            "</div></figure><figure>" +
            picture(thumbnails, f.path, filmMs, FormatRangeTime(filmMs)) + "<figcaption>" +
            html(f.title) + "</figcaption><div class=\"time\">" +
            seekLink(filmUrl, m.filmStartMs, m,
                     FormatRangeTime(m.filmStartMs) + " &ndash; " + FormatRangeTime(m.filmEndMs)) +
            "</div></figure></div><div class=\"count\">" + std::to_string(m.frames) +
            (m.frames == 1 ? " matched frame" : " matched frames") + ", " +
            confidenceNote(m.confidence) + (m.mirrored ? ", mirrored" : "") + "</div></div>\n";
      }
      out += "</div>\n";
      // The ranges without pictures, as links only.
      if (shown < matching.size()) {
        // The matching ranges beyond the cap are listed as links only, in a folded list.
        const size_t more = matching.size() - shown;
        out += "<details class=\"more\"><summary>" + std::to_string(more) +
               (more == 1 ? " more range" : " more ranges") + "</summary>\n<ul>\n";
        for (size_t k = shown; k < matching.size(); ++k)
          out += rangeItem(sourceUrl, filmUrl, *matching[k]);
        out += "</ul>\n</details>\n";
      }
      // Its possible matches, apart: not counted in its share.
      const std::vector<const MatchRange*> possible = rangesOf(f, true);
      // Possible ranges of a matched film are listed apart and play no part in its share.
      if (!possible.empty()) {
        out += "<details class=\"possible\"><summary>" + std::to_string(possible.size()) +
               (possible.size() == 1 ? " possible match" : " possible matches") +
               " (confidence below " + FormatConfidenceThreshold() +
               ", not counted)</summary>\n<ul>\n";
        for (const MatchRange* m : possible) out += rangeItem(sourceUrl, filmUrl, *m);
        out += "</ul>\n</details>\n";
      }
      out += "</div>\n";
    }
    // The films that only possibly match, apart from those that match.
    std::string possibleOnly;
    // Films with only possible matches never appear in matchedFilms, so they are listed here with
    // every one of their ranges.
    for (const FilmResult& f : r.films) {
      if (!f.possibleOnly()) continue;
      const std::string filmUrl = f.path.empty() ? std::string() : FileUrl(f.path);
      possibleOnly += "<li>" + std::to_string(f.number) + ". " + html(f.title) + ": " +
                      std::to_string(f.possibleFrames) +
                      (f.possibleFrames == 1 ? " frame" : " frames") + ", confidence " +
                      FormatConfidence(f.confidence) + "\n<ul>\n";
      for (const MatchRange& m : f.ranges) possibleOnly += rangeItem(sourceUrl, filmUrl, m);
      possibleOnly += "</ul></li>\n";
    }
    if (!possibleOnly.empty())
      out += "<div class=\"possible-films\">\n<h3>Possible matches</h3>\n<p>Confidence below " +
             FormatConfidenceThreshold() + ": not counted in the intersection.</p>\n<ul>\n" +
             possibleOnly + "</ul>\n</div>\n";
    // Titles in `without` were escaped when collected, so they are joined here as they are.
    if (!without.empty()) {
      out += "<details class=\"none\"><summary>No intersection with " +
             std::to_string(without.size()) + (without.size() == 1 ? " film" : " films") +
             "</summary>\n<p>";
      for (size_t i = 0; i < without.size(); ++i) out += (i ? ", " : "") + without[i];
      out += "</p>\n</details>\n";
    }
    out += "</section>\n";
  }
  // The script comes last, after every section it works on.
  out += "<script>";
  out += kScript;
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace avi2zeb
