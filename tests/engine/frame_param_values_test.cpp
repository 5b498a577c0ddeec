// Parameter values that no parameter can take: refused with a report,
// nothing changed.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "TestSupport.h"
#include "TreeViews.h"
#include "frame/Memory.h"
#include "tree/Tree.h"

using namespace zeb;

namespace {

TEST(Parameters, ValuesNoParameterCanTakeAreRefusedWithAReport) {
  struct {
    unsigned short handle = zebOpen(ZEB_KEY_64S);
    CvAssociativeMemory& m = *resolve(handle);
  } t;
  zebCreate(t.handle, 10, 10, 0, 0, 0);
  struct Case {
    unsigned id;
    double value;
  } cases[] = {{ZEB_PARAM_SEARCH_RANGE, std::nan("")},
               {ZEB_PARAM_SEARCH_RANGE, INFINITY},
               {ZEB_PARAM_SEARCH_RANGE, -INFINITY},
               {ZEB_PARAM_SEARCH_RANGE, 3e9},
               {ZEB_PARAM_SEARCH_RANGE, -3e9},
               {ZEB_PARAM_SEARCH_RANGE, 2147483648.0},
               {ZEB_PARAM_TRACKING_DISTANCE_LIMIT, 1e10},
               {ZEB_PARAM_TRACKING_DISTANCE_LIMIT, NAN},
               {ZEB_PARAM_LOST_FRAME_LIMIT, 1e19},
               {ZEB_PARAM_LOST_FRAME_LIMIT, -INFINITY},
               {ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 9.3e18},
               {ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, NAN},
               {ZEB_PARAM_OPTIMIZATION_INTERVAL, NAN},
               {ZEB_PARAM_MATCH_THRESHOLD_BASE, INFINITY},
               {ZEB_PARAM_SCALE_STEP, NAN},
               {ZEB_PARAM_SCALE_STEP, 1e39},
               {ZEB_PARAM_SCALE_STEP, -1e300}};
  for (const Case& c : cases) {
    zebtest::ErrorCapture capture;
    zebSetParam(t.handle, c.id, c.value);
    ASSERT_EQ(capture.reports.size(), 1u) << c.id << " " << c.value;
    EXPECT_EQ(capture.reports[0].status, zeb::kStsOutOfRange);
    EXPECT_EQ(capture.reports[0].function, "CvAssociativeMemory::SetParam");
    EXPECT_EQ(capture.reports[0].message, "Parameter value out of range");
  }
  EXPECT_EQ(t.m.rangeX, 8);
  EXPECT_EQ(t.m.rangeY, 8);
  EXPECT_EQ(t.m.rangeX2, 64.0f);
  EXPECT_EQ(t.m.lowerBound[0], -8.0f);
  EXPECT_EQ(t.m.trackingDistanceLimit, 2304);
  EXPECT_EQ(t.m.lostFrameLimit, 40);
  EXPECT_EQ(t.m.active().optimizationCountLimit, 40);
  EXPECT_EQ(t.m.active().optimizationInterval, 45000.0);
  EXPECT_EQ(t.m.active().matchThresholdBase, 20000.0);
  EXPECT_EQ(t.m.active().scaleStep, 0.25f);

  // The largest values that fit are taken; ids without a parameter stay silent.
  zebtest::ErrorCapture capture;
  zebSetParam(t.handle, ZEB_PARAM_SEARCH_RANGE, 2147483647.9);
  EXPECT_EQ(t.m.rangeX, 2147483647);
  zebSetParam(t.handle, ZEB_PARAM_SEARCH_RANGE, -2147483648.5);
  EXPECT_EQ(t.m.rangeX, INT32_MIN);
  for (unsigned id : zebtest::kIdsWithoutParameter) zebSetParam(t.handle, id, NAN);
  EXPECT_TRUE(capture.reports.empty());
  zebClose(t.handle);
}

// Scale steps far outside any useful range still train defined windows: the
// neighbourhood pass's windows saturate and fall outside the frame, so only
// the rectangle itself is trained (under UBSan an overflow would abort).
TEST(Parameters, ExtremeScaleStepsTrainOnlyTheRectangle) {
  std::vector<uint8_t> frame(64 * 48);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7919) % 251);
  const zeb64S value = 42;
  const auto bases = [&](double scaleStep, bool scan) {
    const unsigned short h = zebOpen(ZEB_KEY_64S);
    zebCreate(h, 32, 24, 2, 1, 1);
    zebSetParam(h, ZEB_PARAM_SCALE_STEP, scaleStep);
    zebSetImageAsArray(h, 64, 48, frame.data(), nullptr);
    zebWrite_64S(h, 16, 12, 32, 24, &value, scan);
    const int n = zebGetTotalABases(h);
    zebClose(h);
    return n;
  };
  const int alone = bases(0.25, false);
  ASSERT_GT(alone, 1);
  EXPECT_GE(bases(0.25, true), alone);
  for (double step : {3e38, -3e38, 1e20, -1e20}) {
    zebtest::ErrorCapture capture;
    EXPECT_EQ(bases(step, true), alone) << step;
    EXPECT_TRUE(capture.reports.empty()) << step;
  }
}

// A match threshold base far beyond any useful value gives the trained bases
// the largest (or, negative, the smallest) threshold a base can hold, never a
// value that wrapped around.
TEST(Parameters, ExtremeMatchThresholdBasesSaturateTheThresholds) {
  std::vector<uint8_t> frame(64 * 48);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7919) % 251);
  const zeb64S value = 7;
  for (double base : {1e300, 1e12, -1e12, -1e300}) {
    const unsigned short h = zebOpen(ZEB_KEY_64S);
    zebCreate(h, 32, 24, 3, 1, 1);
    zebSetParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, base);
    zebSetImageAsArray(h, 64, 48, frame.data(), nullptr);
    zebWrite_64S(h, 16, 12, 32, 24, &value, false);
    auto& m = static_cast<Memory<8>&>(*resolve(h));
    int textured = 0;
    for (zeb::NodeId b : zebtest::allBases(m)) {
      if (m.base(b).level < 2) continue;
      ++textured;
      EXPECT_EQ(m.base(b).threshold(), base > 0 ? INT32_MAX : INT32_MIN) << base;
    }
    EXPECT_GT(textured, 0);
    zebClose(h);
  }
}

}  // namespace
