// Contrast key images computed from an integral image.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace zeb {

// View of a (height+1) x (width+1) integral image with a row length of
// width + 1 elements; element (Y, X) is the sum of the pixels above and left
// of (X, Y).
struct IntegralView {
  const int32_t* data = nullptr;
  int width = 0;   // frame width
  int height = 0;  // frame height
  int stride() const { return width + 1; }
};

// One contrast element from the sums of a cell (p) and of its lower-right
// diagonal neighbour (q): positive when the cell is brighter, independent of
// the brightness scale.
inline int16_t contrastElement(uint32_t p, uint32_t q) {
  if (p > q) return static_cast<int16_t>(32767 - static_cast<int32_t>(32767ull * q / p));
  if (q == 0) return 0;
  return static_cast<int16_t>(static_cast<int32_t>(32767ull * p / q) - 32767);
}

// Fills kw * kh elements (row order) for the rectangle (x, y, w, h): cells of
// w / (kw + 1) by h / (kh + 1) pixels. The rectangle is moved (and if need be
// shrunk) to lie inside the frame, so the integral image is never read
// outside its bounds.
void computeKey(const IntegralView& ii, int x, int y, int w, int h, int kw, int kh, int16_t* out);

// Sum over all elements of |a - b|.
inline int32_t keyDistance(const int16_t* a, const int16_t* b, int n) {
  int32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += std::abs(static_cast<int32_t>(a[i]) - b[i]);
  return sum;
}

// Distance of a kw x kh key to the kw x kh window at (ox, oy) of a query of
// row length qw.
inline int32_t windowDistance(const int16_t* key, const int16_t* query, int qw, int kw, int kh,
                              int ox, int oy) {
  int32_t sum = 0;
  const int16_t* q = query + oy * qw + ox;
  for (int r = 0; r < kh; ++r) {
    const int16_t* kr = key + r * kw;
    const int16_t* qr = q + r * qw;
    for (int c = 0; c < kw; ++c) sum += std::abs(static_cast<int32_t>(kr[c]) - qr[c]);
  }
  return sum;
}

}  // namespace zeb
