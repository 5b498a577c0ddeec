// What the library refuses before it allocates or reads anything: image
// headers that do not describe their buffer, frames whose sums would not fit
// the integral image, and creation arguments whose keys or tables would not
// fit (zeb062/AssociativeMemory.h gives the bounds).
#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

#include "TestSupport.h"
#include "frame/Geometry.h"
#include "frame/Memory.h"
#include "persist/PackedFormat.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using zebtest::ErrorCapture;

// Fixture over one handle with a 64 x 48 frame: m_ is the memory behind h_, so tests can inspect
// sourceSet, the frame size and the integral image directly, and pixels_ holds the sample frame as
// rows of kW bytes.
class Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = zebOpen(ZEB_KEY_64S);
    ASSERT_LT(h_, ZEB_NO_HANDLE);
    m_ = zeb::resolve(h_);
    // Exactly the frame's bytes on the heap, so that any read past them is
    // caught by AddressSanitizer.
    cv::Mat gray = zebtest::sampleGray("baboon.jpg", cv::Size(kW, kH));
    pixels_.assign(gray.datastart, gray.dataend);
  }
  void TearDown() override { zebClose(h_); }
  void setSoundFrame() {
    zebSetImageAsArray(h_, kW, kH, pixels_.data(), nullptr);
    // Each case starts from an accepted frame, so a refusal can be told apart: a bad header clears
    // sourceSet, while an oversized frame keeps it.
    ASSERT_TRUE(m_->sourceSet);
  }
  // A sound IplImage and CvMat over the pixels.
  IplImage image() {
    IplImage img;
    cvInitImageHeader(&img, cvSize(kW, kH), IPL_DEPTH_8U, 1);
    // Step kW puts rows back to back, so the header's imageSize of 64 * 48 = 3072 bytes covers
    // exactly pixels_.
    cvSetData(&img, pixels_.data(), kW);
    return img;
  }
  CvMat mat() {
    CvMat mat;
    // CV_AUTOSTEP gives a step of one row, 64 bytes, for single-channel 8-bit data.
    cvInitMatHeader(&mat, kH, kW, CV_8UC1, pixels_.data(), CV_AUTOSTEP);
    return mat;
  }

  static constexpr int kW = 64, kH = 48;
  unsigned short h_ = ZEB_NO_HANDLE;
  zeb::CvAssociativeMemory* m_ = nullptr;
  std::vector<uint8_t> pixels_;
};

