// Training and recognition search for all four key types: what one Write
// builds, what a second Write changes, the block of shifted rectangles of a
// scanning Write, what a Read hands out (hit, miss, root-only tree, the
// similarity border) and every report of both exports.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "TestSupport.h"
#include "TreeViews.h"
#include "train_key_types.h"

namespace {

using zebtest::ErrorCapture;

struct Visited {
  int64_t id;
  int level;
  int64_t useCount;
  std::vector<unsigned char> data;
  int liveChildren;
  int kw, kh;
};

std::vector<Visited>* g_sink = nullptr;
size_t g_dataSize = 0;

bool collect(int kw, int kh, const short*, void* data, int idLow, int idHigh, int useLow,
             int useHigh, int live, short level, int) {
  auto* bytes = static_cast<unsigned char*>(data);
  g_sink->push_back(
      {static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(idHigh)) << 32) |
                            static_cast<uint32_t>(idLow)),
       level,
       static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(useHigh)) << 32) |
                            static_cast<uint32_t>(useLow)),
       std::vector<unsigned char>(bytes, bytes + g_dataSize), live, kw, kh});
  return true;
}

// A textured frame: the baboon at the given size.
cv::Mat texturedFrame(int width, int height) {
  return zebtest::sampleGray("baboon.jpg", cv::Size(width, height));
}

cv::Mat flatFrame(int width, int height, int grey = 128) {
  return cv::Mat(height, width, CV_8UC1, cv::Scalar(grey));
}

// Threshold callback of the similarity tests: records the leaf distance and
// answers with distance + g_thresholdOffset, or 0 when g_thresholdZero.
int g_lastLeafDistance = -1;
int g_thresholdOffset = 0;
bool g_thresholdZero = false;
int thresholdFromDistance(int, int, const short*, void*, int distance, int*) {
  g_lastLeafDistance = distance;
  return g_thresholdZero ? 0 : distance + g_thresholdOffset;
}

template <class K>
class TrainSearch : public ::testing::Test {
 protected:
  using Value = typename K::Value;

  void SetUp() override {
    handle = zebOpen(K::kCode);
    ASSERT_LT(handle, ZEB_NO_HANDLE);
  }
  void TearDown() override { zebClose(handle); }

  void create(int width, int height, int levels, bool clusters = true) {
    zebCreate(handle, width, height, levels, 1, clusters ? 1 : 0);
  }
  void setFrame(const cv::Mat& frame) {
    ASSERT_TRUE(frame.isContinuous());
    zebSetImageAsArray(handle, frame.cols, frame.rows, frame.ptr(), nullptr);
  }
  void write(int x, int y, int w, int h, int n, bool scan = false) {
    Value v = K::value(n);
    K::write(handle, x, y, w, h, &v, scan);
  }

  struct ReadResult {
    bool found = false;
    int rect[4] = {-1, -1, -1, -1};
    Value* data = nullptr;
    int64_t id = -1, useCount = -1;
    double similarity = -1;
  };
  ReadResult read(int x, int y, int w, int h, bool continuePastMiss = false) {
    ReadResult r;
    r.found = K::read(handle, x, y, w, h, r.rect, &r.data, &r.id, &r.useCount, &r.similarity,
                      continuePastMiss);
    return r;
  }

  std::vector<Visited> bases() {
    std::vector<Visited> out;
    g_sink = &out;
    g_dataSize = sizeof(Value);
    EXPECT_TRUE(K::forEach(handle, collect, 0));
    g_sink = nullptr;
    return out;
  }
  const Visited* baseWithId(const std::vector<Visited>& all, int64_t id) {
    for (const Visited& v : all)
      if (v.id == id) return &v;
    return nullptr;
  }
  typename K::Engine& engine() { return zebtest::engineOf<K>(handle); }
  int64_t useOfLevelOne() {
    for (const Visited& v : bases())
      if (v.level == 1) return v.useCount;
    return -1;
  }

