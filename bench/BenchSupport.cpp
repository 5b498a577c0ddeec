#include "BenchSupport.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>

#include "AssociativeMemory.h"

namespace zebbench {

std::vector<cv::Mat> clipFrames(const std::string& name, int stride) {
  cv::VideoCapture cap(std::string(ZEB_OPENCV_SAMPLES) + "/" + name);
  if (!cap.isOpened()) throw std::runtime_error("cannot open " + name);
  std::vector<cv::Mat> frames;
  cv::Mat frame, small, grey;
  for (int i = 0; cap.read(frame); ++i) {
    if (i % stride) continue;
    cv::resize(frame, small, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    frames.push_back(grey.clone());
  }
  return frames;
}

std::vector<cv::Mat> longVideo(int count) {
  static const char* clips[] = {"Megamind.avi", "Megamind_bugy.avi", "tree.avi", "vtest.avi"};
  std::vector<cv::Mat> base;
  for (const char* c : clips) {
    auto f = clipFrames(c);
    base.insert(base.end(), f.begin(), f.end());
  }
  std::vector<cv::Mat> out;
  out.reserve(count);
  for (int variant = 0; static_cast<int>(out.size()) < count; ++variant) {
    for (const cv::Mat& f : base) {
      if (static_cast<int>(out.size()) >= count) break;
      cv::Mat v;
      switch (variant % 4) {
        case 0: v = f.clone(); break;
        case 1: cv::flip(f, v, 1); break;
        case 2: f.convertTo(v, -1, 0.8, 20); break;
        default: {
          int d = 8 + (variant % 7);
          cv::resize(f(cv::Rect(d, d, 320 - 2 * d, 240 - 2 * d)), v, cv::Size(320, 240));
        }
      }
      if (variant >= 4) cv::GaussianBlur(v, v, cv::Size(3, 3), 0.3 + 0.1 * (variant / 4));
      out.push_back(v);
    }
  }
  return out;
}

unsigned short openIndexerMemory() {
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  zebSetParam(h, 4, 20200.0);
  zebSetParam(h, 9, 0.04);
  zebSetParam(h, 5, 20.0);
  return h;
}

void indexFrames(unsigned short h, const std::vector<cv::Mat>& frames, int filmIndex) {
  const ZebRect key{16, 12, 288, 216};
  int index = 0;
  for (const cv::Mat& f : frames) {
    zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
    int64_t data = (static_cast<int64_t>(index++ * 40) << 32) | static_cast<uint32_t>(filmIndex);
    bool write = zebGetTotalABases(h) <= 1;
    if (!write) {
      double e = zebEstimateOpportunityForTraining(h, key);
      if (!(e > 0.1)) {
        write = true;
      } else {
        int rect[4];
        write = !zebRead_64S(h, key.x, key.y, key.width, key.height, rect, nullptr, nullptr,
                             nullptr, nullptr, false);
      }
    }
    if (write) zebWrite_64S(h, key.x, key.y, key.width, key.height, &data, true);
  }
}

}  // namespace zebbench
