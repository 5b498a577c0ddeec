// Key geometry that zebCreate derives: base key, pyramid span, level limit,
// levels, key sizes, and the tables for an interest size.
#include <gtest/gtest.h>

#include <vector>

#include "frame/Geometry.h"
#include "frame/Memory.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using zeb::Geometry;
using zeb::Rect;

// Builds the geometry that zebCreate derives for a w by h key image and the given levels argument.
Geometry built(int w, int h, int levels) {
  Geometry g;
  g.build(w, h, levels);
  return g;
}

TEST(KeyGeometry, ApplicationKeyImageOf288By216WithThreeLevels) {
  const Geometry g = built(288, 216, 3);
  EXPECT_EQ(g.keyWidth, 288);
  EXPECT_EQ(g.keyHeight, 216);
  // Each base side is the largest 40 times a power of two that fits that side, so 288 and 216 both
  // give 160, and the span is four fifths of it, 128.
  EXPECT_EQ(g.baseWidth, 160);
  EXPECT_EQ(g.baseHeight, 160);
  EXPECT_EQ(g.spanWidth, 128);
  EXPECT_EQ(g.spanHeight, 128);
  // The level limit follows the smaller base side: 40 gives 3, 80 gives 4, 160 gives 5 and 320
  // gives 6.
  EXPECT_EQ(g.levelLimit, 5);
  EXPECT_EQ(g.levels, 3);
  for (int level = 1; level <= 3; ++level) {
    const int expected[] = {0, 3, 7, 15};
    EXPECT_EQ(g.keyW(level), expected[level]);
    EXPECT_EQ(g.keyH(level), expected[level]);
  }
  const std::vector<std::pair<int, int>> levelGeometry = {
      {160, 160}, {144, 144}, {136, 136}, {132, 132}};
  EXPECT_EQ(g.levelGeometry, levelGeometry);
  // Scale is the interest size over the base size: 288 / 160 = 1.8 and 216 / 160 = 1.35.
  EXPECT_FLOAT_EQ(g.scaleX, 1.8f);
  EXPECT_FLOAT_EQ(g.scaleY, 1.35f);
  // Each rect is a level's geometry times scale, truncated, with the next one centred in it: 144 x
  // 1.8 gives 259 and x = (288 - 259) / 2 = 14; 136 x 1.8 gives 244 and x = (259 - 244) / 2 = 7;
  // the last level sits at 0.
  const std::vector<Rect> levelRects = {
      {14, 11, 288, 216}, {7, 5, 259, 194}, {3, 2, 244, 183}, {0, 0, 237, 178}};
  EXPECT_EQ(g.levelRects, levelRects);
  // The span is spanWidth times scale, centred: 128 x 1.8 gives 230 and x = (288 - 230) / 2 = 29;
  // 128 x 1.35 gives 172 and y = 22.
  EXPECT_EQ(g.span, (Rect{29, 22, 230, 172}));
  const std::vector<Rect> trainingRects = {
      {28, 21, 230, 172}, {28, 21, 230, 172}, {28, 21, 229, 172}};
  EXPECT_EQ(g.trainingRects, trainingRects);
  // Room for one query key of the finest level: (15 + 1) x (15 + 1).
  EXPECT_GE(g.scratch.size(), 16u * 16u);
}

// For square keys, level n has width 2^(n+1) - 1 up to the level limit.
TEST(KeyGeometry, KeySizesFollowTheLevelLimit) {
  struct Case {
    int base, limit;
    std::vector<int> widths;  // levels 1, 2, ...
  } cases[] = {
      {40, 3, {3, 7, 15, 15}},  // levels past the limit keep the finest size
      {80, 4, {3, 7, 15, 31}},
      {160, 5, {3, 7, 15, 31, 63}},
      {320, 6, {3, 7, 15, 31, 63, 127}},
  };
  for (const Case& c : cases) {
    const Geometry g = built(c.base, c.base, 0);
    ASSERT_EQ(g.levelLimit, c.limit) << c.base;
    for (size_t i = 0; i < c.widths.size(); ++i) {
      EXPECT_EQ(g.keyW(static_cast<int>(i) + 1), c.widths[i]) << c.base << " level " << i + 1;
      EXPECT_EQ(g.keyH(static_cast<int>(i) + 1), c.widths[i]) << c.base << " level " << i + 1;
    }
  }
}

