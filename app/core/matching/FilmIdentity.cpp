#include "FilmIdentity.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "DataSections.h"
#include "FilmIndex.h"
#include "MatchData.h"
#include "VideoSource.h"

namespace avi2zeb {

namespace {

void putString(std::vector<uint8_t>& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Reads what EncodeIdentity wrote, checking every length.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  bool ok = true;
  bool need(size_t n) {
    if (!ok || b.size() - at < n) ok = false;
    return ok;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    at += 4;
    return GetU32(b.data() + at - 4);
  }
  uint64_t u64() {
    if (!need(8)) return 0;
    at += 8;
    return GetU64(b.data() + at - 8);
  }
  uint8_t u8() { return need(1) ? b[at++] : 0; }
  std::string str() {
    const uint32_t n = u32();
    if (!need(n)) return {};
    at += n;
    return std::string(b.begin() + static_cast<long>(at - n), b.begin() + static_cast<long>(at));
  }
};

}  // namespace

bool ComputeFingerprint(const std::string& path, Fingerprint& out, std::string& error) {
  out = {};
  VideoSource video;
  if (!video.open(path)) {
    error = "it cannot be opened as a video";
    if (!video.error().empty()) error += ": " + video.error();
    return false;
  }
  out.lengthMs = video.lengthMs();
  out.frameCount = video.frameCount();
  cv::Mat frame, grey, small;
  auto read = [&] { return video.grab() && video.retrieve(frame) && !frame.empty(); };
  for (int i = 0; i < Fingerprint::kSamples; ++i) {
    if (out.lengthMs > 0) video.seekMs((i + 0.5) * out.lengthMs / Fingerprint::kSamples);
    // A stream whose seeking fails may still read from the start.
    bool got = read();
    if (!got && i == 0) {
      video.rewind();
      got = read();
    }
    if (!got) {
      if (out.hashes.empty()) {
        error = "no picture can be decoded from it";
        return false;
      }
      break;
    }
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, small, cv::Size(9, 8), 0, 0, cv::INTER_AREA);
    uint64_t hash = 0;
    int sum = 0, low = 255, high = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 9; ++x) {
        const int v = small.at<uint8_t>(y, x);
        sum += v;
        low = std::min(low, v);
        high = std::max(high, v);
        if (x < 8 && v > small.at<uint8_t>(y, x + 1)) hash |= uint64_t{1} << (y * 8 + x);
      }
    out.hashes.push_back(hash);
    out.means.push_back(static_cast<uint8_t>(sum / 72));
    out.flat.push_back(high - low < 12 ? 1 : 0);
    if (out.lengthMs <= 0) break;  // without a length, one picture is all
  }
  return true;
}

bool SameLength(const Fingerprint& a, const Fingerprint& b) {
  const int32_t longer = std::max(a.lengthMs, b.lengthMs);
  const int32_t apart = std::abs(a.lengthMs - b.lengthMs);
  if (a.frameCount <= 0 || b.frameCount <= 0) return apart <= std::max<int32_t>(1000, longer / 50);
  // Two frames either way, and half a frame more for how containers round
  // a length.
  if (std::abs(a.frameCount - b.frameCount) > 2) return false;
  const double interval = static_cast<double>(longer) / std::max(a.frameCount, b.frameCount);
  return apart <= 2.5 * interval;
}

bool SameContent(const Fingerprint& a, const Fingerprint& b) {
  if (a.empty() || b.empty() || a.hashes.size() != b.hashes.size()) return false;
  if (!SameLength(a, b)) return false;
  size_t alike = 0, informative = 0;
  for (size_t i = 0; i < a.hashes.size(); ++i) {
    if (a.flat[i] && b.flat[i]) {
      if (std::abs(a.means[i] - b.means[i]) <= 10) ++alike;
      continue;
    }
    ++informative;
    if (std::popcount(a.hashes[i] ^ b.hashes[i]) <= 12 && std::abs(a.means[i] - b.means[i]) <= 24)
      ++alike;
  }
  // Fingerprints of flat pictures only (black, one colour) prove nothing.
  if (informative == 0) return false;
  return alike * 8 >= a.hashes.size() * 7;
}

std::vector<uint8_t> EncodeIdentity(const FilmIdentity& id) {
  std::vector<uint8_t> out;
  putString(out, id.path);
  PutU64(out, id.size);
  putString(out, id.title);
  PutU32(out, id.removed ? 1 : 0);
  PutU32(out, static_cast<uint32_t>(id.fingerprint.lengthMs));
  PutU32(out, static_cast<uint32_t>(id.fingerprint.frameCount));
  PutU32(out, static_cast<uint32_t>(id.fingerprint.hashes.size()));
  for (size_t i = 0; i < id.fingerprint.hashes.size(); ++i) {
    PutU64(out, id.fingerprint.hashes[i]);
    out.push_back(id.fingerprint.means[i]);
    out.push_back(id.fingerprint.flat[i]);
  }
  return out;
}

bool DecodeIdentity(const std::vector<uint8_t>& payload, FilmIdentity& id) {
  Reader r{payload};
  FilmIdentity d;
  d.path = r.str();
  d.size = r.u64();
  d.title = r.str();
  const uint32_t flags = r.u32();
  d.removed = (flags & 1) != 0;
  d.fingerprint.lengthMs = static_cast<int32_t>(r.u32());
  d.fingerprint.frameCount = static_cast<int32_t>(r.u32());
  const uint32_t n = r.u32();
  if (!r.ok || n > Fingerprint::kSamples) return false;
  for (uint32_t i = 0; i < n; ++i) {
    d.fingerprint.hashes.push_back(r.u64());
    d.fingerprint.means.push_back(r.u8());
    d.fingerprint.flat.push_back(r.u8());
  }
  if (!r.ok || r.at != payload.size() || (flags & ~1u) != 0) return false;
  id = std::move(d);
  return true;
}

std::vector<FilmIdentity> Identities(const DataHeader& table, const DataSections& sections) {
  const int count = table.count();
  std::vector<FilmIdentity> out(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    const Section* s = sections.get(kIdentityTag, static_cast<uint32_t>(i));
    if (!s || s->version != kIdentityVersion || !DecodeIdentity(s->payload, out[i]))
      out[i] = FilmIdentity{};
    if (out[i].title.empty()) out[i].title = table.title(i);
    // A slot without a title is free: its film was removed.
    if (table.title(i).empty()) out[i] = FilmIdentity{{}, 0, {}, {}, true};
  }
  return out;
}

std::vector<FilmIdentity> Identities(const FilmIndex& index) {
  return Identities(index.table(), index.sections());
}

void StoreIdentity(FilmIndex& index, int film, const FilmIdentity& identity) {
  index.sections().put(kIdentityTag, static_cast<uint32_t>(film), kIdentityVersion,
                       EncodeIdentity(identity));
}

int RemoveFilmKeys(FilmIndex& index, int film) {
  if (!index.ready()) return 0;
  // The film's part of the value, whatever the position.
  const zeb64S value = MatchData{film, 0}.toValue();
  const zeb64S mask = MatchData{-1, 0}.toValue();
  return zebRemoveWithMask_64S(index.handle(), &value, &mask);
}

std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace avi2zeb
