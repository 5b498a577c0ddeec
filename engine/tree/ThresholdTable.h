// The 50 x 50 x 50 table of threshold factors, indexed [line share][outlier
// share][texture], each axis sampled at 0, 1/49, ..., 1.
#pragma once

namespace zeb {

inline constexpr int kThresholdGrid = 50;

// Entry [line][outlier][texture].
float thresholdEntry(int line, int outlier, int texture);
// Trilinear lookup; each argument in 0 .. 0.9999.
float thresholdLookup(double texture, double outlier, double line);

}  // namespace zeb
