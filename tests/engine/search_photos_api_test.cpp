// Recognition of real pictures through the shared library, with the
// application's geometry and parameters: every trained photo is found again,
// with its own data value, after a small shift, a brightness change and JPEG
// noise; patches that were never trained are not. The false-accept figures
// are printed for BENCHMARKS.md.
#include <gtest/gtest.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "zeb062/AssociativeMemory.h"

namespace {

constexpr ZebRect kKeyRect{16, 12, 288, 216};

// Photos that each keep a path of their own. Two more are harder (see
// RecognitionRateOverAWiderSet): graf1.png, trained after these, is reached
// through clusters that lead the search to another of its own level-2 bases,
// whose leaf does not match; board.jpg is a regular pattern.
const char* const kTrained[] = {"baboon.jpg",    "fruits.jpg", "home.jpg",
                                "building.jpg",  "messi5.jpg", "starry_night.jpg",
                                "butterfly.jpg", "aero1.jpg",  "leuvenA.jpg"};
const char* const kHarder[] = {"graf1.png", "board.jpg"};
const char* const kNeverTrained[] = {"apple.jpg",
                                     "orange.jpg",
                                     "box_in_scene.png",
                                     "blox.jpg",
                                     "chicky_512.png",
                                     "HappyFish.jpg",
                                     "pic1.png",
                                     "sudoku.png",
                                     "smarties.png",
                                     "stuff.jpg",
                                     "squirrel_cls.jpg",
                                     "notes.png",
                                     "left01.jpg",
                                     "right05.jpg",
                                     "aloeL.jpg",
                                     "basketball1.png",
                                     "rubberwhale1.png",
                                     "ellipses.jpg",
                                     "licenseplate_motion.jpg",
                                     "Blender_Suzanne1.jpg"};

cv::Mat frameOf(const char* name) { return zebtest::sampleGray(name, cv::Size(320, 240)); }

cv::Mat shifted(const cv::Mat& m, int dx, int dy) {
  cv::Mat out;
  const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::warpAffine(m, out, move, m.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
  return out;
}
cv::Mat darker(const cv::Mat& m) {
  cv::Mat out;
  m.convertTo(out, -1, 0.8);
  return out;
}
cv::Mat jpeg(const cv::Mat& m, int quality = 70) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", m, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
}

class PhotoRecognition : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = zebOpen(ZEB_KEY_64S);
    ASSERT_LT(handle, ZEB_NO_HANDLE);
    zebCreate(handle, 288, 216, 3, 1, 1);
    zebSetParam(handle, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
    zebSetParam(handle, ZEB_PARAM_SCALE_STEP, 0.04);
    zebSetParam(handle, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 20.0);
    zebSetParam(handle, ZEB_PARAM_OPTIMIZATION_INTERVAL,
                1e12);  // no automatic pruning while training
  }
  void TearDown() override { zebClose(handle); }

  void show(const cv::Mat& frame) {
    frames.push_back(frame.isContinuous() ? frame : frame.clone());
    zebSetImageAsArray(handle, frames.back().cols, frames.back().rows, frames.back().ptr(),
                       nullptr);
  }
  void train(const cv::Mat& frame, zeb64S value) {
    show(frame);
    zebWrite_64S(handle, kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height, &value, true);
  }
  // The data value found for the key rectangle of the frame, or -1.
  zeb64S recognise(const cv::Mat& frame) {
    show(frame);
    int rect[4];
    zeb64S* data = nullptr;
    const bool found = zebRead_64S(handle, kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height,
                                   rect, &data, nullptr, nullptr, nullptr, false);
    return found && data ? *data : -1;
  }

  unsigned short handle = ZEB_NO_HANDLE;
  std::vector<cv::Mat> frames;  // kept alive for the whole test
};

TEST_F(PhotoRecognition, TrainedPhotosAreFoundAfterShiftBrightnessAndJpegNoise) {
  std::vector<cv::Mat> photos;
  for (const char* name : kTrained) photos.push_back(frameOf(name));
  for (size_t i = 0; i < photos.size(); ++i) train(photos[i], static_cast<zeb64S>(100 + i));

  struct Change {
    const char* what;
    cv::Mat (*apply)(const cv::Mat&);
  };
  const Change changes[] = {
      {"unchanged", [](const cv::Mat& m) { return m.clone(); }},
      {"brightness x0.8", darker},
      {"JPEG quality 70", [](const cv::Mat& m) { return jpeg(m); }},
      {"shift (2, 1), x0.8, JPEG", [](const cv::Mat& m) { return jpeg(darker(shifted(m, 2, 1))); }},
      {"shift (-1, -2), x0.8, JPEG",
       [](const cv::Mat& m) { return jpeg(darker(shifted(m, -1, -2))); }},
  };
  for (const Change& c : changes)
    for (size_t i = 0; i < photos.size(); ++i)
      EXPECT_EQ(recognise(c.apply(photos[i])), static_cast<zeb64S>(100 + i))
          << kTrained[i] << ", " << c.what;

  // Every shift of one and two pixels in the eight directions.
  for (int step : {1, 2})
    for (int dy = -step; dy <= step; dy += step)
      for (int dx = -step; dx <= step; dx += step)
        for (size_t i = 0; i < photos.size(); ++i)
          EXPECT_EQ(recognise(shifted(photos[i], dx, dy)), static_cast<zeb64S>(100 + i))
              << kTrained[i] << " shifted by (" << dx << ", " << dy << ")";
}

