#include "PlaneResize.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <opencv2/imgproc.hpp>

#if defined(__x86_64__) || defined(_M_X64)
#define ZEB_PLANE_RESIZE_X86 1
#include <emmintrin.h>
#include <tmmintrin.h>
#include <xmmintrin.h>
#else
#define ZEB_PLANE_RESIZE_X86 0
#endif

namespace avi2zeb {

namespace {

constexpr int kWeightBits = 11;  // OpenCV's INTER_RESIZE_COEF_BITS
constexpr int kWeightOne = 1 << kWeightBits;

// OpenCV's source position and weights of one output column: the centre of
// the output pixel mapped back, in single precision; beyond the picture's
// edges all the weight goes to the edge pixel.
void SourceAndWeights(int to, int fromSize, double scale, int& source, int16_t& w0, int16_t& w1) {
  float f = static_cast<float>((to + 0.5) * scale - 0.5);
  int s = cvFloor(f);
  f -= static_cast<float>(s);
  if (s < 0) {
    f = 0.f;
    s = 0;
  }
  if (s >= fromSize - 1) {
    f = 0.f;
    s = fromSize - 1;
  }
  source = s;
  w0 = cv::saturate_cast<int16_t>((1.f - f) * kWeightOne);
  w1 = cv::saturate_cast<int16_t>(f * kWeightOne);
}

#if ZEB_PLANE_RESIZE_X86
// Output columns [0, 8 * eights) of one row from its two source rows. Each
// group of four columns takes its source pairs from one 16-byte load (or,
// `split`, two 8-byte loads for two columns each), spread into 16-bit lanes
// by its shuffle and weighted by one multiply-add; the two rows' sums are
// joined at once as JoinRows does.
template <bool split>
__attribute__((target("ssse3"))) void ShuffledRow(const uint8_t* row0, const uint8_t* row1,
                                                  int eights, const int* start,
                                                  const uint8_t* shuffle, const int16_t* weights,
                                                  int16_t b0, int16_t b1, uint8_t* out) {
  const __m128i vb0 = _mm_set1_epi16(b0), vb1 = _mm_set1_epi16(b1);
  const __m128i two = _mm_set1_epi16(2);
  const auto load = [](const uint8_t* row, const int* at) {
    if (split)
      return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + at[0])),
                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + at[1])));
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at[0]));
  };
  for (int e = 0; e < eights; ++e) {
    const int g = 2 * e;
    const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle + 16 * g));
    const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle + 16 * g + 16));
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * g));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * g + 8));
    const int* at0 = start + 2 * g;
    const int* at1 = start + 2 * g + 2;
    const __m128i s00 = _mm_madd_epi16(_mm_shuffle_epi8(load(row0, at0), m0), w0);
    const __m128i s01 = _mm_madd_epi16(_mm_shuffle_epi8(load(row0, at1), m1), w1);
    const __m128i s10 = _mm_madd_epi16(_mm_shuffle_epi8(load(row1, at0), m0), w0);
    const __m128i s11 = _mm_madd_epi16(_mm_shuffle_epi8(load(row1, at1), m1), w1);
    const __m128i r0 = _mm_packs_epi32(_mm_srai_epi32(s00, 4), _mm_srai_epi32(s01, 4));
    const __m128i r1 = _mm_packs_epi32(_mm_srai_epi32(s10, 4), _mm_srai_epi32(s11, 4));
    const __m128i sum = _mm_adds_epi16(_mm_mulhi_epi16(r0, vb0), _mm_mulhi_epi16(r1, vb1));
    const __m128i rounded = _mm_srai_epi16(_mm_add_epi16(sum, two), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * e), _mm_packus_epi16(rounded, rounded));
  }
}
#endif