  unsigned short handle = ZEB_NO_HANDLE;
};

TYPED_TEST_SUITE(TrainSearch, zebtest::AllKeyTypes, zebtest::KeyTypeNames);

// ------------------------------------------------------------------ Write

TYPED_TEST(TrainSearch, OneWriteCreatesOneBasePerLevelNumberedInCreationOrder) {
  struct Case {
    int keyW, keyH, levels, frameW, frameH;
    ZebRect rect;
    std::vector<int> keySizes;  // key width (= height) of levels 1, 2, ...
  };
  const Case cases[] = {
      {40, 40, 3, 160, 120, {60, 40, 40, 40}, {3, 7, 15}},
      {40, 40, 1, 160, 120, {60, 40, 40, 40}, {3}},
      {80, 80, 4, 160, 120, {40, 20, 80, 80}, {3, 7, 15, 31}},
      {288, 216, 3, 320, 240, {16, 12, 288, 216}, {3, 7, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "key image " << c.keyW << "x" << c.keyH << ", levels " << c.levels);
    this->create(c.keyW, c.keyH, c.levels);
    this->setFrame(texturedFrame(c.frameW, c.frameH));
    this->write(c.rect.x, c.rect.y, c.rect.width, c.rect.height, 7);

    EXPECT_EQ(zebGetTotalABases(this->handle), c.levels + 1);
    EXPECT_EQ(zebGetTotalLevels(this->handle), c.levels);
    EXPECT_EQ(zebGetCurIndex(this->handle), c.levels + 1);
    const std::vector<Visited> all = this->bases();
    ASSERT_EQ(all.size(), static_cast<size_t>(c.levels));
    for (int i = 0; i < c.levels; ++i) {
      EXPECT_EQ(all[i].id, i + 2);
      EXPECT_EQ(all[i].level, i + 1);
      EXPECT_EQ(all[i].useCount, 0);
      EXPECT_EQ(all[i].kw, c.keySizes[i]);
      EXPECT_EQ(all[i].kh, c.keySizes[i]);
      EXPECT_EQ(all[i].liveChildren, i + 1 < c.levels ? 1 : 0);
      EXPECT_TRUE(TypeParam::same(all[i].data.data(), TypeParam::value(7)));
    }
    EXPECT_TRUE(TypeParam::same(this->engine().activeRoot()->record.data, TypeParam::value(7)));
  }
}

TYPED_TEST(TrainSearch, SecondWriteOfTheSamePatchCreatesNothingAndOverwritesThePath) {
  this->create(40, 40, 3);
  this->setFrame(texturedFrame(160, 120));
  this->write(60, 40, 40, 40, 1);
  const std::vector<Visited> first = this->bases();
  const int clusters = zebGetClustersTotal(this->handle);

  this->write(60, 40, 40, 40, 2);
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
  EXPECT_EQ(zebGetCurIndex(this->handle), 4);
  EXPECT_EQ(zebGetClustersTotal(this->handle), clusters);
  const std::vector<Visited> second = this->bases();
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < second.size(); ++i) {
    EXPECT_EQ(second[i].id, first[i].id);
    EXPECT_EQ(second[i].useCount, first[i].useCount + 1) << "level " << second[i].level;
    EXPECT_TRUE(TypeParam::same(second[i].data.data(), TypeParam::value(2)));
  }
  EXPECT_EQ(zebGetWrRdCounter(this->handle), 2);
}

