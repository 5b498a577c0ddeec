/*
 * Reduces an area of a grey frame to 16 x 12 cell means, shifted to zero mean and scaled to a
 * fixed spread, either by area resizing or by sums over a padded integral image. Signatures are
 * compared by the sum of capped cell differences, and a variant drops the worst cells. A film's
 * signatures are kept in a track ordered by time. Because append refuses earlier times, every
 * window search can find its bounds by binary search. The track also keeps a count of the steps
 * between neighbouring times, updated on append and rebuilt on read, so the median frame interval
 * comes from one walk over that map.
 */
#include "FrameSignature.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace avi2zeb {

namespace {

// Little-endian: the low byte goes first, and getU32 puts the bytes back in the same order.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Cells are scaled to this spread; a flat area stays all zeros.
constexpr double kCellSpread = 40.0;
// A cell counts at most this much: a box burnt into the picture, or a
// subtitle, spoils a few cells but does not outweigh the rest.
constexpr int kCellCap = 64;

}  // namespace

FrameSignature ComputeSignature(const cv::Mat& grey, const cv::Rect& area, cv::Mat& scratch) {
  FrameSignature s;
  const cv::Rect inside = area & cv::Rect(0, 0, grey.cols, grey.rows);
  // An area smaller than the cell grid gives the all-zero signature, the same one a flat area
  // gives.
  if (inside.width < kSignatureWidth || inside.height < kSignatureHeight) return s;
  cv::resize(grey(inside), scratch, cv::Size(kSignatureWidth, kSignatureHeight), 0, 0,
             cv::INTER_AREA);
  cv::Scalar mean, spread;
  cv::meanStdDev(scratch, mean, spread);
  if (spread[0] < 1e-6) return s;
  // With a spread of 20, the scale is 2, so a cell 10 grey levels above the mean is stored as 20.
  // A cell more than about 3.2 spreads from the mean saturates at ±127.
  const double scale = kCellSpread / spread[0];
  for (int y = 0; y < kSignatureHeight; ++y) {
    const uint8_t* row = scratch.ptr<uint8_t>(y);
    for (int x = 0; x < kSignatureWidth; ++x) {
      const double v = std::round((row[x] - mean[0]) * scale);
      s.cells[y * kSignatureWidth + x] = static_cast<int8_t>(std::clamp(v, -127.0, 127.0));
    }
  }
  return s;
}

namespace {

// Zero mean, fixed spread, as signed bytes.
FrameSignature normalised(const double* cells) {
  FrameSignature s;
  double mean = 0.0;
  for (int i = 0; i < kSignatureCells; ++i) mean += cells[i];
  mean /= kSignatureCells;
  double var = 0.0;
  for (int i = 0; i < kSignatureCells; ++i) var += (cells[i] - mean) * (cells[i] - mean);
  // This is the population standard deviation, as cv::meanStdDev gives it, so both ways of
  // computing a signature scale their cells alike.
  const double spread = std::sqrt(var / kSignatureCells);
  if (spread < 1e-6) return s;
  const double scale = kCellSpread / spread;
  for (int i = 0; i < kSignatureCells; ++i)
    s.cells[i] =
        static_cast<int8_t>(std::clamp(std::round((cells[i] - mean) * scale), -127.0, 127.0));
  return s;
}

template <class T>
FrameSignature fromIntegral(const cv::Mat& integral, int padding, double x, double y, double width,
                            double height) {
  double cells[kSignatureCells];
  const int maxX = integral.cols - 1, maxY = integral.rows - 1;
  // Rounds a coordinate to a whole integral row or column and clamps it into the image.
  auto at = [&](double v, int limit) {
    return std::clamp(static_cast<int>(std::lround(v)), 0, limit);
  };
  // The columns' bounds are the same on every row.
  int left[kSignatureWidth], right[kSignatureWidth];
  for (int i = 0; i < kSignatureWidth; ++i) {
    left[i] = at(x + padding + width * i / kSignatureWidth, maxX);
    // Each cell covers at least one column. When that pushes past the last integral column, the
    // area is too thin at the edge and a blank signature is returned.
    right[i] = std::max(left[i] + 1, at(x + padding + width * (i + 1) / kSignatureWidth, maxX));
    if (right[i] > maxX) return {};
  }
  for (int j = 0; j < kSignatureHeight; ++j) {
    const int y0 = at(y + padding + height * j / kSignatureHeight, maxY);
    const int y1 = std::max(y0 + 1, at(y + padding + height * (j + 1) / kSignatureHeight, maxY));
    if (y1 > maxY) return {};
    const T* r0 = integral.ptr<T>(y0);
    const T* r1 = integral.ptr<T>(y1);
    for (int i = 0; i < kSignatureWidth; ++i) {
      const int x0 = left[i], x1 = right[i];
      const double sum = static_cast<double>(r1[x1]) - r1[x0] - r0[x1] + r0[x0];
      // The four corners of the integral image give the pixel sum of the cell, which is then
      // divided by its pixel count.
      cells[j * kSignatureWidth + i] = sum / ((x1 - x0) * (y1 - y0));
    }
  }
  return normalised(cells);
}

}  // namespace