TEST_F(Bounds, HeadersThatDoNotDescribeTheirBufferAreAnInnerFailure) {
  struct Case {
    const char* name;
    // Exactly one of ipl and cvmat is set; the loop takes the IplImage path whenever ipl is
    // non-empty.
    std::function<void(IplImage&, IplROI&)> ipl;  // or
    std::function<void(CvMat&)> cvmat;
  } cases[] = {
      {"negative widthStep", [](IplImage& i, IplROI&) { i.widthStep = -kW; }, nullptr},
      {"widthStep below a row", [](IplImage& i, IplROI&) { i.widthStep = kW / 2; }, nullptr},
      {"widthStep past the buffer", [](IplImage& i, IplROI&) { i.widthStep = INT_MAX; }, nullptr},
      {"imageSize below the rows", [](IplImage& i, IplROI&) { i.imageSize = kW * (kH - 1); },
       nullptr},
      {"negative imageSize", [](IplImage& i, IplROI&) { i.imageSize = -1; }, nullptr},
      {"no width", [](IplImage& i, IplROI&) { i.width = 0; }, nullptr},
      {"negative height", [](IplImage& i, IplROI&) { i.height = -kH; }, nullptr},
      {"no channels", [](IplImage& i, IplROI&) { i.nChannels = 0; }, nullptr},
      {"unknown depth", [](IplImage& i, IplROI&) { i.depth = 12345; }, nullptr},
      {"region at 100000, 100000",
       [](IplImage& i, IplROI& r) {
         // IplROI fields run coi, xOffset, yOffset, width, height; this offset lies far outside
         // the 64 x 48 image.
         r = IplROI{0, 100000, 100000, 16, 16};
         i.roi = &r;
       },
       nullptr},
      {"region past the right edge",
       [](IplImage& i, IplROI& r) {
         // 56 + 16 = 72 passes the width of 64 by eight columns.
         r = IplROI{0, kW - 8, 0, 16, 16};
         i.roi = &r;
       },
       nullptr},
      {"region past the bottom edge",
       [](IplImage& i, IplROI& r) {
         // 40 + 16 = 56 passes the height of 48 by eight rows.
         r = IplROI{0, 0, kH - 8, 16, 16};
         i.roi = &r;
       },
       nullptr},
      {"region at a negative offset",
       [](IplImage& i, IplROI& r) {
         r = IplROI{0, -1, 0, 16, 16};
         i.roi = &r;
       },
       nullptr},
      {"empty region",
       [](IplImage& i, IplROI& r) {
         r = IplROI{0, 0, 0, 0, 16};
         i.roi = &r;
       },
       nullptr},
      {"region whose end overflows",
       [](IplImage& i, IplROI& r) {
         // The region's end, 1 + INT_MAX, does not fit an int.
         r = IplROI{0, 1, 1, INT_MAX, INT_MAX};
         i.roi = &r;
       },
       nullptr},
      {"channel of interest",
       [](IplImage& i, IplROI& r) {
         // A nonzero coi selects a single channel, which is refused even on this one-channel
         // image.
         r = IplROI{1, 0, 0, 16, 16};
         i.roi = &r;
       },
       nullptr},
      {"CvMat of negative step", nullptr, [](CvMat& m) { m.step = -kW; }},
      {"CvMat step below a row", nullptr, [](CvMat& m) { m.step = kW - 1; }},
  };
  ErrorCapture errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setSoundFrame();
    errors.clear();
    IplImage img = image();
    // A zeroed ROI that only takes effect when a case points img.roi at it; it outlives the
    // zebSetImage call that reads it.
    IplROI roi{};
    CvMat header = mat();
    if (c.ipl) {
      c.ipl(img, roi);
      zebSetImage(h_, &img, 0);
    } else {
      c.cvmat(header);
      zebSetImage(h_, &header, 0);
    }
    // The failure must be the sole report, with this code, function, message and number, and the
    // frame must be dropped.
    ASSERT_TRUE(zebtest::reportedOnly(errors, {zeb::kStsBackTrace, "CvAssociativeMemory::SetImage",
                                               "Inner function failed.", 2254}));
    EXPECT_FALSE(m_->sourceSet);
  }
  // The same headers unchanged are accepted, and so are regions that touch
  // the edges, a single row with step 0 and an imageSize without padding
  // after the last row.
  struct Sound {
    const char* name;
    std::function<void(IplImage&, IplROI&)> ipl;
    int width, height;
  } sound[] = {
      {"whole image", [](IplImage&, IplROI&) {}, kW, kH},
      {"region at the far corner",
       [](IplImage& i, IplROI& r) {
         // 48 + 16 = 64 and 40 + 8 = 48: the region ends exactly on both edges.
         r = IplROI{0, kW - 16, kH - 8, 16, 8};
         i.roi = &r;
       },
       16, 8},
      {"rows of 32 of 64 bytes, the last one unpadded",
       [](IplImage& i, IplROI&) {
         i.width = 32;
         // 64 * 47 + 32 = 3040 bytes: 47 full rows of step 64 plus only the 32 bytes the narrower
         // last row reads.
         i.imageSize = kW * (kH - 1) + 32;
       },
       32, kH},
  };
  for (const Sound& s : sound) {
    SCOPED_TRACE(s.name);
    errors.clear();
    IplImage img = image();
    IplROI roi{};
    s.ipl(img, roi);
    zebSetImage(h_, &img, 0);
    EXPECT_TRUE(errors.reports.empty());
    EXPECT_TRUE(m_->sourceSet);
    EXPECT_EQ(m_->imageWidth, s.width);
    EXPECT_EQ(m_->imageHeight, s.height);
  }
  CvMat row;
  cvInitMatHeader(&row, 1, kW, CV_8UC1, pixels_.data(), CV_AUTOSTEP);
  // A single row never steps to a next one, so a step of 0 is accepted.
  row.step = 0;
  zebSetImage(h_, &row, 0);
  EXPECT_TRUE(errors.reports.empty());
  EXPECT_EQ(m_->imageWidth, kW);
  EXPECT_EQ(m_->imageHeight, 1);
}