TEST_F(PhotoRecognition, PatchesNeverTrainedAreNotAccepted) {
  for (size_t i = 0; i < std::size(kTrained); ++i)
    train(frameOf(kTrained[i]), static_cast<zeb64S>(100 + i));
  const int bases = zebGetTotalABases(handle);

  std::mt19937 random(1234);
  auto crop = [&](const cv::Mat& full, double smallest, double largest) {
    const double scale =
        smallest + (largest - smallest) * static_cast<double>(random() % 1000) / 999.0;
    const int w = std::max(40, static_cast<int>(full.cols * scale));
    const int h = std::max(30, static_cast<int>(full.rows * scale));
    const int x = static_cast<int>(random() % (full.cols - w + 1));
    const int y = static_cast<int>(random() % (full.rows - h + 1));
    cv::Mat out;
    cv::resize(full(cv::Rect(x, y, w, h)), out, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    return out;
  };

  // Crops of photos the memory never saw, and zoomed-in crops of the trained
  // photos themselves (other patches of the same pictures).
  int otherAccepted = 0, otherTotal = 0, zoomAccepted = 0, zoomTotal = 0;
  for (const char* name : kNeverTrained) {
    const cv::Mat full = zebtest::sampleGray(name);
    for (int k = 0; k < 20; ++k, ++otherTotal)
      otherAccepted += recognise(crop(full, 0.4, 1.0)) >= 0;
  }
  for (const char* name : kTrained) {
    const cv::Mat full = zebtest::sampleGray(name);
    for (int k = 0; k < 20; ++k, ++zoomTotal) zoomAccepted += recognise(crop(full, 0.3, 0.6)) >= 0;
  }
  EXPECT_EQ(zebGetTotalABases(handle), bases) << "reads create nothing";
  std::printf(
      "[ figures  ] %zu photos trained (%d bases); false accepts: %d of %d crops of "
      "other photos, %d of %d zoomed crops of the trained photos\n",
      std::size(kTrained), bases, otherAccepted, otherTotal, zoomAccepted, zoomTotal);
  EXPECT_LE(otherAccepted * 50, otherTotal) << "more than 2 % false accepts";
  EXPECT_LE(zoomAccepted * 50, zoomTotal) << "more than 2 % false accepts";
}

// The wider set, trained in one memory with and without clusters: the share
// of (photo, change) pairs recognised with the photo's own value is printed;
// no pair may give another photo's value. Without clusters every search
// compares with every child and misses one shifted frame of 209; with clusters the search
// follows one cluster per cluster level and loses some photos trained
// earlier (aero1.jpg once board.jpg is trained, graf1.png at once).
TEST_F(PhotoRecognition, RecognitionRateOverAWiderSet) {
  std::vector<const char*> names(std::begin(kTrained), std::end(kTrained));
  names.insert(names.end(), std::begin(kHarder), std::end(kHarder));
  std::vector<cv::Mat> photos;
  photos.reserve(names.size());
  for (const char* name : names) photos.push_back(frameOf(name));

  for (int clusters : {0, 1}) {
    SCOPED_TRACE(clusters ? "clusters" : "plain lists");
    zebCreate(handle, 288, 216, 3, 1, clusters);
    zebSetParam(handle, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
    zebSetParam(handle, ZEB_PARAM_SCALE_STEP, 0.04);
    zebSetParam(handle, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 20.0);
    zebSetParam(handle, ZEB_PARAM_OPTIMIZATION_INTERVAL, 1e12);
    for (size_t i = 0; i < photos.size(); ++i) train(photos[i], static_cast<zeb64S>(100 + i));

    int own = 0, other = 0, total = 0;
    std::string missed;
    for (size_t i = 0; i < photos.size(); ++i) {
      std::vector<cv::Mat> changed = {photos[i], darker(photos[i]), jpeg(photos[i])};
      for (int step : {1, 2})
        for (int dy = -step; dy <= step; dy += step)
          for (int dx = -step; dx <= step; dx += step)
            if (dx || dy) changed.push_back(jpeg(darker(shifted(photos[i], dx, dy))));
      int mine = 0;
      for (const cv::Mat& m : changed) {
        const zeb64S v = recognise(m);
        mine += v == static_cast<zeb64S>(100 + i);
        other += v >= 0 && v != static_cast<zeb64S>(100 + i);
      }
      if (mine < static_cast<int>(changed.size()))
        missed += " " + std::string(names[i]) + " " + std::to_string(mine) + "/" +
                  std::to_string(changed.size());
      own += mine;
      total += static_cast<int>(changed.size());
    }
    std::printf(
        "[ figures  ] %s, %zu photos: %d of %d changed frames recognised, %d with "
        "another photo's value; short:%s\n",
        clusters ? "clusters" : "plain lists", photos.size(), own, total, other,
        missed.empty() ? " none" : missed.c_str());
    EXPECT_EQ(other, 0);
    EXPECT_GE(own * 100, total * (clusters ? 80 : 95));
  }
}

}  // namespace
