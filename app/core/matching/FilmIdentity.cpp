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
  cv::Mat frame, grey, small, before, after, difference, cells;
  auto read = [&] { return video.grab() && video.retrieve(frame) && !frame.empty(); };
  // The picture the change maps compare: small enough that compression
  // noise averages out, large enough for where things move.
  const cv::Size changeSize(Fingerprint::kChangeGrid * 8, Fingerprint::kChangeGrid * 6);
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

    // The change map: the picture kChangeMs later, read on from here.
    cv::resize(grey, before, changeSize, 0, 0, cv::INTER_AREA);
    const int32_t from = video.frameMs();
    bool later = false;
    for (int guard = 0; guard < 1000 && (later = read()); ++guard)
      if (video.frameMs() - from >= Fingerprint::kChangeMs) break;
    const size_t at = out.changes.size();
    out.changes.resize(at + Fingerprint::kChangeCells, 0);
    out.changeKnown.push_back(later ? 1 : 0);
    if (later) {
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
      cv::resize(grey, after, changeSize, 0, 0, cv::INTER_AREA);
      cv::absdiff(before, after, difference);
      cv::resize(difference, cells, cv::Size(Fingerprint::kChangeGrid, Fingerprint::kChangeGrid), 0,
                 0, cv::INTER_AREA);
      for (int c = 0; c < Fingerprint::kChangeCells; ++c)
        out.changes[at + c] =
            cells.at<uint8_t>(c / Fingerprint::kChangeGrid, c % Fingerprint::kChangeGrid);
    }
    if (out.lengthMs <= 0) break;  // without a length, one picture is all
  }
  return true;
}

bool SameLength(const Fingerprint& a, const Fingerprint& b) {
  const int32_t longer = std::max(a.lengthMs, b.lengthMs);
  const int32_t apart = std::abs(a.lengthMs - b.lengthMs);
  if (a.frameCount <= 0 || b.frameCount <= 0) return apart <= std::max<int32_t>(1000, longer / 50);
  // Two frames either way, and half a frame more for how containers round
  // a length, in the frames of the lower rate: a copy at another frame rate
  // (frames repeated or dropped to keep their times) has as long a timeline
  // and other frame counts.
  const double interval = std::max(static_cast<double>(a.lengthMs) / a.frameCount,
                                   static_cast<double>(b.lengthMs) / b.frameCount);
  return apart <= 2.5 * interval;
}

namespace {

// A cell's change below this (grey levels) is taken for compression noise.
constexpr int kChangeNoise = 4;
// A sample moves when its cells change by this much in all, noise taken off
// (one grey level a cell on average).
constexpr int kMovingSum = Fingerprint::kChangeCells;
// Two moving samples change alike when their maps differ by at most this
// share of their sum.
constexpr double kAlikeChange = 0.5;

// Whether the change maps of sample `i` agree: both still, or moving in the
// same places by similar amounts. Samples without a map on either side do
// not count (-1).
int ChangesAlike(const Fingerprint& a, const Fingerprint& b, size_t i) {
  if (!a.changeKnown[i] || !b.changeKnown[i]) return -1;
  int sumA = 0, sumB = 0, apart = 0;
  for (int c = 0; c < Fingerprint::kChangeCells; ++c) {
    const int x = std::max(a.changes[i * Fingerprint::kChangeCells + c] - kChangeNoise, 0);
    const int y = std::max(b.changes[i * Fingerprint::kChangeCells + c] - kChangeNoise, 0);
    sumA += x;
    sumB += y;
    apart += std::abs(x - y);
  }
  if (sumA < kMovingSum && sumB < kMovingSum) return -1;  // still on both sides: no evidence
  return apart <= kAlikeChange * (sumA + sumB) ? 1 : 0;
}

}  // namespace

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
  if (alike * 8 < a.hashes.size() * 7) return false;
  // The pictures agree; so must what moves in them, where both show it.
  if (!a.hasChanges() || !b.hasChanges() || a.changeKnown.size() != a.hashes.size() ||
      b.changeKnown.size() != b.hashes.size())
    return true;
  size_t moving = 0, movingAlike = 0;
  for (size_t i = 0; i < a.hashes.size(); ++i) {
    const int verdict = ChangesAlike(a, b, i);
    if (verdict < 0) continue;
    ++moving;
    movingAlike += static_cast<size_t>(verdict);
  }
  return movingAlike * 8 >= moving * 7;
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
  // Version 2: whether change maps follow, then per sample its flag and map.
  const Fingerprint& f = id.fingerprint;
  const bool changes = f.changeKnown.size() == f.hashes.size() &&
                       f.changes.size() == f.hashes.size() * Fingerprint::kChangeCells;
  out.push_back(changes ? 1 : 0);
  if (changes) {
    for (size_t i = 0; i < f.hashes.size(); ++i) {
      out.push_back(f.changeKnown[i]);
      const auto first = f.changes.begin() + static_cast<long>(i * Fingerprint::kChangeCells);
      out.insert(out.end(), first, first + Fingerprint::kChangeCells);
    }
  }
  return out;
}

bool DecodeIdentity(const std::vector<uint8_t>& payload, FilmIdentity& id, uint32_t version) {
  if (!KnownIdentityVersion(version)) return false;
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
  if (version >= 2) {
    const uint8_t changes = r.u8();
    if (changes > 1) return false;
    for (uint32_t i = 0; changes && i < n && r.ok; ++i) {
      const uint8_t known = r.u8();
      if (known > 1 || !r.need(Fingerprint::kChangeCells)) return false;
      d.fingerprint.changeKnown.push_back(known);
      d.fingerprint.changes.insert(
          d.fingerprint.changes.end(), payload.begin() + static_cast<long>(r.at),
          payload.begin() + static_cast<long>(r.at + Fingerprint::kChangeCells));
      r.at += Fingerprint::kChangeCells;
    }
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
    if (!s || !DecodeIdentity(s->payload, out[i], s->version)) out[i] = FilmIdentity{};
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