// One output row from the two source rows' sums, rounded as OpenCV does:
// each sum / 16 (truncated), times its row's weight / 65536 (truncated),
// added, then / 4 rounded.
void JoinRows(const int32_t* s0, const int32_t* s1, int16_t b0, int16_t b1, int width,
              uint8_t* out) {
  int x = 0;
#if ZEB_PLANE_RESIZE_X86
  const __m128i vb0 = _mm_set1_epi16(b0), vb1 = _mm_set1_epi16(b1);
  const __m128i two = _mm_set1_epi16(2);
  for (; x + 8 <= width; x += 8) {
    const __m128i r0 = _mm_packs_epi32(
        _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + x)), 4),
        _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + x + 4)), 4));
    const __m128i r1 = _mm_packs_epi32(
        _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + x)), 4),
        _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + x + 4)), 4));
    const __m128i sum = _mm_adds_epi16(_mm_mulhi_epi16(r0, vb0), _mm_mulhi_epi16(r1, vb1));
    const __m128i rounded = _mm_srai_epi16(_mm_add_epi16(sum, two), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(rounded, rounded));
  }
#endif
  // The same arithmetic, one pixel at a time (OpenCV's plain code for the
  // last pixels of a row is written the same way).
  for (; x < width; ++x) {
    const int v = (((s0[x] >> 4) * b0 >> 16) + ((s1[x] >> 4) * b1 >> 16) + 2) >> 2;
    out[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
}

}  // namespace

bool PlaneResizer::shuffleAvailable() {
#if ZEB_PLANE_RESIZE_X86 && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
#else
  return false;
#endif
}

void PlaneResizer::plan(cv::Size from, cv::Size to) {
  from_ = from;
  to_ = to;
  // As cv::resize: the scale is the inverse of the size ratio.
  const double scaleX = 1.0 / (static_cast<double>(to.width) / from.width);
  const double scaleY = 1.0 / (static_cast<double>(to.height) / from.height);

  x0_.resize(to.width);
  x1_.resize(to.width);
  xWeights_.resize(2 * static_cast<size_t>(to.width));
  for (int x = 0; x < to.width; ++x) {
    SourceAndWeights(x, from.width, scaleX, x0_[x], xWeights_[2 * x], xWeights_[2 * x + 1]);
    // On the last column the neighbour's weight is 0: read the column itself.
    x1_[x] = std::min(x0_[x] + 1, from.width - 1);
  }
  // The shuffles, for columns in whole groups of eight: one 16-byte load per
  // four columns where their pairs fit in it, else one 8-byte load per two.
  const int groups = to.width / 8 * 2;
  shuffled_ = Shuffled::None;
  for (const Shuffled way : {Shuffled::Whole, Shuffled::Split}) {
    const int span = way == Shuffled::Whole ? 16 : 8;  // bytes per load
    const int columns = span / 4;                      // columns per load
    if (from.width < span) continue;
    groupStart_.assign(2 * static_cast<size_t>(groups), 0);
    groupShuffle_.assign(16 * static_cast<size_t>(groups), 0x80);
    bool fit = true;
    for (int g = 0; g < groups && fit; ++g)
      for (int part = 0; part < 4 / columns && fit; ++part) {
        const int first = 4 * g + part * columns;
        const int start = std::max(0, std::min(x0_[first], from.width - span));
        groupStart_[2 * g + part] = start;
        for (int j = first; j < first + columns; ++j) {
          if (x1_[j] - start >= span) fit = false;
          groupShuffle_[16 * g + 4 * (j - 4 * g)] = static_cast<uint8_t>(part * 8 + x0_[j] - start);
          groupShuffle_[16 * g + 4 * (j - 4 * g) + 2] =
              static_cast<uint8_t>(part * 8 + x1_[j] - start);
        }
      }
    if (fit) {
      shuffled_ = way;
      break;
    }
  }

  y0_.resize(to.height);
  y1_.resize(to.height);
  yWeights_.resize(2 * static_cast<size_t>(to.height));
  for (int y = 0; y < to.height; ++y) {
    // Rows keep their weights at the edges; only the rows read are clamped.
    float f = static_cast<float>((y + 0.5) * scaleY - 0.5);
    const int s = cvFloor(f);
    f -= static_cast<float>(s);
    yWeights_[2 * y] = cv::saturate_cast<int16_t>((1.f - f) * kWeightOne);
    yWeights_[2 * y + 1] = cv::saturate_cast<int16_t>(f * kWeightOne);
    y0_[y] = std::clamp(s, 0, from.height - 1);
    y1_[y] = std::clamp(s + 1, 0, from.height - 1);
  }

  for (auto& s : sums_) s.assign(static_cast<size_t>(to.width) + 8, 0);
}

