// The handle table through the library's C interface: opening, closing,
// reuse of slots, the low-16-bit rule and the neutral results of handles that
// do not resolve.
#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <vector>

#include "TestSupport.h"
#include "train_key_types.h"
#include "zeb062/AssociativeMemory.h"

namespace {

class HandleTable : public ::testing::Test {
 protected:
  // Every test starts and ends with an empty table.
  void SetUp() override { closeAll(); }
  void TearDown() override { closeAll(); }
  static void closeAll() {
    for (int h = 0; h < ZEB_MAX_HANDLES; ++h) zebClose(h);
  }
  // A created memory answers zebGetTotalABases with 1; any other state with 0.
  static bool isCreated(int h) { return zebGetTotalABases(h) == 1; }
};

TEST_F(HandleTable, OpensLowestFreeSlotUntilAllThousandAreTaken) {
  for (int i = 0; i < ZEB_MAX_HANDLES; ++i) ASSERT_EQ(zebOpen(ZEB_KEY_32S), i);
  EXPECT_EQ(zebOpen(ZEB_KEY_64S), ZEB_NO_HANDLE);
  EXPECT_EQ(zebOpen(ZEB_KEY_64S), ZEB_NO_HANDLE);

  zebClose(5);
  zebClose(700);
  EXPECT_EQ(zebOpen(ZEB_KEY_64S), 5);
  EXPECT_EQ(zebOpen(ZEB_KEY_192U), 700);
  EXPECT_EQ(zebOpen(ZEB_KEY_64S), ZEB_NO_HANDLE);

  zebClose(999);
  EXPECT_EQ(zebOpen(ZEB_KEY_160U), 999);
}

// Every code from -64 to 256 and the ends of the range of a short that is not
// a line of the key-type table.
std::vector<short> unknownTypeCodes() {
  std::vector<short> known;
  zebtest::forEachKeyType([&](auto key) { known.push_back(decltype(key)::kCode); });
  std::vector<short> codes{32767, -32768};
  for (short code = -64; code <= 256; ++code) codes.push_back(code);
  std::erase_if(codes, [&](short code) { return std::ranges::count(known, code) > 0; });
  return codes;
}

TEST_F(HandleTable, UnknownTypeCodesOpenNothing) {
  const std::vector<short> bad = unknownTypeCodes();
  ASSERT_EQ(bad.size(), 2 + 321 - std::size(zeb::kKeyTypeCodes));
  ASSERT_EQ(zebOpen(ZEB_KEY_64S), 0);
  for (short code : bad) EXPECT_EQ(zebOpen(code), ZEB_NO_HANDLE) << "type " << code;
  // The refused opens left slot 1 free: the next good open takes it.
  EXPECT_EQ(zebOpen(ZEB_KEY_32S), 1);
  for (short code : bad) EXPECT_EQ(zebOpen(code), ZEB_NO_HANDLE) << "type " << code;
  EXPECT_EQ(zebGetBaseNodeLevel(2, 3), 0) << "slot 2 must still be free";
  EXPECT_EQ(zebOpen(ZEB_KEY_160U), 2);
}

TEST_F(HandleTable, EachKeyTypeOpensItsOwnFamily) {
  zebtest::forEachKeyType([&](auto opened) {
    using K = decltype(opened);
    unsigned short h = zebOpen(K::kCode);
    ASSERT_LT(h, ZEB_NO_HANDLE);
    zebCreate(h, 40, 40, 0, 1, 1);
    EXPECT_TRUE(isCreated(h));
    const cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(40, 40));
    zebSetImageAsArray(h, 40, 40, frame.ptr(), nullptr);
    // A per-type export of another family returns at once on this handle.
    zebtest::forEachKeyType([&](auto other) {
      using O = decltype(other);
      if (O::kCode == K::kCode) return;
      int rect[4] = {0, 0, 0, 0};
      const typename O::Value value = O::value(1);
      O::write(h, 0, 0, 40, 40, &value, false);
      EXPECT_EQ(zebGetTotalABases(h), 1) << K::kCode << " written as " << O::kCode;
      EXPECT_FALSE(O::read(h, 0, 0, 40, 40, rect, nullptr, nullptr, nullptr, nullptr, false))
          << K::kCode << " read as " << O::kCode;
      EXPECT_FALSE(O::forEach(
          h,
          [](int, int, const short*, void*, int, int, int, int, int, short, int) { return true; },
          0))
          << K::kCode << " walked as " << O::kCode;
    });
    // Its own family works.
    const typename K::Value value = K::value(1);
    K::write(h, 0, 0, 40, 40, &value, false);
    EXPECT_GT(zebGetTotalABases(h), 1) << K::kCode;
  });
}