// A frame whose pixel sum could pass 2^31 - 1 is refused before the
// integral image is touched: the previous frame stays. The largest ones are
// accepted and their sums are exact.
TEST_F(Bounds, FramesBeyondThePixelBoundAreRefusedAndTheLastFrameStays) {
  // 255 * ZEB_MAX_FRAME_PIXELS equals INT32_MAX - 127, so the bound is 8421504 pixels and an
  // all-white frame's sum still fits int32.
  ASSERT_EQ(int64_t{ZEB_MAX_FRAME_PIXELS} * 255, INT32_MAX - 127);
  // Buffer of exactly the bound, large enough for every accepted case; refused cases name more
  // pixels than it holds and must be turned away before it is read.
  std::vector<uint8_t> white(ZEB_MAX_FRAME_PIXELS, 255);
  // Refused sizes include overflowing products and 2902 x 2902 = 8421604, 100 pixels over the
  // bound; accepted ones reach it exactly in one row or stay just under it, 4096 x 2056 = 8421376.
  struct Case {
    const char* name;
    std::function<void()> call;
    int width, height;  // of the frame when accepted; 0 when refused
  } cases[] = {
      {"65535 x 65535 over a small buffer",
       [&] { zebSetImageAsArray(h_, 65535, 65535, pixels_.data(), nullptr); }, 0, 0},
      {"INT_MAX rows", [&] { zebSetImageAsArray(h_, 1, INT_MAX, pixels_.data(), nullptr); }, 0, 0},
      {"INT_MAX x INT_MAX",
       [&] { zebSetImageAsArray(h_, INT_MAX, INT_MAX, pixels_.data(), nullptr); }, 0, 0},
      {"one pixel more than the bound",
       [&] { zebSetImageAsArray(h_, ZEB_MAX_FRAME_PIXELS + 1, 1, white.data(), nullptr); }, 0, 0},
      {"2902 x 2902", [&] { zebSetImageAsArray(h_, 2902, 2902, white.data(), nullptr); }, 0, 0},
      {"CvMat of INT_MAX rows of one byte",
       [&] {
         CvMat tall;
         cvInitMatHeader(&tall, INT_MAX, 1, CV_8UC1, pixels_.data(), 1);
         zebSetImage(h_, &tall, 0);
       },
       0, 0},
      {"IplImage of 4096 x 4096",
       [&] {
         IplImage big;
         cvInitImageHeader(&big, cvSize(4096, 4096), IPL_DEPTH_8U, 1);
         // 4096 x 4096 is 16777216 pixels, about twice the bound, over a 3072-byte buffer.
         cvSetData(&big, pixels_.data(), 4096);
         zebSetImage(h_, &big, 0);
       },
       0, 0},
      {"the bound in one row",
       [&] { zebSetImageAsArray(h_, ZEB_MAX_FRAME_PIXELS, 1, white.data(), nullptr); },
       ZEB_MAX_FRAME_PIXELS, 1},
      {"4096 x 2056", [&] { zebSetImageAsArray(h_, 4096, 2056, white.data(), nullptr); }, 4096,
       2056},
  };
  ErrorCapture errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setSoundFrame();
    // The integral buffer's address is kept so a refusal can be checked for not reallocating it.
    const int32_t* integral = m_->integral.data();
    errors.clear();
    c.call();
    if (c.width == 0) {
      ASSERT_TRUE(zebtest::reportedOnly(errors, {zeb::kStsBadSize, "CvAssociativeMemory::SetImage",
                                                 "Image is larger than a frame may be", 2255}));
      EXPECT_TRUE(m_->sourceSet);
      EXPECT_EQ(m_->imageWidth, kW);
      EXPECT_EQ(m_->imageHeight, kH);
      EXPECT_EQ(m_->integral.data(), integral);
    } else {
      EXPECT_TRUE(errors.reports.empty());
      ASSERT_EQ(m_->imageWidth, c.width);
      ASSERT_EQ(m_->imageHeight, c.height);
      // The last integral entry is the sum of every pixel, e.g. 255 * 4096 * 2056 = 2147450880,
      // still inside int32.
      EXPECT_EQ(m_->integral.back(), 255 * c.width * c.height);
    }
  }
}