int32_t PlaneResizer::columnSum(const uint8_t* source, int x) const {
  return source[x0_[x]] * xWeights_[2 * x] + source[x1_[x]] * xWeights_[2 * x + 1];
}

void PlaneResizer::rowSums(const uint8_t* source, int32_t* sums) const {
  for (int x = 0; x < to_.width; ++x) sums[x] = columnSum(source, x);
}

void PlaneResizer::resize(const cv::Mat& from, cv::Mat& out, cv::Size size) {
  CV_Assert(from.type() == CV_8UC1);
  const cv::Size source = from.size();
  const double scaleX = static_cast<double>(source.width) / std::max(size.width, 1);
  const double scaleY = static_cast<double>(source.height) / std::max(size.height, 1);
  // Where OpenCV averages 2x2 blocks instead, copies, or has nothing to do.
  const bool half = std::abs(scaleX - 2.0) < DBL_EPSILON && std::abs(scaleY - 2.0) < DBL_EPSILON;
  if (!ZEB_PLANE_RESIZE_X86 || source.empty() || size.width <= 0 || size.height <= 0 ||
      source == size || half) {
    cv::resize(from, out, size, 0, 0, cv::INTER_LINEAR);
    return;
  }
  if (source != from_ || size != to_) plan(source, size);
  out.create(size, CV_8UC1);

#if ZEB_PLANE_RESIZE_X86
  if (useShuffle_ && shuffled_ != Shuffled::None) {
    const int eights = size.width / 8;
    for (int y = 0; y < size.height; ++y) {
      const uint8_t* row0 = from.ptr<uint8_t>(y0_[y]);
      const uint8_t* row1 = from.ptr<uint8_t>(y1_[y]);
      const int16_t b0 = yWeights_[2 * y], b1 = yWeights_[2 * y + 1];
      uint8_t* to = out.ptr<uint8_t>(y);
      if (y + 2 < size.height) {
        // The source rows two output rows on: the rows read jump by the
        // scale, which the processor's own prefetching does not follow.
        for (const int r : {y0_[y + 2], y1_[y + 2]}) {
          const uint8_t* line = from.ptr<uint8_t>(r);
          for (int x = 0; x < source.width; x += 64)
            _mm_prefetch(reinterpret_cast<const char*>(line + x), _MM_HINT_T0);
        }
      }
      if (shuffled_ == Shuffled::Whole)
        ShuffledRow<false>(row0, row1, eights, groupStart_.data(), groupShuffle_.data(),
                           xWeights_.data(), b0, b1, to);
      else
        ShuffledRow<true>(row0, row1, eights, groupStart_.data(), groupShuffle_.data(),
                          xWeights_.data(), b0, b1, to);
      for (int x = 8 * eights; x < size.width; ++x) {
        const int32_t s0 = columnSum(row0, x), s1 = columnSum(row1, x);
        JoinRows(&s0, &s1, b0, b1, 1, to + x);
      }
    }
    return;
  }
#endif
  // One source row's sums at a time, each kept while the next output row
  // still needs it.
  int held[2] = {-1, -1};  // the source row whose sums each buffer holds
  for (int y = 0; y < size.height; ++y) {
    const int rows[2] = {y0_[y], y1_[y]};
    int slot[2] = {-1, -1};
    for (int k = 0; k < 2; ++k)
      for (int s = 0; s < 2; ++s)
        if (held[s] == rows[k]) slot[k] = s;
    for (int k = 0; k < 2; ++k) {
      if (slot[k] >= 0) continue;
      // A buffer the other row does not need.
      const int s = slot[1 - k] == 0 ? 1 : 0;
      rowSums(from.ptr<uint8_t>(rows[k]), sums_[s].data());
      held[s] = rows[k];
      slot[k] = s;
      if (rows[1 - k] == rows[k]) slot[1 - k] = s;
    }
    JoinRows(sums_[slot[0]].data(), sums_[slot[1]].data(), yWeights_[2 * y], yWeights_[2 * y + 1],
             size.width, out.ptr<uint8_t>(y));
  }
}

}  // namespace avi2zeb
