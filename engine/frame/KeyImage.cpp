#include "frame/KeyImage.h"

#include <algorithm>

namespace zeb {

void computeKey(const IntegralView& ii, int x, int y, int w, int h, int kw, int kh, int16_t* out) {
  // Keep the rectangle inside the frame; an empty one has no contrast.
  w = std::min(w, ii.width);
  h = std::min(h, ii.height);
  if (w <= 0 || h <= 0 || !ii.data) {
    std::fill(out, out + static_cast<size_t>(kw) * kh, int16_t{0});
    return;
  }
  x = std::clamp(x, 0, std::max(0, ii.width - w));
  y = std::clamp(y, 0, std::max(0, ii.height - h));
  const int cw = w / (kw + 1);
  const int ch = h / (kh + 1);
  const int stride = ii.stride();
  // Sums wrap in 32 bits for very large frames; box differences taken in
  // unsigned arithmetic stay exact while a box holds less than 2^32.
  const uint32_t* s = reinterpret_cast<const uint32_t*>(ii.data);
  for (int j = 0; j < kh; ++j) {
    const int Y = y + j * ch;
    const uint32_t* r0 = s + static_cast<size_t>(Y) * stride;
    const uint32_t* r1 = r0 + static_cast<size_t>(ch) * stride;
    const uint32_t* r2 = r1 + static_cast<size_t>(ch) * stride;
    int16_t* o = out + j * kw;
    for (int i = 0; i < kw; ++i) {
      const int X = x + i * cw;
      const int X1 = X + cw, X2 = X + 2 * cw;
      uint32_t p = r1[X1] + r0[X] - r0[X1] - r1[X];
      uint32_t q = r2[X2] + r1[X1] - r1[X2] - r2[X1];
      o[i] = contrastElement(p, q);
    }
  }
}

}  // namespace zeb
