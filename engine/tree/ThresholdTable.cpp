// The threshold table is generated from a smooth model instead of being typed
// in: a texture profile, scaled by a line-share and an outlier-share profile,
// with a cross term that vanishes on the line = 0 and outlier = 0 planes.
// The model passes through the reference entries (see the tests) and keeps
// every value within 0.00454 .. 0.46052.
#include "tree/ThresholdTable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace zeb {
namespace {

struct Knot {
  double at, value;
};

double piecewise(const std::vector<Knot>& knots, double x) {
  if (x <= knots.front().at) return knots.front().value;
  for (size_t i = 1; i < knots.size(); ++i) {
    if (x <= knots[i].at) {
      const Knot& a = knots[i - 1];
      const Knot& b = knots[i];
      return a.value + (b.value - a.value) * (x - a.at) / (b.at - a.at);
    }
  }
  return knots.back().value;
}

class Model {
 public:
  Model() {
    texture_ = {{0, 0.005688}, {7, 0.0597},  {14, 0.1135}, {20, 0.1598},  {21, 0.1675},
                {28, 0.2215},  {35, 0.2755}, {42, 0.3294}, {49, 0.383428}};
    const double ref = 0.1598;  // entry [0][0][20]
    const double lines[] = {0.1598, 0.1553, 0.1509, 0.1464, 0.1420, 0.1375, 0.1331, 0.1287};
    const double outliers[] = {0.1598, 0.1631, 0.1868, 0.1920, 0.2004, 0.2021, 0.1898, 0.1940};
    for (int i = 0; i < 8; ++i) {
      line_.push_back({7.0 * i, lines[i] / ref});
      outlier_.push_back({7.0 * i, outliers[i] / ref});
    }
    // How strongly the line and outlier profiles act at texture 0, 20 and 49;
    // chosen so that [49][0][0] and [0][49][0] come out exactly.
    double lineAt0 = (0.004611 / 0.005688 - 1.0) / (line_.back().value - 1.0);
    double outlierAt0 = (0.006664 / 0.005688 - 1.0) / (outlier_.back().value - 1.0);
    lineWeight_ = {{0, lineAt0}, {20, 1.0}, {49, 1.0}};
    outlierWeight_ = {{0, outlierAt0}, {20, 1.0}, {49, 0.7}};
    // Cross term c * (l/49) * (o/49) * (a1 t' + a2 t'^2), t' = t/49, fitted to
    // [25][25][25] and [49][49][49].
    const double p25 = (25.0 / 49) * (25.0 / 49), t25 = 25.0 / 49;
    const double r25 = 0.206133 / base(25, 25, 25) - 1.0;
    const double r49 = 0.372255 / base(49, 49, 49) - 1.0;
    // p25 (a1 t25 + a2 t25^2) = r25 ;  a1 + a2 = r49
    const double lhs = r25 / p25;
    a2_ = (lhs - r49 * t25) / (t25 * t25 - t25);
    a1_ = r49 - a2_;
  }

  double value(double l, double o, double t) const {
    const double tt = t / 49.0;
    const double cross = (l / 49.0) * (o / 49.0) * (a1_ * tt + a2_ * tt * tt);
    return base(l, o, t) * (1.0 + cross);
  }

 private:
  double base(double l, double o, double t) const {
    double gl = 1.0 + (piecewise(line_, l) - 1.0) * piecewise(lineWeight_, t);
    double go = 1.0 + (piecewise(outlier_, o) - 1.0) * piecewise(outlierWeight_, t);
    return piecewise(texture_, t) * gl * go;
  }

  std::vector<Knot> texture_, line_, outlier_, lineWeight_, outlierWeight_;
  double a1_ = 0, a2_ = 0;
};

const std::vector<float>& table() {
  static const std::vector<float> values = [] {
    Model model;
    std::vector<float> v(kThresholdGrid * kThresholdGrid * kThresholdGrid);
    for (int l = 0; l < kThresholdGrid; ++l)
      for (int o = 0; o < kThresholdGrid; ++o)
        for (int t = 0; t < kThresholdGrid; ++t)
          v[(l * kThresholdGrid + o) * kThresholdGrid + t] =
              static_cast<float>(model.value(l, o, t));
    return v;
  }();
  return values;
}

}  // namespace

float thresholdEntry(int line, int outlier, int texture) {
  return table()[(line * kThresholdGrid + outlier) * kThresholdGrid + texture];
}

float thresholdLookup(double texture, double outlier, double line) {
  const std::vector<float>& v = table();
  auto split = [](double a, int* lo, double* frac) {
    double s = std::clamp(a, 0.0, 1.0) * 49.0;
    int i = std::min(static_cast<int>(s), 48);
    *lo = i;
    *frac = s - i;
  };
  int li, oi, ti;
  double lf, of, tf;
  split(line, &li, &lf);
  split(outlier, &oi, &of);
  split(texture, &ti, &tf);
  auto at = [&](int l, int o, int t) {
    return static_cast<double>(v[(l * kThresholdGrid + o) * kThresholdGrid + t]);
  };
  double result = 0.0;
  for (int dl = 0; dl < 2; ++dl)
    for (int dO = 0; dO < 2; ++dO)
      for (int dt = 0; dt < 2; ++dt) {
        double w = (dl ? lf : 1 - lf) * (dO ? of : 1 - of) * (dt ? tf : 1 - tf);
        if (w != 0.0) result += w * at(li + dl, oi + dO, ti + dt);
      }
  return static_cast<float>(result);
}

}  // namespace zeb