TYPED_TEST(TrainSearch, RectangleReachingTheFrameEdgeIsAcceptedOnePixelMoreIsRefused) {
  this->create(40, 40, 3);
  this->setFrame(texturedFrame(160, 120));
  ErrorCapture errors;
  this->write(120, 80, 40, 40, 1);  // right and bottom edge of the frame
  EXPECT_TRUE(errors.reports.empty());
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
  EXPECT_TRUE(this->read(120, 80, 40, 40).found);
  EXPECT_TRUE(errors.reports.empty());

  const ZebRect pastEdge[] = {{121, 80, 40, 40}, {120, 81, 40, 40}, {0, 0, 161, 40}};
  for (const ZebRect& r : pastEdge) {
    errors.clear();
    this->write(r.x, r.y, r.width, r.height, 2);
    this->read(r.x, r.y, r.width, r.height);
    ASSERT_EQ(errors.reports.size(), 2u);
    EXPECT_EQ(errors.reports[0].status, zeb::kStsBadSize);
    EXPECT_EQ(errors.reports[0].line, 2334);
    EXPECT_EQ(errors.reports[1].status, zeb::kStsBadSize);
    EXPECT_EQ(errors.reports[1].line, 2296);
  }
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
  EXPECT_EQ(zebGetWrRdCounter(this->handle), 2);
}

// On a flat frame every key is zero and every shifted rectangle matches the
// path of the first one, so the level-1 base's use count counts the shifted
// rectangles that were trained.
TYPED_TEST(TrainSearch, ScanTrainsFiveByFiveShiftedRectanglesForTheSmallestGeometry) {
  this->create(40, 40, 3);
  this->setFrame(flatFrame(160, 120));
  struct Case {
    int x, y;
    int64_t shifted;
  };
  // Left edges of the shifted rectangles run from x to x + 4 (the centre
  // position gives x + 2), top edges from y to y + 4.
  const Case cases[] = {
      {60, 40, 25},   // all inside
      {0, 0, 25},     // x and y themselves are the smallest edges
      {116, 40, 25},  // x + 4 + 40 = 160: the last column still fits
      {117, 40, 20},  // one column past the right edge
      {120, 40, 5},   // only the column at x fits
      {60, 77, 20},   // one row past the bottom edge
      {120, 80, 1},   // bottom right corner: only (x, y) itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << ", y " << c.y);
    zebClearTreeData(this->handle);
    this->write(c.x, c.y, 40, 40, 3, true);
    EXPECT_EQ(this->engine().geometry.trainingRects[0], (zeb::Rect{4, 4, 32, 32}));
    EXPECT_EQ(zebGetTotalABases(this->handle), 4);
    for (const Visited& v : this->bases()) EXPECT_EQ(v.useCount, c.shifted) << "level " << v.level;
  }
}

TYPED_TEST(TrainSearch, ScanStepsByTwoOverSixPositionsWhenTheTrainingMarginIsTwenty) {
  this->create(40, 40, 3);
  this->setFrame(flatFrame(320, 240));
  struct Case {
    int x, y;
    int64_t shifted;
  };
  // Interest 210 x 210: training rectangle 0 at (20, 20), so the block spans
  // +-5 in steps of 2 and the left edges run x + 2, x + 4, ..., x + 12.
  const Case cases[] = {
      {40, 10, 36}, {0, 0, 36}, {98, 10, 36},  // x + 12 + 210 = 320
      {99, 10, 30},                            // the column at x + 12 is one pixel out
      {107, 10, 6},                            // only x + 2 fits
      {108, 10, 6},                            // x + 2 + 210 = 320
      {109, 10, 0},                            // no shifted copy fits
      {110, 10, 0},                            // the rectangle itself ends at the edge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << ", y " << c.y);
    zebClearTreeData(this->handle);
    this->write(c.x, c.y, 210, 210, 3, true);
    EXPECT_EQ(this->engine().geometry.trainingRects[0].x, 20);
    EXPECT_EQ(this->engine().geometry.trainingRects[0].y, 20);
    EXPECT_EQ(this->useOfLevelOne(), c.shifted);
  }
}

// --------------------------------------------------------------------- Read

