// The training estimate: mean absolute contrast of the finest key image of a
// rectangle, 0 .. 1.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "TestSupport.h"
#include "frame/KeyTypes.h"
#include "frame/Memory.h"
#include "zeb062/AssociativeMemory.h"

using zebtest::ErrorCapture;

namespace {

// Fixture holding one handle from zebOpen; TearDown closes whatever handle is left in the field,
// so a test that closes handles itself must reset it to ZEB_NO_HANDLE.
class Estimate : public ::testing::Test {
 protected:
  void open(short keyType = ZEB_KEY_64S) {
    handle = zebOpen(keyType);
    ASSERT_LT(handle, ZEB_NO_HANDLE);
  }
  void TearDown() override { zebClose(handle); }
  // The application's geometry: key image 288 x 216, base key 160, 3 levels.
  void createLikeTheApplication() { zebCreate(handle, 288, 216, 3, 1, 1); }
  void setFrame(const cv::Mat& frame) {
    ASSERT_TRUE(frame.isContinuous());
    // The frame's bytes go to the library as one array, which is why setFrame first demands a
    // continuous Mat.
    zebSetImageAsArray(handle, frame.cols, frame.rows, frame.ptr(), nullptr);
  }
  double estimate(int x, int y, int w, int h) {
    return zebEstimateOpportunityForTraining(handle, ZebRect{x, y, w, h});
  }
  unsigned short handle = ZEB_NO_HANDLE;
};

// 16 x 16 cells of 14 x 14 pixels in which every cell holds exactly twice
// the brightness sum of its lower-right neighbour (or a little more).
cv::Mat halvingDiagonals() {
  // Only the top-left 224 x 224 pixels are filled; the rest stays black and lies outside the
  // rectangle the test estimates.
  cv::Mat frame(240, 320, CV_8UC1, cv::Scalar(0));
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      // The cell sum is the all-white sum of 196 pixels halved once per step of min(i, j); giving
      // every pixel sum / 196 and one more to the first sum % 196 keeps the total exact, e.g. i =
      // j = 1 gives 24990 as 98 pixels of 128 and 98 of 127.
      const int sum = (196 * 255) >> std::min(i, j);
      cv::Mat cell = frame(cv::Rect(i * 14, j * 14, 14, 14));
      for (int p = 0; p < 196; ++p) cell.at<uchar>(p / 14, p % 14) = sum / 196 + (p < sum % 196);
    }
  return frame;
}

TEST_F(Estimate, FlatRectangleGivesZeroAndStrongContrastAtLeastOneHalf) {
  // Every key type gets its own handle, created and closed within the iteration.
  for (const short keyType : zeb::kKeyTypeCodes) {
    SCOPED_TRACE(keyType);
    open(keyType);
    createLikeTheApplication();
    setFrame(cv::Mat(240, 320, CV_8UC1, cv::Scalar(77)));
    EXPECT_EQ(estimate(16, 12, 288, 216), 0.0);
    setFrame(halvingDiagonals());
    const double strong = estimate(0, 0, 224, 224);
    EXPECT_GE(strong, 0.5);
    EXPECT_LE(strong, 1.0);
    zebClose(handle);
  }
  // Each handle was already closed in the loop; the reset keeps TearDown from closing the last one
  // a second time.
  handle = ZEB_NO_HANDLE;
}

TEST_F(Estimate, ApplicationGeometryUsesAFifteenByFifteenGrid) {
  open();
  createLikeTheApplication();
  // Cells of 14 pixels for a 15 x 15 key of a 224-pixel rectangle: only the
  // first cell differs from its lower-right neighbour, by a factor of two.
  cv::Mat frame(240, 320, CV_8UC1, cv::Scalar(100));
  frame(cv::Rect(10, 8, 14, 14)).setTo(cv::Scalar(200));
  setFrame(frame);
  // One cell's contrast of 16384 / 32767, averaged over the 225 entries of the 15 x 15 grid.
  EXPECT_DOUBLE_EQ(estimate(10, 8, 224, 224), 16384.0 / (225 * 32767));
}

TEST_F(Estimate, ZeroWithoutARectangleInsideTheFrameATreeOrAFrame) {
  open();
  const cv::Mat textured = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  setFrame(textured);
  EXPECT_EQ(estimate(16, 12, 288, 216), 0.0) << "before create";
  createLikeTheApplication();
  EXPECT_EQ(estimate(16, 12, 288, 216), 0.0) << "before the first frame";
  setFrame(textured);
  EXPECT_GT(estimate(16, 12, 288, 216), 0.05);
  // 32 + 288 = 320 and 24 + 216 = 240 end exactly on the right and bottom edges; each refused
  // rectangle below passes an edge by one pixel or has a negative offset or size.
  EXPECT_GT(estimate(32, 24, 288, 216), 0.05) << "reaching the right and bottom edges";
  const ZebRect refused[] = {{33, 24, 288, 216}, {32, 25, 288, 216}, {-1, 0, 100, 100},
                             {0, -1, 100, 100},  {50, 50, -20, 100}, {50, 50, 100, -20}};
  ErrorCapture errors;
  for (const ZebRect& r : refused) EXPECT_EQ(estimate(r.x, r.y, r.width, r.height), 0.0);
  // Refused rectangles give 0.0 without any error report.
  EXPECT_TRUE(errors.reports.empty());
  EXPECT_EQ(zebEstimateOpportunityForTraining(ZEB_NO_HANDLE, ZebRect{16, 12, 288, 216}), 0.0);
}

TEST_F(Estimate, IndependentOfEarlierInterestSizesAndChangesNothing) {
  open();
  createLikeTheApplication();
  const cv::Mat textured = zebtest::sampleGray("fruits.jpg", cv::Size(320, 240));
  setFrame(textured);
  const double first = estimate(40, 30, 200, 150);
  auto& memory = *zeb::resolve(handle);
  const auto levelRects = memory.geometry.levelRects;
  const auto trainingRects = memory.geometry.trainingRects;
  // Repeating an estimate must give the same value and leave both rectangle lists and the
  // read/write counter as they were.
  EXPECT_EQ(estimate(0, 0, 320, 240), estimate(0, 0, 320, 240));
  EXPECT_EQ(memory.geometry.levelRects, levelRects);
  EXPECT_EQ(memory.geometry.trainingRects, trainingRects);
  EXPECT_EQ(zebGetWrRdCounter(handle), 0);

  zeb64S value = 5;
  int rect[4];
  // Writes and reads over other rectangles must not change the estimate for the first one.
  zebWrite_64S(handle, 10, 10, 100, 80, &value, false);
  EXPECT_EQ(estimate(40, 30, 200, 150), first);
  zebRead_64S(handle, 0, 0, 320, 240, rect, nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(estimate(40, 30, 200, 150), first);
  zebRead_64S(handle, 5, 5, 41, 77, rect, nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(estimate(40, 30, 200, 150), first);
}

}  // namespace
