// Resizing one 8-bit picture plane with linear interpolation: the pixels of
// cv::resize(INTER_LINEAR), byte for byte, made cheaper for the repeated
// sizes of a video.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace avi2zeb {

// OpenCV's linear resize of 8-bit pictures (4.x on x86-64) works in fixed
// point: each output pixel of a row is a0 * S[x] + a1 * S[x + 1] of its
// source row (weights of 11 bits, the 32-bit sums exact), and the sums of
// the two source rows are joined with the row weights b0, b1: each sum / 16,
// times its weight / 65536, added, / 4 rounded (every division truncating).
// This resizer makes the same sums with the same truncations. What it saves
// is OpenCV's set-up at every call (offsets, weights, buffers), its pass over
// whole rows of sums in memory, and its gathering of the source pairs one by
// one: the offsets and weights are kept for the next picture of the same
// sizes, and where the processor has SSSE3 the pairs of four output pixels
// come out of one 16-byte load (two 8-byte loads when the picture shrinks
// more than about four times) by a byte shuffle, both rows' sums are made and
// joined in registers, eight output pixels at a time. Elsewhere, and for
// shrinking too strong even for two loads, the same sums are made one by
// one.
//
// Sizes OpenCV does not resize by linear interpolation (the same size: a
// copy; exactly half in both directions: 2x2 averages), and builds for
// processors other than x86-64 (whose OpenCV rounds otherwise), are handed
// to cv::resize itself. One thread at a time.
class PlaneResizer {
 public:
  // `from`: 8-bit, one channel, any row stride. `out` is reallocated only
  // when its size or type differs.
  void resize(const cv::Mat& from, cv::Mat& out, cv::Size size);

  // Whether rows are made with the byte shuffle (the processor has SSSE3);
  // off, the same pixels come from plain arithmetic. For tests and
  // benchmarks.
  static bool shuffleAvailable();
  void setUseShuffle(bool on) { useShuffle_ = on && shuffleAvailable(); }

 private:
  void plan(cv::Size from, cv::Size to);
  // The weighted pair of output column x from one source row, and a row's.
  int32_t columnSum(const uint8_t* source, int x) const;
  void rowSums(const uint8_t* source, int32_t* sums) const;

  cv::Size from_, to_;
  bool useShuffle_ = shuffleAvailable();
  // Per output column: the source column, its neighbour (the same column
  // where the weight of the neighbour is 0) and the two weights.
  std::vector<int> x0_, x1_;
  std::vector<int16_t> xWeights_;  // a0, a1 per column
  // Per group of four output columns (in whole groups of eight): where the
  // source bytes are loaded (one 16-byte load, or two 8-byte loads) and the
  // shuffle that spreads the pairs into 16-bit lanes.
  enum class Shuffled { None, Whole, Split };
  Shuffled shuffled_ = Shuffled::None;  // None: the pairs do not fit the loads
  std::vector<int> groupStart_;         // 2 per group
  std::vector<uint8_t> groupShuffle_;   // 16 per group
  // Per output row: the two source rows and their weights.
  std::vector<int> y0_, y1_;
  std::vector<int16_t> yWeights_;  // b0, b1 per row
  std::vector<int32_t> sums_[2];   // the sums of two source rows
};

}  // namespace avi2zeb