// zebCreate refuses arguments whose keys or tables do not fit before it
// changes anything; the memory keeps its trees.
TEST_F(Bounds, CreationBeyondTheBoundsIsRefusedAndTheTreesStay) {
  // Each case first builds a 288 x 216 memory with three levels and one written value, so a
  // refused creation can be seen keeping its key size, bases and frame.
  struct Case {
    const char* name;
    int width, height, levels, trees;
    const char* message;  // nullptr: accepted
    int line;
  } cases[] = {
      {"INT_MAX sides", INT_MAX, INT_MAX, 0, 1, "Key image size out of range", 2235},
      {"width past the largest side", ZEB_MAX_KEY_IMAGE_SIDE + 1, 40, 1, 1,
       "Key image size out of range", 2235},
      {"height past the largest side", 40, ZEB_MAX_KEY_IMAGE_SIDE + 1, 1, 1,
       "Key image size out of range", 2235},
      {"2560 x 2560 (distances past 32 bits)", 2560, 2560, 0, 1,
       "Finest key too large: fewer key levels are needed", 2236},
      {"largest side with automatic levels", ZEB_MAX_KEY_IMAGE_SIDE, 40, 0, 1,
       "Finest key too large: fewer key levels are needed", 2236},
      {"1280 x 720 with automatic levels", 1280, 720, 0, 1,
       "Finest key too large: fewer key levels are needed", 2236},
      {"640 x 640 with every level", 640, 640, 7, 1,
       "Finest key too large: fewer key levels are needed", 2236},
      {"one tree past the bound", 40, 40, 0, ZEB_MAX_TREES + 1, "Too many trees", 2237},
      {"INT_MAX trees", 40, 40, 0, INT_MAX, "Too many trees", 2237},
      {"largest side with one level", ZEB_MAX_KEY_IMAGE_SIDE, 40, 1, 1, nullptr, 0},
      {"1280 x 720 with 5 levels", 1280, 720, 5, 1, nullptr, 0},
      {"1279 x 1279 with automatic levels", 1279, 1279, 0, 1, nullptr, 0},
      {"640 x 640 with automatic levels", 640, 640, 0, 1, nullptr, 0},
      {"the most trees", 40, 40, 0, ZEB_MAX_TREES, nullptr, 0},
      {"negative sides are raised to 40", INT_MIN, -1, 0, 1, nullptr, 0},
  };
  ErrorCapture errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zebCreate(h_, 288, 216, 3, 1, 1);
    setSoundFrame();
    zeb64S value = 5;
    zebWrite_64S(h_, 0, 0, kW, kH, &value, false);
    const int bases = zebGetTotalABases(h_);
    // The write must have added bases beyond one, or an unchanged count after a refusal would
    // prove nothing.
    ASSERT_GT(bases, 1);
    errors.clear();
    zebCreate(h_, c.width, c.height, c.levels, c.trees, 1);
    const ZebSize key = zebGetKeyImageSize(h_);
    if (c.message) {
      ASSERT_TRUE(zebtest::reportedOnly(
          errors, {zeb::kStsBadSize, "CvAssociativeMemory::Create", c.message, c.line}));
      EXPECT_EQ(key.width, 288);
      EXPECT_EQ(key.height, 216);
      // Refused arguments leave the earlier bases and the frame untouched.
      EXPECT_EQ(zebGetTotalABases(h_), bases);
      EXPECT_TRUE(m_->sourceSet);
    } else {
      EXPECT_TRUE(errors.reports.empty());
      // Accepted sides below 40 come back as 40, as the INT_MIN and -1 case shows; a fresh
      // creation then holds a single base and one descriptor per tree.
      EXPECT_EQ(key.width, std::max(c.width, 40));
      EXPECT_EQ(key.height, std::max(c.height, 40));
      EXPECT_EQ(zebGetTotalABases(h_), 1);
      EXPECT_LE(m_->geometry.finestKeyElements(), ZEB_MAX_KEY_ELEMENTS);
      EXPECT_EQ(m_->descs.size(), static_cast<size_t>(c.trees));
    }
  }
}