// Key sides under 40 become 40; the default level count (argument 0) is 3 for limits 3 and 4 and
// one below the limit above that; a nonzero argument is capped at the limit, and only its low 16
// bits count.
TEST(KeyGeometry, CreationArgumentsGiveBaseSpanLimitAndLevels) {
  struct Case {
    int w, h, levelsArgument;
    int keyW, keyH, baseW, baseH, spanW, spanH, limit, levels;
  } cases[] = {
      {10, 10, 0, 40, 40, 40, 40, 32, 32, 3, 3},
      {30, 30, 0, 40, 40, 40, 40, 32, 32, 3, 3},
      {-7, 0, 0, 40, 40, 40, 40, 32, 32, 3, 3},
      {79, 79, 0, 79, 79, 40, 40, 32, 32, 3, 3},
      {80, 80, 0, 80, 80, 80, 80, 64, 64, 4, 3},
      {100, 100, 0, 100, 100, 80, 80, 64, 64, 4, 3},
      {159, 159, 0, 159, 159, 80, 80, 64, 64, 4, 3},
      {160, 160, 0, 160, 160, 160, 160, 128, 128, 5, 4},
      {288, 216, 3, 288, 216, 160, 160, 128, 128, 5, 3},
      {288, 216, 0, 288, 216, 160, 160, 128, 128, 5, 4},
      {288, 216, 9, 288, 216, 160, 160, 128, 128, 5, 5},  // limited
      {288, 100, 0, 288, 100, 160, 80, 128, 64, 4, 3},    // the smaller side rules
      {40, 400, 0, 40, 400, 40, 320, 32, 256, 3, 3},
      {640, 480, 0, 640, 480, 640, 320, 512, 256, 6, 5},
      {288, 216, 0x10002, 288, 216, 160, 160, 128, 128, 5, 2},  // low 16 bits of levels
      {40, 40, 1, 40, 40, 40, 40, 32, 32, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " levels " << c.levelsArgument);
    const Geometry g = built(c.w, c.h, c.levelsArgument);
    EXPECT_EQ(g.keyWidth, c.keyW);
    EXPECT_EQ(g.keyHeight, c.keyH);
    EXPECT_EQ(g.baseWidth, c.baseW);
    EXPECT_EQ(g.baseHeight, c.baseH);
    EXPECT_EQ(g.spanWidth, c.spanW);
    EXPECT_EQ(g.spanHeight, c.spanH);
    EXPECT_EQ(g.levelLimit, c.limit);
    EXPECT_EQ(g.levels, c.levels);
    // There is one more geometry entry and level rect than levels, and one training rect per
    // level.
    EXPECT_EQ(g.levelGeometry.size(), static_cast<size_t>(c.levels) + 1);
    EXPECT_EQ(g.levelRects.size(), static_cast<size_t>(c.levels) + 1);
    EXPECT_EQ(g.trainingRects.size(), static_cast<size_t>(c.levels));
    // The tables start out for an interest area of the key image size.
    EXPECT_EQ(g.levelRects[0].width, c.keyW);
    EXPECT_EQ(g.levelRects[0].height, c.keyH);
  }
}

TEST(KeyGeometry, KeyImageOf40By40) {
  const Geometry g = built(40, 40, 0);
  const std::vector<std::pair<int, int>> levelGeometry = {{40, 40}, {36, 36}, {34, 34}, {34, 34}};
  EXPECT_EQ(g.levelGeometry, levelGeometry);
  // 40 / 40 = 1.0, and the span starts (40 - 32) / 2 = 4 in from each side.
  EXPECT_FLOAT_EQ(g.scaleX, 1.0f);
  EXPECT_EQ(g.span, (Rect{4, 4, 32, 32}));
  const std::vector<Rect> levelRects = {
      {2, 2, 40, 40}, {1, 1, 36, 36}, {0, 0, 34, 34}, {0, 0, 34, 34}};
  EXPECT_EQ(g.levelRects, levelRects);
  // widths 4*40/5 = 32, 8*36/9 = 32, 16*34/17 = 32; x = (40 - 32) / 2 - 2 / 8
  const std::vector<Rect> trainingRects = {{4, 4, 32, 32}, {4, 4, 32, 32}, {4, 4, 32, 32}};
  EXPECT_EQ(g.trainingRects, trainingRects);
}

