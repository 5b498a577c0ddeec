// Cost of one tracking call per frame with 1 and 10 followed objects, next
// to the whole-frame recognition scan of the same frame: a 640 x 480 frame
// of a photo with up to ten 80 x 80 patches of other photos pasted in, each
// trained with its own data value (key images 80 x 80, scale step 0.1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "zeb062/AssociativeMemory.h"

namespace {

cv::Mat photo(const std::string& name, cv::Size size) {
  cv::Mat img = cv::imread(std::string(ZEB_OPENCV_SAMPLES) + "/" + name, cv::IMREAD_GRAYSCALE);
  cv::Mat out;
  cv::resize(img, out, size, 0, 0, cv::INTER_AREA);
  return out;
}

struct Scene {
  unsigned short handle = ZEB_NO_HANDLE;
  cv::Mat frame;
};

// A memory that knows `objects` patches, and the frame that shows them all.
Scene makeScene(int objects) {
  static const char* const kPhotos[] = {
      "baboon.jpg", "butterfly.jpg",  "leuvenA.jpg", "ela_original.jpg",     "pic1.png",
      "messi5.jpg", "chicky_512.png", "blox.jpg",    "Blender_Suzanne1.jpg", "pca_test1.jpg"};
  Scene s;
  s.frame = photo("building.jpg", cv::Size(640, 480));
  s.handle = zebOpen(ZEB_KEY_64S);
  zebCreate(s.handle, 80, 80, 0, 1, 1);
  zebSetParam(s.handle, ZEB_PARAM_SCALE_STEP, 0.1);
  for (int i = 0; i < objects; ++i) {
    const cv::Mat source = photo(kPhotos[i % 10], cv::Size(320, 320));
    const cv::Rect cut(120, 40, 80, 80);
    zebSetImageAsArray(s.handle, source.cols, source.rows, source.ptr(), nullptr);
    const zeb64S value = i + 1;
    zebWrite_64S(s.handle, cut.x, cut.y, cut.width, cut.height, &value, true);
    source(cut).copyTo(s.frame(cv::Rect(20 + 125 * (i % 5), i < 5 ? 60 : 300, 80, 80)));
  }
  zebSetImageAsArray(s.handle, s.frame.cols, s.frame.rows, s.frame.ptr(), nullptr);
  return s;
}

// The releases on zebClose come with a NULL userParam.
void countEvents(int type, void*, RecognitionResult*, void* user) {
  if (user) static_cast<int64_t*>(user)[type & 7] += 1;
}

}  // namespace

static void BM_ObjectTracking(benchmark::State& state) {
  Scene s = makeScene(static_cast<int>(state.range(0)));
  int64_t events[8] = {};
  zebObjectTracking_64S(s.handle, countEvents, events, 0, 1.0, 1.0);  // starts the objects
  std::fill(std::begin(events), std::end(events), 0);
  for (auto _ : state) {
    zebSetImageAsArray(s.handle, s.frame.cols, s.frame.rows, s.frame.ptr(), nullptr);
    zebObjectTracking_64S(s.handle, countEvents, events, 0, 1.0, 1.0);
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["followed/frame"] = static_cast<double>(events[ZEB_EVENT_FOLLOWED]) / calls;
  state.counters["windows/frame"] =
      static_cast<double>(events[ZEB_EVENT_WINDOW_MISS] + events[ZEB_EVENT_WINDOW_HIT]) / calls;
  zebClose(s.handle);
}
BENCHMARK(BM_ObjectTracking)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

static void BM_ObjectTrackingArray(benchmark::State& state) {
  Scene s = makeScene(static_cast<int>(state.range(0)));
  int count = 0;
  zebObjectTracking_sq_64S(s.handle, &count, 0, 1.0, 1.0);
  for (auto _ : state) {
    zebSetImageAsArray(s.handle, s.frame.cols, s.frame.rows, s.frame.ptr(), nullptr);
    benchmark::DoNotOptimize(zebObjectTracking_sq_64S(s.handle, &count, 0, 1.0, 1.0));
  }
  zebClose(s.handle);
}
BENCHMARK(BM_ObjectTrackingArray)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The scan alone, for the share of the tracking call that is not the scan.
static void BM_ObjectRecognitionSameScene(benchmark::State& state) {
  Scene s = makeScene(static_cast<int>(state.range(0)));
  int64_t events[8] = {};
  for (auto _ : state) {
    zebSetImageAsArray(s.handle, s.frame.cols, s.frame.rows, s.frame.ptr(), nullptr);
    zebObjectRecognition_64S(s.handle, countEvents, events);
  }
  state.counters["objects/frame"] =
      static_cast<double>(events[ZEB_EVENT_OBJECT]) / static_cast<double>(state.iterations());
  zebClose(s.handle);
}
BENCHMARK(BM_ObjectRecognitionSameScene)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