// Every geometry that creation accepts has keys whose distances fit 32 bits
// and scratch buffers bounded by the largest key; every one it refuses has
// a finest key past the bound.
TEST(CreationFit, AcceptedGeometriesKeepEveryKeyWithinTheBound) {
  // Sweeps sides, other sides and level counts from 0, the automatic choice, to 12; creationFit
  // must either name the finest key as too large or report Fits, and a fitting geometry is then
  // built and checked level by level.
  for (int side : {40, 79, 80, 160, 320, 639, 640, 1279, 1280, 2560, 5120, 16384})
    for (int other : {40, 100, 640, 1280, 16384})
      for (int levels = 0; levels <= 12; ++levels) {
        SCOPED_TRACE(testing::Message() << side << " x " << other << ", levels " << levels);
        zeb::Geometry g;
        g.deriveSizes(side, other, levels);
        const zeb::CreationFit fit = zeb::creationFit(side, other, levels, 1);
        if (fit == zeb::CreationFit::KeyElements) {
          EXPECT_GT(g.finestKeyElements(), ZEB_MAX_KEY_ELEMENTS);
          continue;
        }
        ASSERT_EQ(fit, zeb::CreationFit::Fits);
        g.build(side, other, levels);
        for (int level = 1; level <= g.levels; ++level)
          EXPECT_LE(int64_t{g.keyW(level)} * g.keyH(level), ZEB_MAX_KEY_ELEMENTS);
        // Scratch is measured in bytes of int16_t against four times the element bound plus 2048.
        EXPECT_LE(g.scratch.size() * sizeof(int16_t), 4 * ZEB_MAX_KEY_ELEMENTS + 2048u);
      }
}

// A packed image may name any key image size. One whose finest key is past
// the bound is refused, as zebCreate would refuse it, before the memory is
// built.
TEST_F(Bounds, PackedImagesOfKeysPastTheBoundAreRefused) {
  // A sound packed image from a 40 x 40 memory serves as the base whose header fields are then
  // overwritten.
  const unsigned short source = zebOpen(ZEB_KEY_64S);
  zebCreate(source, 40, 40, 0, 1, 1);
  std::vector<uint8_t> image(static_cast<size_t>(zebGetPackedDataSize(source)));
  zebWritePackedData(source, image.data());
  zebClose(source);
  // 2560 x 2560 with its automatic 8 levels: the root alone is a sound tree.
  zeb::packed::put32(image.data() + zeb::packed::kOffKeyWidth, 2560);
  zeb::packed::put32(image.data() + zeb::packed::kOffKeyHeight, 2560);
  image[zeb::packed::kOffLevels] = 8;
  ErrorCapture errors;
  // Checking and reading both refuse, with one report between the two calls, and h_, never
  // created, stays without bases.
  EXPECT_FALSE(zebCheckPackedData(h_, image.data(), image.size()));
  EXPECT_FALSE(zebReadPackedDataSized(h_, image.data(), image.size()));
  ASSERT_EQ(errors.reports.size(), 1u);
  EXPECT_EQ(errors.reports[0].message, "Packed data has an unusable key image size");
  EXPECT_EQ(zebGetTotalABases(h_), 0);
  // With the levels that fit, the same sizes are read.
  image[zeb::packed::kOffLevels] = 5;
  // Five levels fit, as they do for 1280 x 720 at creation, so the same header is read with one
  // base and the patched width of 2560.
  EXPECT_TRUE(zebReadPackedDataSized(h_, image.data(), image.size()));
  EXPECT_EQ(zebGetTotalABases(h_), 1);
  EXPECT_EQ(zebGetKeyImageSize(h_).width, 2560);
}

}  // namespace