FrameSignature SignatureFromIntegral(const cv::Mat& integral, int padding, double x, double y,
                                     double width, double height) {
  // An integral image has one row and one column more than its picture, so anything below 2 x 2
  // holds no pixel.
  if (integral.rows < 2 || integral.cols < 2 || width <= 0 || height <= 0) return {};
  if (integral.type() == CV_32S)
    return fromIntegral<int32_t>(integral, padding, x, y, width, height);
  if (integral.type() == CV_64F)
    return fromIntegral<double>(integral, padding, x, y, width, height);
  return {};
}

FrameSignature MirroredSignature(const FrameSignature& s) {
  FrameSignature out;
  for (int y = 0; y < kSignatureHeight; ++y)
    for (int x = 0; x < kSignatureWidth; ++x)
      out.cells[y * kSignatureWidth + x] = s.cells[y * kSignatureWidth + kSignatureWidth - 1 - x];
  return out;
}

FrameSignature ComputeSignature(const cv::Mat& grey, const cv::Rect& area) {
  cv::Mat scratch;
  return ComputeSignature(grey, area, scratch);
}

// Placing a frame compares it with every frame of a window of the track (a
// minute of film is 1,500 comparisons), so the cells are compared 16 at a
// time where SSE2 is there: the bytes are moved to unsigned order, the
// absolute difference (at most 255) is the larger of the two saturated
// differences, capped, and summed.
int SignatureDistance(const FrameSignature& a, const FrameSignature& b) {
#if defined(__SSE2__)
  static_assert(kSignatureCells % 16 == 0);
  // XOR with 0x80 maps signed -128..127 onto unsigned 0..255 in the same order. Of the two
  // saturated differences, one is zero and the other is the absolute difference.
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i cap = _mm_set1_epi8(static_cast<char>(kCellCap));
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (int i = 0; i < kSignatureCells; i += 16) {
    const __m128i x =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&a.cells[i])), bias);
    const __m128i y =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.cells[i])), bias);
    const __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_min_epu8(d, cap), zero));
  }
  return _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum));
#else
  int sum = 0;
  for (int i = 0; i < kSignatureCells; ++i)
    sum += std::min(std::abs(a.cells[i] - b.cells[i]), kCellCap);
  return sum;
#endif
}

bool IsBlankSignature(const FrameSignature& s) {
  return std::all_of(s.cells.begin(), s.cells.end(), [](int8_t c) { return c == 0; });
}

int TrimmedSignatureDistance(const FrameSignature& a, const FrameSignature& b, int ignored) {
  // Keeping at least one cell avoids a division by zero at the end.
  ignored = std::clamp(ignored, 0, kSignatureCells - 1);
  // How many cells differ by each amount (0 to the cap), then the largest
  // differences taken off.
  int count[kCellCap + 1] = {};
  int sum = 0;
  for (int i = 0; i < kSignatureCells; ++i) {
    const int d = std::min(std::abs(a.cells[i] - b.cells[i]), kCellCap);
    ++count[d];
    sum += d;
  }
  // Walks down from the largest difference. With ignored = 2, count[64] = 1 and count[30] = 3, it
  // takes off one 64 and one 30.
  for (int d = kCellCap, left = ignored; d > 0 && left > 0; --d) {
    const int n = std::min(count[d], left);
    sum -= n * d;
    left -= n;
  }
  const int kept = kSignatureCells - ignored;
  // Rescaled with rounding. With sum 1000 and ignored 12, kept is 180 and the result is (192000 +
  // 90) / 180 = 1067.
  return (sum * kSignatureCells + kept / 2) / kept;
}

bool SignatureTrack::append(int32_t ms, const FrameSignature& signature) {
  if (!times_.empty() && ms < times_.back()) return false;
  // Equal times are accepted and count as a step of 0.
  if (!times_.empty()) ++steps_[ms - times_.back()];
  times_.push_back(ms);
  signatures_.push_back(signature);
  return true;
}

void SignatureTrack::clear() {
  times_.clear();
  signatures_.clear();
  steps_.clear();
}

void SignatureTrack::countSteps() {
  steps_.clear();
  for (size_t i = 1; i < times_.size(); ++i) ++steps_[times_[i] - times_[i - 1]];
}