TEST_F(HandleTable, OnlyTheLowSixteenBitsOfAHandleCount) {
  ASSERT_EQ(zebOpen(ZEB_KEY_64S), 0);
  ASSERT_EQ(zebOpen(ZEB_KEY_64S), 1);
  zebCreate(65536, 40, 40, 0, 1, 0);  // handle 0
  EXPECT_TRUE(isCreated(0));
  EXPECT_FALSE(isCreated(1));
  struct Case {
    int argument;
    bool resolves;
  } cases[] = {
      {65536, true},      {3 * 65536, true}, {-65536, true},  // all read as 0
      {65536 + 1, false}, {1000, false},     {65536 + 1000, false},
      {65535, false},     {-1, false},       {0x7FFF0000, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zebGetTotalABases(c.argument), c.resolves ? 1 : 0) << "handle " << c.argument;

  zebClose(65536);  // closes 0
  EXPECT_FALSE(isCreated(0));
  EXPECT_EQ(zebOpen(ZEB_KEY_64S), 0);
}

TEST_F(HandleTable, ClosingNothingOrTwiceChangesNothing) {
  ASSERT_EQ(zebOpen(ZEB_KEY_64S), 0);
  ASSERT_EQ(zebOpen(ZEB_KEY_64S), 1);
  zebCreate(1, 40, 40, 0, 1, 1);

  zebClose(1000);
  zebClose(65535);
  zebClose(-1);
  zebClose(2);  // free slot
  EXPECT_TRUE(isCreated(1));

  zebClose(0);
  zebClose(0);
  EXPECT_TRUE(isCreated(1));
  EXPECT_EQ(zebOpen(ZEB_KEY_64S), 0);
  EXPECT_EQ(zebOpen(ZEB_KEY_64S), 2);
}

TEST_F(HandleTable, CloseReleasesEverythingItsMemoryHeld) {
  // A closed slot reopens as a fresh memory: not created, no frame.
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 2, 1);
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  zebSetImageAsArray(h, frame.cols, frame.rows, frame.ptr(), nullptr);
  zeb64S value = 7;
  zebWrite_64S(h, 16, 12, 288, 216, &value, false);
  ASSERT_GT(zebGetTotalABases(h), 1);
  zebClose(h);
  ASSERT_EQ(zebOpen(ZEB_KEY_64S), h);
  EXPECT_EQ(zebGetTotalABases(h), 0);
  zebtest::ErrorCapture errors;
  zebWrite_64S(h, 16, 12, 288, 216, &value, false);
  zebSetImageAsArray(h, frame.cols, frame.rows, frame.ptr(), nullptr);
  zebWrite_64S(h, 16, 12, 288, 216, &value, false);
  ASSERT_EQ(errors.reports.size(), 2u);
  EXPECT_EQ(errors.reports[0].line, 2334);  // no frame size
  EXPECT_EQ(errors.reports[1].line, 2336);  // not created
}

// Neutral results of every getter, for handles that do not resolve and for a
// memory that is open but not created.
TEST_F(HandleTable, GettersGiveNeutralResultsWithoutACreatedMemory) {
  unsigned short open = zebOpen(ZEB_KEY_64S);
  ASSERT_EQ(open, 0);
  const int handles[] = {open, 1, 999, 1000, 65535, -1};
  zebtest::ErrorCapture errors;
  for (int h : handles) {
    SCOPED_TRACE(h);
    // Mutators on such a handle do nothing and report nothing.
    zebSetActiveTree(h, 1);
    zebClearTreeData(h);
    zebSetParam(h, ZEB_PARAM_SEARCH_RANGE, 12.0);
    zebSetParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, 1.0);
    zebRestartTimeForOptimization(h);
    zebOptimizeAssociativeTree(h);
    zebDestroy(h);
    EXPECT_EQ(zebGetNodeTotalLevels(h), 0);
    EXPECT_EQ(zebGetTotalLevels(h), 0);
    EXPECT_EQ(zebGetClustersTotal(h), 0);
    EXPECT_EQ(zebGetTotalABases(h), 0);
    EXPECT_EQ(zebGetProgress(h), 0);
    EXPECT_EQ(zebGetCurIndex(h), 0);
    EXPECT_EQ(zebGetWrRdCounter(h), 0);
    ZebSize key = zebGetKeyImageSize(h), base = zebGetBaseKeySize(h);
    EXPECT_EQ(key.width, 0);
    EXPECT_EQ(key.height, 0);
    EXPECT_EQ(base.width, 0);
    EXPECT_EQ(base.height, 0);
    EXPECT_FALSE(zebDoForEachNode(
        h, [](int, int, const short*, int, int, int64_t*, int, short, int) { return true; }, 0));
    EXPECT_EQ(zebEstimateOpportunityForTraining(h, ZebRect{0, 0, 40, 40}), 0.0);
  }
  EXPECT_TRUE(errors.reports.empty());
  // The level formula needs an open handle only.
  EXPECT_EQ(zebGetBaseNodeLevel(open, 3), 12);
  EXPECT_EQ(zebGetBaseNodeLevel(1, 3), 0);
  EXPECT_EQ(zebGetBaseNodeLevel(1000, 3), 0);
  // The memory is still usable afterwards.
  zebCreate(open, 40, 40, 0, 1, 0);
  EXPECT_EQ(zebGetTotalABases(open), 1);
}

}  // namespace
