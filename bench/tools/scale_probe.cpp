// Loads an indexer data file into the engine of a given zeb062 library and
// measures what the scale measurement (tools/bench-scale.sh) reports of the
// engine alone: the load, the memory it takes, and the scan of a clip's
// frames against it. The library is opened by path, so one program measures
// the engines of two builds alike.
//
//   zeb_scale_probe LIBZEB062.so DATA_FILE CLIP
//
// Prints one line of "name value" pairs:
//   bases        associative bases after the load
//   read_s       reading the data file into memory
//   load_s       rebuilding the engine from its packed image
//   rss_mb       resident memory after the load (MiB), the file's bytes freed
//   load_rss_mb  what the load added to the resident memory (MiB)
//   scan_ms      recognition per frame over the clip's frames (320x240 grey,
//                decoded before the timing)
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "zeb062/AssociativeMemory.h"

namespace {

// Resident memory of this process, MiB.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0.0;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Engine {
  void* lib = nullptr;
  decltype(&zebOpen) open = nullptr;
  decltype(&zebCreate) create = nullptr;
  decltype(&zebSetParam) setParam = nullptr;
  decltype(&zebReadPackedData) readPacked = nullptr;
  decltype(&zebGetTotalABases) bases = nullptr;
  decltype(&zebSetImageAsArray) setImage = nullptr;
  decltype(&zebObjectRecognition_64S) recognise = nullptr;

  template <class F>
  bool get(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (!f) std::fprintf(stderr, "%s: no %s\n", dlerror(), name);
    return f != nullptr;
  }
  bool load(const char* path) {
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "%s\n", dlerror());
      return false;
    }
    return get(open, "zebOpen") && get(create, "zebCreate") && get(setParam, "zebSetParam") &&
           get(readPacked, "zebReadPackedData") && get(bases, "zebGetTotalABases") &&
           get(setImage, "zebSetImageAsArray") && get(recognise, "zebObjectRecognition_64S");
  }
};

void countObjects(int event, void*, RecognitionResult*, void* user) {
  if (event == ZEB_EVENT_OBJECT) ++*static_cast<long*>(user);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LIBZEB062.so DATA_FILE CLIP\n", argv[0]);
    return 1;
  }
  Engine zeb;
  if (!zeb.load(argv[1])) return 2;

  // The clip's frames first, as the indexer sees them: 320x240 grey.
  std::vector<cv::Mat> frames;
  {
    cv::VideoCapture cap(argv[3], cv::CAP_FFMPEG);
    cv::Mat frame, sized, grey;
    while (cap.read(frame)) {
      cv::resize(frame, sized, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
      cv::cvtColor(sized, grey, cv::COLOR_BGR2GRAY);
      frames.push_back(grey.clone());
    }
  }
  if (frames.empty()) {
    std::fprintf(stderr, "%s: no frames\n", argv[3]);
    return 2;
  }

  // As the indexer opens its memory.
  const int h = zeb.open(ZEB_KEY_64S);
  zeb.create(h, 288, 216, 3, 1, 1);
  zeb.setParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
  zeb.setParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
  zeb.setParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 20.0);

  const double before = residentMiB();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<char> bytes;
  {
    std::ifstream in(argv[2], std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t kHeader = 68030;
  int32_t packed = 0;
  if (bytes.size() >= kHeader) std::memcpy(&packed, bytes.data() + 14, 4);
  if (packed <= 0 || bytes.size() - kHeader < static_cast<size_t>(packed)) {
    std::fprintf(stderr, "%s: not a data file\n", argv[2]);
    return 2;
  }
  const auto t1 = std::chrono::steady_clock::now();
  zeb.readPacked(h, bytes.data() + kHeader);
  const auto t2 = std::chrono::steady_clock::now();
  std::vector<char>().swap(bytes);
  const double after = residentMiB();

  long objects = 0;
  const auto s0 = std::chrono::steady_clock::now();
  for (const cv::Mat& f : frames) {
    zeb.setImage(h, f.cols, f.rows, f.data, nullptr);
    zeb.recognise(h, countObjects, &objects);
  }
  const auto s1 = std::chrono::steady_clock::now();

  std::printf("bases %d read_s %.3f load_s %.3f rss_mb %.1f load_rss_mb %.1f scan_ms %.3f\n",
              zeb.bases(h), seconds(t0, t1), seconds(t1, t2), after, after - before,
              seconds(s0, s1) * 1000.0 / static_cast<double>(frames.size()));
  std::fprintf(stderr, "%zu frames, %ld objects reported\n", frames.size(), objects);
  return 0;
}