TYPED_TEST(TrainSearch, ReadOnARootOnlyTreeFindsTheRootWithTheLastWrittenData) {
  this->create(40, 40, 3);
  this->setFrame(texturedFrame(160, 120));
  auto r = this->read(60, 40, 40, 40);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.useCount, 0);
  EXPECT_EQ(r.similarity, 0.0);
  ASSERT_NE(r.data, nullptr);
  EXPECT_TRUE(TypeParam::same(*r.data, typename TypeParam::Value{}));
  EXPECT_EQ(std::vector<int>(r.rect, r.rect + 4), (std::vector<int>{60, 40, 40, 40}));

  // Writing and removing again leaves the root alone, with the written value.
  this->write(60, 40, 40, 40, 5);
  const auto five = TypeParam::value(5);
  TypeParam::remove(this->handle, &five);
  ASSERT_EQ(zebGetTotalABases(this->handle), 1);
  r = this->read(10, 20, 50, 60);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.useCount, 0);
  EXPECT_EQ(r.similarity, 0.0);
  EXPECT_TRUE(TypeParam::same(*r.data, five));
  EXPECT_EQ(std::vector<int>(r.rect, r.rect + 4), (std::vector<int>{10, 20, 50, 60}));
  EXPECT_EQ(zebGetWrRdCounter(this->handle), 3);
}

TYPED_TEST(TrainSearch, ReadOfATrainedPatchReturnsItsLeafAndCountsTheUse) {
  this->create(40, 40, 3);
  this->setFrame(texturedFrame(320, 240));
  // The second patch shares the level-1 base of the first.
  const ZebRect patches[] = {{60, 40, 40, 40}, {120, 170, 40, 40}, {150, 100, 40, 40}};
  for (int i = 0; i < 3; ++i) this->write(patches[i].x, patches[i].y, 40, 40, 10 + i);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::vector<Visited> before = this->bases();
    auto r = this->read(patches[i].x, patches[i].y, 40, 40);
    EXPECT_TRUE(r.found);
    ASSERT_NE(r.data, nullptr);
    EXPECT_TRUE(TypeParam::same(*r.data, TypeParam::value(10 + i)));
    EXPECT_GT(r.similarity, 0.5);
    EXPECT_LT(r.similarity, 1.0);
    const Visited* leaf = this->baseWithId(before, r.id);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->level, 3);
    EXPECT_TRUE(TypeParam::same(leaf->data.data(), TypeParam::value(10 + i)));
    EXPECT_EQ(r.useCount, leaf->useCount + 1);

    // Exactly the bases of one root-to-leaf path gained one use each.
    const std::vector<Visited> after = this->bases();
    ASSERT_EQ(after.size(), before.size());
    int gained[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < after.size(); ++k) {
      ASSERT_EQ(after[k].id, before[k].id);
      const int64_t delta = after[k].useCount - before[k].useCount;
      ASSERT_TRUE(delta == 0 || delta == 1);
      gained[after[k].level] += static_cast<int>(delta);
    }
    EXPECT_EQ(gained[1], 1);
    EXPECT_EQ(gained[2], 1);
    EXPECT_EQ(gained[3], 1);
  }
}

TYPED_TEST(TrainSearch, UseCountStopsAtItsLargestValue) {
  this->create(40, 40, 3);
  this->setFrame(texturedFrame(160, 120));
  this->write(60, 40, 40, 40, 1);
  for (zeb::NodeId b : zebtest::allBases(this->engine()))
    if (this->engine().base(b).level > 0) this->engine().base(b).record.useCount = INT_MAX - 1;
  EXPECT_EQ(this->read(60, 40, 40, 40).useCount, INT_MAX);
  auto r = this->read(60, 40, 40, 40);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.useCount, INT_MAX);
  for (const Visited& v : this->bases()) EXPECT_EQ(v.useCount, INT_MAX) << "level " << v.level;
}

