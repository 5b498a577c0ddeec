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
  // Half the pixels that one element of this key spans: how far the
  // rectangle is shifted each way.
  const int shiftX = (g.levelRects[0].width / (kw + 2)) / 2;
  const int shiftY = (g.levelRects[0].height / (kh + 2)) / 2;
  int left = rc.x - shiftX, w1 = rc.width;
  if (rc.x < shiftX) {
    left = 0;
    w1 = rc.width - shiftX;
  }
  int top = rc.y - shiftY, h1 = rc.height;
  if (rc.y < shiftY) {
    top = 0;
    h1 = rc.height - shiftY;
  }
  const int right = rc.x + shiftX, bottom = rc.y + shiftY;
  const int w2 = rc.x + rc.width + shiftX >= imageWidth ? rc.width - shiftX : rc.width;
  const int h2 = rc.y + rc.height + shiftY >= imageHeight ? rc.height - shiftY : rc.height;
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

// A step across a line counts only where the line itself is this flat: the
// contrast of the line's running mean against the two elements before and
// after along the line stays below it.
constexpr double kFlatAlongLine = 13500;
// A line is straight when more than this share of its interior elements are
// steps across it.
constexpr double kStraightLineShare = 0.67;
// Scales the share of straight lines to the range of the threshold table.
constexpr double kEdgeMeasureScale = 5.5;

// The straight lines of one direction of a key: the sum of their step
// strengths and how many there are.
struct StraightLines {
  double strength = 0;
  int count = 0;
};

// Looks along the interior lines of a key, element (p, l) being position p
// of line l at e[p * alongStep + l * acrossStep]; `lines` lines of `length`
// elements, the first and last line and position being the border. The
// columns of a kw x kh key are (kw, kh, 1, kw), its rows (kh, kw, kw, 1).
StraightLines straightLines(const int16_t* e, int lines, int length, int acrossStep,
                            int alongStep) {
  auto at = [&](int p, int l) { return static_cast<double>(e[p * alongStep + l * acrossStep]); };
  StraightLines found;
  for (int l = 1; l <= lines - 2; ++l) {
    double m = std::abs(at(0, l));
    for (int p = 1; p <= length - 1; ++p) m = (m + std::abs(at(p, l))) / 2;
    double lineSum = 0;
    int hits = 0;
    for (int p = 1; p <= length - 2; ++p) {
      double t = std::abs(at(p, l) - at(p, l - 1)) + std::abs(at(p, l) - at(p, l + 1));
      double s = std::abs(m - at(p - 1, l)) + std::abs(m - at(p + 1, l));
      if (t > s && s < kFlatAlongLine) {
        lineSum += t / (t + s);
        ++hits;
      }
    }
    if (hits > kStraightLineShare * (length - 2)) {
      found.strength += lineSum;
      ++found.count;
    }
  }
  return found;
}

// Share of straight contrast lines across a key.
double edgeMeasure(const int16_t* e, int kw, int kh) {
  if (kw <= 2 || kh <= 2) return 0.0;
  const StraightLines vertical = straightLines(e, kw, kh, 1, kw);
  const StraightLines horizontal = straightLines(e, kh, kw, kw, 1);
  return (vertical.strength * (1.0 - static_cast<double>(vertical.count) / (kh - 2)) +
          horizontal.strength * (1.0 - static_cast<double>(horizontal.count) / (kw - 2))) /
         ((kw - 2) * (kh - 2)) * kEdgeMeasureScale;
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
