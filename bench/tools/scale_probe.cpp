// Loads an indexer data file into the engine of a given zeb062 library and
// measures what the scale measurement (tools/bench-scale.sh) reports of the
// engine alone: the load, the memory it takes, and the scan of a clip's
// frames against it. The library is opened by path, so one program measures
// the engines of two builds alike.
//
//   zeb_scale_probe LIBZEB062.so DATA_FILE CLIP
//
// The data file is read and checked as the indexer reads it (readDataFile:
// mapped, every checksum checked), and the engine is loaded as the indexer
// loads it: with the file's cluster image where the library can take one
// (zebReadPackedDataClustered), else by filing every base again
// (zebReadPackedData), as libraries before the cluster image do.
//
// Prints one line of "name value" pairs:
//   bases        associative bases after the load
//   clustered    1 when the cluster image was used
//   read_s       reading and checking the data file (wall time)
//   read_cpu_s   its CPU time
//   load_s       the engine made from its packed image (wall time)
//   load_cpu_s   its CPU time
//   rss_mb       resident memory after the load (MiB), the file's bytes freed
//   load_rss_mb  what the load added to the resident memory (MiB)
//   scan_ms      recognition per frame over the clip's frames (320x240 grey,
//                decoded before the timing), wall time
//   scan_cpu_ms  its CPU time per frame
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "ClusterSection.h"
#include "DataHeader.h"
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

// CPU seconds of this process so far.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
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
  decltype(&zebReadPackedDataClustered) readClustered = nullptr;  // not in older libraries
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
           get(setImage, "zebSetImageAsArray") && get(recognise, "zebObjectRecognition_64S") &&
           optional(readClustered, "zebReadPackedDataClustered");
  }
  // An export that older libraries lack: null then.
  template <class F>
  bool optional(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return true;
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
  const double c0 = cpuSeconds();
  double c1 = 0.0, c2 = 0.0;
  double after = 0.0;
  std::chrono::steady_clock::time_point t1, t2;
  bool clustered = false;
  {
    const avi2zeb::ParsedDataFile file = avi2zeb::readDataFile(argv[2]);
    if (file.status != avi2zeb::DataFileStatus::Ok || file.packed.empty()) {
      std::fprintf(stderr, "%s: %s\n", argv[2], avi2zeb::describe(file).c_str());
      return 2;
    }
    t1 = std::chrono::steady_clock::now();
    c1 = cpuSeconds();
    const avi2zeb::ClusterImageBytes clusters = avi2zeb::ClusterImageOf(file);
    bool read = false;
    if (zeb.readClustered) {
      read = zeb.readClustered(h, file.packed.data(), file.packed.size(), clusters.data,
                               clusters.size);
      clustered = clusters.data != nullptr;
    } else {
      zeb.readPacked(h, file.packed.data());
      read = zeb.bases(h) > 0;
    }
    t2 = std::chrono::steady_clock::now();
    c2 = cpuSeconds();
    if (!read) {
      std::fprintf(stderr, "%s: the engine refused its packed image\n", argv[2]);
      return 2;
    }
  }  // the file is unmapped here, as the indexer lets it go after the load
  after = residentMiB();

  long objects = 0;
  const auto s0 = std::chrono::steady_clock::now();
  const double sc0 = cpuSeconds();
  for (const cv::Mat& f : frames) {
    zeb.setImage(h, f.cols, f.rows, f.data, nullptr);
    zeb.recognise(h, countObjects, &objects);
  }
  const auto s1 = std::chrono::steady_clock::now();
  const double sc1 = cpuSeconds();
  const auto perFrame = 1000.0 / static_cast<double>(frames.size());

  std::printf(
      "bases %d clustered %d read_s %.3f read_cpu_s %.3f load_s %.3f load_cpu_s %.3f rss_mb %.1f "
      "load_rss_mb %.1f scan_ms %.3f scan_cpu_ms %.3f\n",
      zeb.bases(h), clustered ? 1 : 0, seconds(t0, t1), c1 - c0, seconds(t1, t2), c2 - c1, after,
      after - before, seconds(s0, s1) * perFrame, (sc1 - sc0) * perFrame);
  std::fprintf(stderr, "%zu frames, %ld objects reported\n", frames.size(), objects);
  return 0;
}