TYPED_TEST(TrainSearch, MissReturnsTheRootAndContinuingPastItReachesTheNearestLeaf) {
  this->create(40, 40, 3);
  cv::Mat frame = texturedFrame(320, 240);
  frame(cv::Rect(200, 0, 120, 240)).setTo(cv::Scalar(90));  // a flat area to miss with
  this->setFrame(frame);
  this->write(60, 40, 40, 40, 1);
  this->write(150, 100, 40, 40, 2);  // the root record now carries value 2
  // Level 1 compares 3 x 3 keys and is tolerant; make every level-1 base
  // accept only its own key, so that the flat query misses at the first level.
  for (zeb::NodeId b : zebtest::allBases(this->engine()))
    if (this->engine().base(b).level == 1) this->engine().base(b).setThreshold(0);

  const std::vector<Visited> before = this->bases();
  auto miss = this->read(240, 100, 40, 40);
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.id, 1);
  EXPECT_EQ(miss.useCount, 0);
  EXPECT_TRUE(TypeParam::same(*miss.data, TypeParam::value(2)));
  EXPECT_LT(miss.similarity, 0.5);
  const std::vector<Visited> all = this->bases();
  ASSERT_EQ(all.size(), before.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].useCount, before[i].useCount);

  auto past = this->read(240, 100, 40, 40, true);
  EXPECT_FALSE(past.found);
  const Visited* leaf = this->baseWithId(all, past.id);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->level, 3);
  EXPECT_TRUE(TypeParam::same(leaf->data.data(), *past.data));
  EXPECT_TRUE(TypeParam::same(*past.data, TypeParam::value(1)) ||
              TypeParam::same(*past.data, TypeParam::value(2)));
}

TYPED_TEST(TrainSearch, DistanceEqualToTheThresholdIsTheBorderOfAMatch) {
  this->create(40, 40, 3);
  this->setFrame(texturedFrame(160, 120));
  this->write(60, 40, 40, 40, 4);
  TypeParam::setThresholdFunc(this->handle, thresholdFromDistance);
  g_thresholdZero = false;

  // Each read hands the leaf distance d of that read to the callback, which
  // sets the leaf's threshold to d + offset before the comparison.
  g_thresholdOffset = 0;
  auto equal = this->read(60, 40, 40, 40);
  ASSERT_GE(g_lastLeafDistance, 0);
  EXPECT_TRUE(equal.found);
  EXPECT_EQ(equal.similarity, 1073741823.0 / 2147483648.0);

  g_thresholdOffset = -1;
  auto above = this->read(60, 40, 40, 40);
  int64_t d = g_lastLeafDistance;
  ASSERT_GT(d, 0) << "the leaf comparison needs a non-zero distance";
  EXPECT_FALSE(above.found);
  EXPECT_EQ(above.similarity, std::floor((d - 1) * 1073741823.0 / d) / 2147483648.0);
  EXPECT_LT(above.similarity, 0.5);

  g_thresholdOffset = 1;
  auto below = this->read(60, 40, 40, 40);
  d = g_lastLeafDistance;
  EXPECT_TRUE(below.found);
  EXPECT_EQ(below.similarity,
            (2147483647.0 - std::floor(d * 1073741823.0 / (d + 1))) / 2147483648.0);
  EXPECT_GT(below.similarity, 0.5);
  TypeParam::setThresholdFunc(this->handle, nullptr);
}

// On a flat frame every distance is 0: the level-1 base has threshold 0 and
// gives no similarity, level 2 gives the largest one, and a leaf whose
// threshold the callback sets to 0 keeps that value in the output.
TYPED_TEST(TrainSearch, ThresholdZeroGivesNoSimilarityAndKeepsTheShallowerValue) {
  this->create(40, 40, 3);
  this->setFrame(flatFrame(160, 120));
  this->write(60, 40, 40, 40, 4);
  TypeParam::setThresholdFunc(this->handle, thresholdFromDistance);
  g_thresholdZero = true;
  auto r = this->read(60, 40, 40, 40);
  g_thresholdZero = false;
  EXPECT_EQ(g_lastLeafDistance, 0);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.similarity, 2147483647.0 / 2147483648.0);

  // With a two-level tree the only similarity would come from level 1, whose
  // threshold is 0: the output stays 0.
  this->create(40, 40, 1);
  this->setFrame(flatFrame(160, 120));
  this->write(60, 40, 40, 40, 4);
  r = this->read(60, 40, 40, 40);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.similarity, 0.0);
}

