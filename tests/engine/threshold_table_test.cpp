// The 50 x 50 x 50 table of threshold factors: the reference entries, the
// range of all values and the trilinear lookup.
#include <gtest/gtest.h>

#include <algorithm>

#include "tree/ThresholdTable.h"

namespace {

using zeb::kThresholdGrid;
using zeb::thresholdEntry;
using zeb::thresholdLookup;

struct Entry {
  int line, outlier, texture;
  double value, tolerance;
};

// Values given to four decimals are matched to half a unit of the last place;
// the six-decimal ones to float precision.
constexpr double k4 = 0.5e-4;
constexpr double k6 = 1e-6;
const Entry kReference[] = {
    {0, 0, 0, 0.005688, k6},  {0, 0, 7, 0.0597, k4},      {0, 0, 14, 0.1135, k4},
    {0, 0, 21, 0.1675, k4},   {0, 0, 28, 0.2215, k4},     {0, 0, 35, 0.2755, k4},
    {0, 0, 42, 0.3294, k4},   {0, 0, 49, 0.383428, k6},   {0, 49, 0, 0.006664, k6},
    {49, 0, 0, 0.004611, k6}, {0, 0, 20, 0.1598, k4},     {7, 0, 20, 0.1553, k4},
    {14, 0, 20, 0.1509, k4},  {21, 0, 20, 0.1464, k4},    {28, 0, 20, 0.1420, k4},
    {35, 0, 20, 0.1375, k4},  {42, 0, 20, 0.1331, k4},    {49, 0, 20, 0.1287, k4},
    {0, 7, 20, 0.1631, k4},   {0, 14, 20, 0.1868, k4},    {0, 21, 20, 0.1920, k4},
    {0, 28, 20, 0.2004, k4},  {0, 35, 20, 0.2021, k4},    {0, 42, 20, 0.1898, k4},
    {0, 49, 20, 0.1940, k4},  {25, 25, 25, 0.206133, k6}, {49, 49, 49, 0.372255, k6},
};

double at(int i) { return i / 49.0; }

TEST(ThresholdTable, ReferenceEntries) {
  for (const Entry& e : kReference) {
    SCOPED_TRACE(testing::Message()
                 << "[" << e.line << "][" << e.outlier << "][" << e.texture << "]");
    EXPECT_NEAR(thresholdEntry(e.line, e.outlier, e.texture), e.value, e.tolerance);
    // The lookup at the grid point gives the entry itself.
    EXPECT_NEAR(thresholdLookup(at(e.texture), at(e.outlier), at(e.line)), e.value, e.tolerance);
  }
}

TEST(ThresholdTable, EveryValueLiesInTheDocumentedRangeAndRisesWithTexture) {
  float lowest = 1, highest = 0;
  int falling = 0;
  for (int l = 0; l < kThresholdGrid; ++l)
    for (int o = 0; o < kThresholdGrid; ++o)
      for (int t = 0; t < kThresholdGrid; ++t) {
        const float v = thresholdEntry(l, o, t);
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
        if (t > 0 && v < thresholdEntry(l, o, t - 1)) ++falling;
      }
  EXPECT_GE(lowest, 0.00454f);
  EXPECT_LE(highest, 0.46052f);
  EXPECT_EQ(falling, 0);
}

TEST(ThresholdTable, LookupIsTrilinearBetweenGridPoints) {
  for (int l : {0, 13, 48})
    for (int o : {0, 30, 48})
      for (int t : {0, 21, 48}) {
        SCOPED_TRACE(testing::Message() << l << " " << o << " " << t);
        // Every grid point, exactly.
        EXPECT_FLOAT_EQ(thresholdLookup(at(t), at(o), at(l)), thresholdEntry(l, o, t));
        // Half way along one axis: the mean of the two neighbours.
        EXPECT_NEAR(thresholdLookup(at(t) + 0.5 / 49, at(o), at(l)),
                    (thresholdEntry(l, o, t) + thresholdEntry(l, o, t + 1)) / 2, 1e-6);
        EXPECT_NEAR(thresholdLookup(at(t), at(o) + 0.5 / 49, at(l)),
                    (thresholdEntry(l, o, t) + thresholdEntry(l, o + 1, t)) / 2, 1e-6);
        EXPECT_NEAR(thresholdLookup(at(t), at(o), at(l) + 0.5 / 49),
                    (thresholdEntry(l, o, t) + thresholdEntry(l + 1, o, t)) / 2, 1e-6);
        // The centre of a cell: the mean of its eight corners.
        double corners = 0;
        for (int dl = 0; dl < 2; ++dl)
          for (int d0 = 0; d0 < 2; ++d0)
            for (int dt = 0; dt < 2; ++dt) corners += thresholdEntry(l + dl, o + d0, t + dt);
        EXPECT_NEAR(thresholdLookup(at(t) + 0.5 / 49, at(o) + 0.5 / 49, at(l) + 0.5 / 49),
                    corners / 8, 1e-6);
      }
}

TEST(ThresholdTable, LimitOfTheArgumentsReachesTheLastEntries) {
  // Texture, outlier and line shares are limited to 0.9999 before the lookup.
  EXPECT_NEAR(thresholdLookup(0.9999, 0.9999, 0.9999), thresholdEntry(49, 49, 49), 1e-4);
  EXPECT_NEAR(thresholdLookup(0.9999, 0, 0), thresholdEntry(0, 0, 49), 1e-4);
  EXPECT_FLOAT_EQ(thresholdLookup(1.0, 1.0, 1.0), thresholdEntry(49, 49, 49));
}

}  // namespace
