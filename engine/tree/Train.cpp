// Training: filing the key pyramid of an interest rectangle into the tree.
#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "frame/KeyImage.h"
#include "tree/ThresholdTable.h"
#include "tree/Tree.h"

namespace zeb {

template <size_t D>
void Memory<D>::write(int x, int y, int w, int h, const uint8_t* data, bool scan) {
  Geometry& g = geometry;
  if (g.interestSizeDiffers(w, h)) g.setInterestSize(w, h);
  TreeDesc& desc = active();
  const NodeId root = activeRootId();
  Record& rr = base(root).record;
  rr.id = 1;
  rr.useCount = 0;
  rr.initialThreshold = rr.currentThreshold = 0;
  rr.correctionX = rr.correctionY = 0;
  std::memcpy(rr.data, data, D);

  const Rect interest{x, y, w, h};
  Rect result;
  writeStep(root, interest, result, data);

  if (scan && g.levels > 0) {
    int dx = g.trainingRects[0].x >> 2, dy = g.trainingRects[0].y >> 2;
    int stepX = dx / 2, stepY = dy / 2;
    if (stepX == 0) {
      stepX = 1;
      dx = 2;
    }
    if (stepY == 0) {
      stepY = 1;
      dy = 2;
    }
    const int cx = x + (w >> 1), cy = y + (h >> 1);
    const float f = 1.0f - desc.scaleStep / 4.0f;
    // A large scale step makes the neighbourhood windows' sizes huge or
    // negative; they saturate (and then fall outside the image) instead of
    // overflowing.
    const auto truncated = [](double v) {
      return static_cast<int>(std::clamp(v, double{INT_MIN / 2}, double{INT_MAX / 2}));
    };
    const int hw = truncated(w * f) / 2, hh = truncated(h * f) / 2;
    for (int X = cx - dx; X <= cx + dx; X += stepX)
      for (int Y = cy - dy; Y <= cy + dy; Y += stepY) {
        const int left = X - hw, top = Y - hh;
        if (rectInsideImage(left, top, w, h)) writeStep(root, Rect{left, top, w, h}, result, data);
      }
  }
  desc.wrRdCounter += 1;
  optimiseIfDue();
}

template <size_t D>
void Memory<D>::optimiseIfDue() {
  // A running scan holds pointers to bases that pruning could free.
  if (optimisationHeld > 0) return;
  const double now = tickCount();
  if (active().basesTotal != basesAtLastOptimization &&
      (now - timerStart) / kTicksPerMs > active().optimizationInterval) {
    optimiseForWrite();
    basesAtLastOptimization = active().basesTotal;
    timerStart = now;
  }
}

template <size_t D>
void Memory<D>::writeStep(NodeId b, const Rect& r, Rect& s, const uint8_t* data) {
  const Geometry& g = geometry;
  for (;;) {
    const int level = base(b).level;
    if (level >= g.levels) return;
    if (level == 0) s = r;
    const Rect& t = g.trainingRects[level];
    const Rect r1{r.x + t.x, r.y + t.y, t.width, t.height};
    NodeId child = kNoNode;
    if (liveChildren(base(b)) == 0) {
      child = createBase(b, r1, nullptr, nullptr);
    } else {
      StepResult step = searchStep(b, s, nullptr, false);
      if (step.matched && step.bestIsBase)
        child = step.best;
      else
        child = createBase(b, r1, nullptr, nullptr);
    }
    if (child == kNoNode) return;
    std::memcpy(base(child).record.data, data, D);
    b = child;
  }
}

template <size_t D>
void Memory<D>::smoothKey(BaseT& b) {
  const int g = keyLevelOf(b.level);
  cv::Mat k(keyH(g), keyW(g), CV_16SC1, const_cast<int16_t*>(keyOf(b)));
  cv::Mat src = k.clone();
  cv::GaussianBlur(src, k, cv::Size(3, 3), 0.3, 0.3, cv::BORDER_REPLICATE);
}

template <size_t D>
void Memory<D>::shiftTolerance(BaseT& b, const Rect& rc) {
  const Geometry& g = geometry;
  const int kw = keyW(keyLevelOf(b.level)), kh = keyH(keyLevelOf(b.level));
  const int16_t* key = keyOf(b);
  const int O = (g.levelRects[0].width / (kw + 2)) / 2;
  const int P = (g.levelRects[0].height / (kh + 2)) / 2;
  int left = rc.x - O, w1 = rc.width;
  if (rc.x < O) {
    left = 0;
    w1 = rc.width - O;
  }
  int top = rc.y - P, h1 = rc.height;
  if (rc.y < P) {
    top = 0;
    h1 = rc.height - P;
  }
  const int right = rc.x + O, bottom = rc.y + P;
  const int w2 = rc.x + rc.width + O >= imageWidth ? rc.width - O : rc.width;
  const int h2 = rc.y + rc.height + P >= imageHeight ? rc.height - P : rc.height;
  int16_t* q = geometry.scratch.data();
  const IntegralView ii = integralView();
  int64_t sum = 0, count = 0;
  auto sample = [&](int sx, int sy, int sw, int sh) {
    computeKey(ii, sx, sy, sw, sh, kw, kh, q);
    sum += keyDistance(key, q, kw * kh);
    ++count;
  };
  for (int X = left; X <= right; X += 4) sample(X, top, w2, h1);
  for (int Y = top; Y <= bottom; Y += 4) sample(right, Y, w2, h2);
  for (int X = left; X <= right; X += 4) sample(X, bottom, w2, h2);
  for (int Y = top; Y <= bottom; Y += 4) sample(left, Y, w1, h2);
  b.setThreshold(count ? static_cast<int32_t>(std::min<int64_t>(2 * (sum / count), INT32_MAX)) : 0);
}

namespace {

// Share of straight contrast lines across a key.
double edgeMeasure(const int16_t* e, int kw, int kh) {
  auto at = [&](int r, int k) { return static_cast<double>(e[r * kw + k]); };
  double A = 0, B = 0;
  int vertical = 0, horizontal = 0;
  if (kw > 2) {
    for (int k = 1; k <= kw - 2; ++k) {
      double m = std::abs(at(0, k));
      for (int r = 1; r <= kh - 1; ++r) m = (m + std::abs(at(r, k))) / 2;
      double colSum = 0;
      int hits = 0;
      for (int r = 1; r <= kh - 2; ++r) {
        double t = std::abs(at(r, k) - at(r, k - 1)) + std::abs(at(r, k) - at(r, k + 1));
        double s = std::abs(m - at(r - 1, k)) + std::abs(m - at(r + 1, k));
        if (t > s && s < 13500) {
          colSum += t / (t + s);
          ++hits;
        }
      }
      if (hits > 0.67 * (kh - 2)) {
        A += colSum;
        ++vertical;
      }
    }
  }
  if (kh > 2) {
    for (int r = 1; r <= kh - 2; ++r) {
      double m = std::abs(at(r, 0));
      for (int k = 1; k <= kw - 1; ++k) m = (m + std::abs(at(r, k))) / 2;
      double rowSum = 0;
      int hits = 0;
      for (int k = 1; k <= kw - 2; ++k) {
        double t = std::abs(at(r, k) - at(r - 1, k)) + std::abs(at(r, k) - at(r + 1, k));
        double s = std::abs(m - at(r, k - 1)) + std::abs(m - at(r, k + 1));
        if (t > s && s < 13500) {
          rowSum += t / (t + s);
          ++hits;
        }
      }
      if (hits > 0.67 * (kw - 2)) {
        B += rowSum;
        ++horizontal;
      }
    }
  }
  if (kw <= 2 || kh <= 2) return 0.0;
  return (A * (1.0 - static_cast<double>(vertical) / (kh - 2)) +
          B * (1.0 - static_cast<double>(horizontal) / (kw - 2))) /
         ((kw - 2) * (kh - 2)) * 5.5;
}

}  // namespace

template <size_t D>
void Memory<D>::textureThreshold(BaseT& b, double x0) {
  const int kw = keyW(keyLevelOf(b.level)), kh = keyH(keyLevelOf(b.level)), n = kw * kh;
  const int16_t* e = keyOf(b);
  auto at = [&](int r, int k) { return static_cast<int>(e[r * kw + k]); };
  const double x = n * x0;
  // Texture: mean contrast of interior elements against their 8 neighbours.
  double t = 0;
  if (kw > 2 && kh > 2) {
    double total = 0;
    for (int r = 1; r <= kh - 2; ++r)
      for (int k = 1; k <= kw - 2; ++k) {
        double s = 0;
        for (int dr = -1; dr <= 1; ++dr)
          for (int dk = -1; dk <= 1; ++dk)
            if (dr || dk) s += std::abs(at(r, k) - at(r + dr, k + dk)) / 32767.0;
        total += s / 8.0;
      }
    t = std::min(total / ((kw - 2) * (kh - 2)) * 2.2, 0.9999);
  }
  // Running mean of the magnitudes.
  double m = e[0];
  for (int i = 1; i < n; ++i) m = (m + std::abs(static_cast<int>(e[i]))) / 2;
  // Outlier share.
  int64_t pairs = 0, outliers = 0;
  for (int r = 0; r < kh; ++r)
    for (int k = 0; k < kw; ++k)
      for (int dr = -1; dr <= 1; ++dr)
        for (int dk = -1; dk <= 1; ++dk) {
          if (!dr && !dk) continue;
          int rr = r + dr, kk = k + dk;
          if (rr < 0 || rr >= kh || kk < 0 || kk >= kw) continue;
          ++pairs;
          if (std::abs(m - at(rr, kk)) > 9000) ++outliers;
        }
  double o = pairs ? std::min(static_cast<double>(outliers) / pairs * 1.1, 0.9999) : 0.0;
  double u = std::min(edgeMeasure(e, kw, kh), 0.9999);
  const double w = thresholdLookup(t, o, u);
  // A very large or negative match threshold base (parameter 4) gives a
  // threshold beyond 32 bits: it saturates instead of leaving the range.
  b.setThreshold(static_cast<int32_t>(std::clamp(x * w, double{INT32_MIN}, double{INT32_MAX})));
}

ZEB_KEY_TYPES(ZEB_INSTANTIATE_MEMORY)

}  // namespace zeb