TYPED_TEST(TrainSearch, NewInterestSizeRebuildsTheGeometryAndTheOldSizeRestoresIt) {
  this->create(40, 40, 3);
  this->setFrame(texturedFrame(320, 240));
  this->write(60, 40, 40, 40, 1);
  const zeb::Geometry original = this->engine().geometry;
  auto first = this->read(60, 40, 40, 40);
  ASSERT_TRUE(first.found);

  auto wide = this->read(20, 20, 120, 90);
  const zeb::Geometry& g = this->engine().geometry;
  EXPECT_EQ(g.levelRects[0].width, 120);
  EXPECT_EQ(g.levelRects[0].height, 90);
  EXPECT_FALSE(wide.found);
  EXPECT_NE(g.trainingRects, original.trainingRects);

  auto again = this->read(60, 40, 40, 40);
  EXPECT_EQ(g.levelRects, original.levelRects);
  EXPECT_EQ(g.trainingRects, original.trainingRects);
  EXPECT_EQ(g.span, original.span);
  EXPECT_EQ(g.scaleX, original.scaleX);
  EXPECT_TRUE(again.found);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.similarity, first.similarity);
  EXPECT_EQ(std::vector<int>(again.rect, again.rect + 4),
            std::vector<int>(first.rect, first.rect + 4));

  // Training at a new size rebuilds too: the same patch scaled up is found.
  cv::Mat big;
  cv::resize(texturedFrame(320, 240)(cv::Rect(60, 40, 40, 40)), big, cv::Size(160, 160), 0, 0,
             cv::INTER_LINEAR);
  cv::Mat frame = flatFrame(320, 240);
  big.copyTo(frame(cv::Rect(100, 40, 160, 160)));
  this->setFrame(frame);
  this->write(100, 40, 160, 160, 9);
  EXPECT_EQ(g.levelRects[0].width, 160);
  auto scaled = this->read(100, 40, 160, 160);
  EXPECT_TRUE(scaled.found);
  EXPECT_TRUE(TypeParam::same(*scaled.data, TypeParam::value(9)));
}

// ------------------------------------------------------------------ Reports