double SignatureTrack::frameInterval() const {
  if (times_.size() < 2) return 40.0;
  // The (n / 2)-th smallest of the n steps, counted from 0.
  const size_t middle = (times_.size() - 1) / 2;
  size_t seen = 0;
  for (const auto& [step, count] : steps_) {
    seen += count;
    if (seen > middle) return std::max<double>(1.0, step);
  }
  return 40.0;  // not reached: the counts add up to n
}

SignatureTrack::Hit SignatureTrack::nearest(const FrameSignature& signature, int32_t fromMs,
                                            int32_t toMs, int32_t preferMs) const {
  Hit hit;
  // The indices [first, last) cover exactly the times in [fromMs, toMs]. An empty window leaves
  // hit.index at -1.
  const auto first = std::lower_bound(times_.begin(), times_.end(), fromMs) - times_.begin();
  const auto last = std::upper_bound(times_.begin(), times_.end(), toMs) - times_.begin();
  int64_t bestGap = 0;
  for (auto i = first; i < last; ++i) {
    const int d = SignatureDistance(signature, signatures_[i]);
    const int64_t gap = std::llabs(static_cast<int64_t>(times_[i]) - preferMs);
    // On an equal distance and an equal gap, the earlier frame keeps the hit.
    if (hit.index < 0 || d < hit.distance || (d == hit.distance && gap < bestGap)) {
      hit.index = static_cast<int>(i);
      hit.ms = times_[i];
      hit.distance = d;
      bestGap = gap;
    }
  }
  return hit;
}

std::vector<int> SignatureTrack::closest(const FrameSignature& signature, int32_t fromMs,
                                         int32_t toMs, size_t count) const {
  const auto first = std::lower_bound(times_.begin(), times_.end(), fromMs) - times_.begin();
  const auto last = std::upper_bound(times_.begin(), times_.end(), toMs) - times_.begin();
  std::vector<std::pair<int, int>> scored;
  for (auto i = first; i < last; ++i)
    scored.emplace_back(SignatureDistance(signature, signatures_[i]), static_cast<int>(i));
  const size_t n = std::min(count, scored.size());
  // The pairs sort by distance and then by index, so equal distances go to the earlier frame.
  std::partial_sort(scored.begin(), scored.begin() + n, scored.end());
  std::vector<int> out;
  for (size_t k = 0; k < n; ++k) out.push_back(scored[k].second);
  return out;
}

int SignatureTrack::frameAt(double ms) const {
  if (times_.empty()) return -1;
  const auto it = std::lower_bound(times_.begin(), times_.end(), ms);
  // A time before the first frame or after the last one clamps to that end frame. A time exactly
  // midway between two frames goes to the earlier one: with times 0 and 40, ms 20 gives 0.
  if (it == times_.begin()) return 0;
  if (it == times_.end()) return static_cast<int>(times_.size()) - 1;
  const int after = static_cast<int>(it - times_.begin());
  return ms - times_[after - 1] <= times_[after] - ms ? after - 1 : after;
}

void SignatureTrack::appendBytes(std::vector<uint8_t>& out) const {
  putU32(out, static_cast<uint32_t>(times_.size()));
  for (const int32_t t : times_) putU32(out, static_cast<uint32_t>(t));
  for (const FrameSignature& s : signatures_)
    for (const int8_t c : s.cells) out.push_back(static_cast<uint8_t>(c));
}

size_t SignatureTrack::readBytes(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t count = getU32(data);
  // Computed in 64 bits, so a large count cannot wrap around and pass the size check.
  const uint64_t need = 4 + count * (4 + kSignatureCells);
  if (need > size) return 0;
  std::vector<int32_t> times(count);
  const uint8_t* p = data + 4;
  for (uint64_t i = 0; i < count; ++i, p += 4) {
    times[i] = static_cast<int32_t>(getU32(p));
    // A time with the high bit set reads as negative and is refused, as is a decreasing time. The
    // new data are built in locals, so on refusal the members stay as they were.
    if (times[i] < 0 || (i > 0 && times[i] < times[i - 1])) return 0;
  }
  std::vector<FrameSignature> signatures(count);
  for (uint64_t i = 0; i < count; ++i)
    for (int c = 0; c < kSignatureCells; ++c) signatures[i].cells[c] = static_cast<int8_t>(*p++);
  times_ = std::move(times);
  signatures_ = std::move(signatures);
  // frameInterval needs the step counts, which the serialised form does not hold.
  countSteps();
  return static_cast<size_t>(need);
}

bool SignatureTrack::operator==(const SignatureTrack& other) const {
  if (times_ != other.times_) return false;
  // Equal times mean equal counts, and each track holds one signature per time, so indexing the
  // other track stays in range.
  for (size_t i = 0; i < signatures_.size(); ++i)
    if (signatures_[i].cells != other.signatures_[i].cells) return false;
  return true;
}

}  // namespace avi2zeb
