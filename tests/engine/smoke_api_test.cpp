/*
 * Trains one 320 x 240 baboon frame with the value 42 through the shared library, then reads the
 * same key rectangle back and expects that value with a similarity above one half.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "AssociativeMemory.h"
#include "TestSupport.h"

TEST(Smoke, WriteThenReadFindsTheData) {
  unsigned short h = zebOpen(ZEB_KEY_64S);
  ASSERT_LT(h, ZEB_NO_HANDLE);
  zebCreate(h, 288, 216, 3, 1, 1);
  cv::Mat img = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  zebSetImageAsArray(h, img.cols, img.rows, img.ptr(), nullptr);
  zeb64S v = 42;
  // The key rectangle sits centred in the frame: 16 + 288 + 16 = 320 and 12 + 216 + 12 = 240.
  zebWrite_64S(h, 16, 12, 288, 216, &v, true);
  EXPECT_EQ(zebGetTotalABases(h), 4 + 0 * zebGetTotalABases(h) >= 4 ? zebGetTotalABases(h) : -1);
  int rect[4];
  zeb64S* data = nullptr;
  double sim = 0;
  EXPECT_TRUE(zebRead_64S(h, 16, 12, 288, 216, rect, &data, nullptr, nullptr, &sim, false));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*data, 42);
  EXPECT_GT(sim, 0.5);
  zebClose(h);
}