TEST(KeyGeometry, VeryWideKeyImageKeepsItsTablesExact) {
  // Key widths up to 40955 times interest widths near 100000 pass 32 bits.
  const Geometry g = built(100000, 40, 0);
  // 100000 gives base 81920 = 40 x 2048, and the span is four fifths of it.
  EXPECT_EQ(g.baseWidth, 81920);
  EXPECT_EQ(g.spanWidth, 65536);
  EXPECT_EQ(g.keyW(3), 40955);
  const std::vector<std::pair<int, int>> levelGeometry = {
      {81920, 40}, {73728, 36}, {69632, 34}, {69632, 34}};
  EXPECT_EQ(g.levelGeometry, levelGeometry);
  // 73728 x 100000 / 81920 = 90000 and 69632 x 100000 / 81920 = 85000 come out exact.
  EXPECT_EQ(g.levelRects[1].width, 90000);
  EXPECT_EQ(g.levelRects[2].width, 85000);
  EXPECT_EQ(g.trainingRects[0].width, 99990);
  EXPECT_EQ(g.trainingRects[1].width, 89995);
  EXPECT_EQ(g.trainingRects[2], (Rect{6876, 4, 84997, 32}));
}

// setInterestSize rescales the rects and span from the same per-level geometry: the scale becomes
// 160 / 160 and 120 / 160, level 1's 144 x 108 holds level 2's 136 x 102 at 4, 3, and the 128 x 96
// span sits at 16, 12.
TEST(KeyGeometry, InterestSizeChangesOnlyThePerSizeTables) {
  Geometry g = built(288, 216, 3);
  const Geometry original = g;
  g.setInterestSize(160, 120);
  EXPECT_FLOAT_EQ(g.scaleX, 1.0f);
  EXPECT_FLOAT_EQ(g.scaleY, 0.75f);
  EXPECT_EQ(g.levelGeometry, original.levelGeometry);
  EXPECT_EQ(g.levelRects[0].width, 160);
  EXPECT_EQ(g.levelRects[0].height, 120);
  EXPECT_EQ(g.levelRects[1], (Rect{4, 3, 144, 108}));
  EXPECT_EQ(g.span, (Rect{16, 12, 128, 96}));
  // interestSizeDiffers compares against the size set last.
  EXPECT_FALSE(g.interestSizeDiffers(160, 120));
  EXPECT_TRUE(g.interestSizeDiffers(160, 121));
  // Back to the first size gives the first tables again.
  g.setInterestSize(288, 216);
  EXPECT_EQ(g.levelRects, original.levelRects);
  EXPECT_EQ(g.trainingRects, original.trainingRects);
  EXPECT_EQ(g.span, original.span);
}

TEST(KeyGeometry, ReadOfAnotherSizeRebuildsTheTablesOfTheMemory) {
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  // resolve gives the memory behind the handle, so the test can inspect its geometry.
  auto* m = zeb::resolve(h);
  std::vector<unsigned char> grey(320 * 240, 77);
  zebSetImageAsArray(h, 320, 240, grey.data(), nullptr);
  int rect[4];
  // A read whose area differs from the current interest size rebuilds the tables first.
  zebRead_64S(h, 0, 0, 160, 120, rect, nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(m->geometry.levelRects[1], (Rect{4, 3, 144, 108}));
  // 10 + 288 and 10 + 216 fit the 320x240 frame; reading at the key image size brings back the
  // tables built at create.
  zebRead_64S(h, 10, 10, 288, 216, rect, nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(m->geometry.trainingRects[2], (Rect{28, 21, 229, 172}));
  zebClose(h);
}

}  // namespace