TYPED_TEST(TrainSearch, EveryReportOfWriteAndReadCarriesItsFields) {
  using Value = typename TypeParam::Value;
  const cv::Mat frame = texturedFrame(160, 120);
  const Value v = TypeParam::value(1);
  int rect[4];
  ErrorCapture errors;
  auto expectOnly = [&](int status, const char* function, const char* message, int line) {
    EXPECT_TRUE(zebtest::reportedOnly(errors, {status, function, message, line}));
    errors.clear();
  };

  // Opened and given a frame, but not created.
  this->setFrame(frame);
  TypeParam::write(this->handle, 0, 0, 40, 40, &v, false);
  expectOnly(zeb::kStsNullPtr, "CvAssociativeMemory::Write", "Associative memory is not created",
             2336);
  EXPECT_FALSE(
      TypeParam::read(this->handle, 0, 0, 40, 40, rect, nullptr, nullptr, nullptr, nullptr, false));
  expectOnly(zeb::kStsNullPtr, "CvAssociativeMemory::Read", "Associative memory is not created",
             2298);

  // Created, which drops the frame: the frame size is still known.
  this->create(40, 40, 3);
  TypeParam::write(this->handle, 0, 0, 40, 40, &v, false);
  expectOnly(zeb::kStsNullPtr, "CvAssociativeMemory::Write", "Source image is not set", 2337);
  TypeParam::read(this->handle, 0, 0, 40, 40, rect, nullptr, nullptr, nullptr, nullptr, false);
  expectOnly(zeb::kStsNullPtr, "CvAssociativeMemory::Read", "Source image is not set", 2299);

  this->setFrame(frame);
  TypeParam::write(this->handle, 0, 0, 40, 40, nullptr, false);
  expectOnly(zeb::kStsNullPtr, "CvAssociativeMemory::Write", "NULL apData pointer ", 2338);

  // Past an edge, and empty or negative sizes (which would reach outside the
  // frame from a valid origin).
  const ZebRect outside[] = {{-1, 0, 40, 40},   {0, -1, 40, 40},  {121, 0, 40, 40},
                             {0, 81, 40, 40},   {50, 50, 0, 40},  {50, 50, 40, 0},
                             {50, 50, -30, 40}, {50, 50, 40, -30}};
  for (const ZebRect& r : outside) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y);
    TypeParam::write(this->handle, r.x, r.y, r.width, r.height, &v, false);
    expectOnly(zeb::kStsBadSize, "CvAssociativeMemory::Write", "Incorrect size interest area",
               2334);
    TypeParam::read(this->handle, r.x, r.y, r.width, r.height, rect, nullptr, nullptr, nullptr,
                    nullptr, false);
    expectOnly(zeb::kStsBadSize, "CvAssociativeMemory::Read", "Incorrect size of interest area",
               2296);
  }
  // The rectangle is checked before anything else.
  TypeParam::write(this->handle, -1, 0, 40, 40, nullptr, false);
  expectOnly(zeb::kStsBadSize, "CvAssociativeMemory::Write", "Incorrect size interest area", 2334);
  EXPECT_EQ(zebGetTotalABases(this->handle), 1);
  EXPECT_EQ(zebGetWrRdCounter(this->handle), 0);
}

TYPED_TEST(TrainSearch, ReadAfterAReportReturnsTheFoundFlagOfThePreviousRead) {
  this->create(40, 40, 3);
  this->setFrame(texturedFrame(160, 120));
  ErrorCapture errors;
  int rect[4];
  EXPECT_FALSE(TypeParam::read(this->handle, -1, 0, 40, 40, rect, nullptr, nullptr, nullptr,
                               nullptr, false));
  ASSERT_TRUE(this->read(60, 40, 40, 40).found);  // root only: found
  EXPECT_TRUE(TypeParam::read(this->handle, -1, 0, 40, 40, rect, nullptr, nullptr, nullptr, nullptr,
                              false));
  EXPECT_EQ(errors.reports.size(), 2u);
}

TYPED_TEST(TrainSearch, ExportsOfAnotherKeyTypeLeaveTheMemoryAlone) {
  const short other = TypeParam::kCode == 8 ? 4 : 8;
  unsigned short foreign = zebOpen(other);
  ASSERT_LT(foreign, ZEB_NO_HANDLE);
  zebCreate(foreign, 40, 40, 3, 1, 1);
  const cv::Mat frame = texturedFrame(160, 120);
  zebSetImageAsArray(foreign, frame.cols, frame.rows, frame.ptr(), nullptr);
  ErrorCapture errors;
  const auto v = TypeParam::value(1);
  int rect[4];
  TypeParam::write(foreign, 0, 0, 40, 40, &v, false);
  TypeParam::write(foreign, -1, 0, 40, 40, nullptr, false);
  EXPECT_FALSE(
      TypeParam::read(foreign, 0, 0, 40, 40, rect, nullptr, nullptr, nullptr, nullptr, false));
  TypeParam::write(ZEB_NO_HANDLE, 0, 0, 40, 40, &v, false);
  EXPECT_FALSE(TypeParam::read(ZEB_NO_HANDLE, -1, 0, 40, 40, rect, nullptr, nullptr, nullptr,
                               nullptr, false));
  EXPECT_TRUE(errors.reports.empty());
  EXPECT_EQ(zebGetTotalABases(foreign), 1);
  EXPECT_EQ(zebGetWrRdCounter(foreign), 0);
  zebClose(foreign);
}

}  // namespace
