// The flat-frame measure (FrameContrast) on real frames: every frame of the
// sample clips, fades of photos to black, and black frames with the noise of
// a camera or a low-quality encoding, each as the indexer sees it (320 x 240
// grey, key area). With the engine's training estimate beside it, and
// whether the engine, holding the full-contrast photos, still finds each
// fade level.
//
//   zeb_flat_measure
#include <algorithm>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "FlatFrame.h"
#include "IndexerCore.h"
#include "zeb062/AssociativeMemory.h"

using namespace avi2zeb;

namespace {

// The sample folder; each clip and photo name below is appended to it.
const std::string kSamples = "/usr/share/doc/opencv-doc/examples/data/";
// The key area as an OpenCV rectangle, built from kKeyRect's fields, so that FrameContrast
// measures the same area the engine writes and estimates with kKeyRect.
const cv::Rect kKey(kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height);

// Frames are scaled to the display size before the grey conversion, so that FrameContrast and the
// engine both see the 320 x 240 grey picture.
cv::Mat grey320(const cv::Mat& bgr) {
  cv::Mat small, grey;
  cv::resize(bgr, small, cv::Size(kDisplayWidth, kDisplayHeight), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// Nearest-rank percentile with no interpolation: the sorted index is p * (n - 1), truncated. For
// 200 values and p = 0.05, 0.05 * 199 = 9.95 gives index 9. p = 0 gives the minimum and p = 1 the
// maximum. The vector is taken by value, so sorting leaves the caller's copy in its order. An
// empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

// Encodes to JPEG and decodes again, so the picture carries the encoder's artefacts;
// IMREAD_UNCHANGED keeps a one-channel grey picture one-channel.
cv::Mat jpeg(const cv::Mat& img, int quality) {
  std::vector<uint8_t> bytes;
  cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

}  // namespace

int main() {
  std::printf(
      "Clip frames: FrameContrast percentiles (min / 1 %% / 5 %% / median), frames below %.1f\n",
      kFlatContrast);
  for (const char* clip : {"Megamind.avi", "Megamind_bugy.avi", "vtest.avi", "tree.avi"}) {
    cv::VideoCapture cap(kSamples + clip);
    cv::Mat frame;
    std::vector<double> values;
    while (cap.read(frame)) values.push_back(FrameContrast(grey320(frame), kKey));
    // Counts the frames that IsFlatContrast judges flat.
    const auto below = std::count_if(values.begin(), values.end(), IsFlatContrast);
    std::printf("  %-18s %4zu frames: %6.2f / %6.2f / %6.2f / %6.2f, %ld below\n", clip,
                values.size(), percentile(values, 0), percentile(values, 0.01),
                percentile(values, 0.05), percentile(values, 0.5), static_cast<long>(below));
  }

  const std::vector<std::string> photos = {"baboon.jpg", "fruits.jpg", "home.jpg",  "building.jpg",
                                           "aero1.jpg",  "board.jpg",  "stuff.jpg", "messi5.jpg"};
  // The engine is opened and created once; it is used by the fade scan and then by the noise
  // frames, and closed at the end.
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, kKeyWidth, kKeyHeight, 3, 1, 1);
  zebSetParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
  std::vector<cv::Mat> greys;
  for (size_t i = 0; i < photos.size(); ++i) {
    const cv::Mat img = cv::imread(kSamples + photos[i], cv::IMREAD_COLOR);
    greys.push_back(grey320(img));
    // Each photo is set as the engine's image, and its key area is written with a value that holds
    // the photo's index as film. A later scan's best match can then be traced back to its photo.
    // The grey pictures are kept so they can be faded below.
    zebSetImageAsArray(h, kDisplayWidth, kDisplayHeight, greys.back().data, nullptr);
    const MatchData data{static_cast<int32_t>(i), 0};
    const zeb64S value = data.toValue();
    zebWrite_64S(h, kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height, &value, true);
  }
  std::printf(
      "\nFades of %zu photos (JPEG q75 after the fade): FrameContrast min / median / max,"
      " engine estimate median, photos found by the engine's scan (right / wrong)\n",
      photos.size());
  for (double level : {0.30, 0.20, 0.15, 0.10, 0.07, 0.05, 0.03, 0.02}) {
    std::vector<double> contrast, estimate;
    int right = 0, wrong = 0;
    for (size_t i = 0; i < greys.size(); ++i) {
      cv::Mat faded;
      // Scales every pixel by level; at 0.10 a pixel of 200 becomes 20. The fade comes before the
      // JPEG pass.
      greys[i].convertTo(faded, -1, level);
      faded = jpeg(faded, 75);
      contrast.push_back(FrameContrast(faded, kKey));
      zebSetImageAsArray(h, kDisplayWidth, kDisplayHeight, faded.data, nullptr);
      estimate.push_back(zebEstimateOpportunityForTraining(h, kKeyRect));
      int count = 0;
      ZebResultRecord_64S* results = zebObjectRecognition_sq_64S(h, &count);
      // Keeps the object event with the highest similarity. If no event is above 0, film stays -1,
      // and the photo counts as neither right nor wrong.
      double best = 0.0;
      int film = -1;
      for (int k = 0; results && k < count; ++k)
        if (results[k].type == ZEB_EVENT_OBJECT && results[k].similarity > best) {
          best = results[k].similarity;
          film = MatchData::fromValue(results[k].data).film;
        }
      if (film == static_cast<int>(i))
        ++right;
      else if (film >= 0)
        ++wrong;
    }
    std::printf("  level %.2f: %6.2f / %6.2f / %6.2f, estimate %.4f, found %d / %d\n", level,
                percentile(contrast, 0), percentile(contrast, 0.5), percentile(contrast, 1),
                percentile(estimate, 0.5), right, wrong);
  }

  std::printf("\nBlack and grey frames with noise (FrameContrast, engine estimate)\n");
  for (int grey : {0, 16, 128}) {
    for (double sigma : {0.0, 4.0, 8.0, 16.0}) {
      // The noise is added in signed 16 bits, so negative noise on grey 0 does not wrap; the
      // conversion back to 8 bits saturates to 0..255. With sigma 0 the frame stays uniform before
      // the JPEG pass.
      cv::Mat f(kDisplayHeight, kDisplayWidth, CV_8UC1, cv::Scalar(grey));
      cv::Mat noise(f.size(), CV_16SC1);
      cv::randn(noise, 0, sigma);
      cv::Mat wide;
      f.convertTo(wide, CV_16SC1);
      wide += noise;
      wide.convertTo(f, CV_8UC1);
      f = jpeg(f, 30);
      zebSetImageAsArray(h, kDisplayWidth, kDisplayHeight, f.data, nullptr);
      std::printf("  grey %3d, noise sigma %4.1f: %6.2f, %.4f\n", grey, sigma,
                  FrameContrast(f, kKey), zebEstimateOpportunityForTraining(h, kKeyRect));
    }
  }
  // Closes the handle after its last use by the estimates.
  zebClose(h);
  return 0;
}
