// zeb_track_objects: trains the objects inside rectangles of one frame of a
// video into an associative memory, follows them through the frames after
// it with the library's tracker, and writes their trajectories as CSV and,
// on request, an annotated video.
//
//   zeb_track_objects --rect 622,200,80,160 --auto-train --frames 40
//       --csv walker.csv --video walker.avi vtest.avi
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "zeb062/AssociativeMemory.h"

namespace {

// Similarity limits of training while tracking.
constexpr double kCandidateLimit = 0.9, kSmoothedLimit = 0.5;

// Filled by parse; the defaults hold when an option is not given.
struct Options {
  std::string video, csv, annotated;
  std::vector<cv::Rect> rects;
  int trainFrame = 0;
  // A negative count means no limit: main's loop tests tracked < frames only when frames is not
  // negative.
  int frames = -1;  // all
  double scaleStep = 0.04;
  bool autoTrain = false;
  // Zero area: main takes the smallest rectangle's width and height instead.
  cv::Size key;  // 0: the smallest rectangle's size
};

const char* kUsage =
    "usage: zeb_track_objects [options] --rect X,Y,W,H [--rect ...] VIDEO\n"
    "  -r, --rect X,Y,W,H       an object to follow, in pixels of the training frame;\n"
    "                           the n-th rectangle's object is number n\n"
    "  -f, --train-frame N      the frame the rectangles are taken from (default 0)\n"
    "  -n, --frames N           frames to track after it (default: to the end)\n"
    "  -k, --key WxH            key image size (default: the smallest rectangle's size,\n"
    "                           at least 40x40)\n"
    "  -s, --scale-step S       growth of the scan window per pass (default 0.04)\n"
    "  -a, --auto-train         train the objects while tracking them, where they are\n"
    "                           recognised weakly (mean similarity below 0.9 while\n"
    "                           the smoothed similarity is below 0.5)\n"
    "  -c, --csv FILE           trajectories as CSV (default: standard output)\n"
    "  -o, --video FILE         annotated video (AVI, Motion JPEG)\n"
    "  -h, --help\n";

// Accepts only a whole decimal string from 0 to 1000000000. "12x" fails because end stops at the
// x, and "" fails because end equals text. *out is written only on success, so the default
// survives a failure.
bool parseInt(const char* text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end || v < 0 || v > 1000000000) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parseRect(const char* text, cv::Rect* r) {
  int x, y, w, h;
  char tail;
  // The trailing %c catches leftovers: "1,2,3,4" converts 4 items, but "1,2,3,4," converts 5 and
  // is refused.
  if (std::sscanf(text, "%d,%d,%d,%d%c", &x, &y, &w, &h, &tail) != 4) return false;
  if (x < 0 || y < 0 || w <= 0 || h <= 0) return false;
  *r = cv::Rect(x, y, w, h);
  return true;
}

// Returns 0 to go on, or the exit status.
int parse(int argc, char** argv, Options& o) {
  static const option longOptions[] = {{"rect", required_argument, nullptr, 'r'},
                                       {"train-frame", required_argument, nullptr, 'f'},
                                       {"frames", required_argument, nullptr, 'n'},
                                       {"key", required_argument, nullptr, 'k'},
                                       {"scale-step", required_argument, nullptr, 's'},
                                       {"auto-train", no_argument, nullptr, 'a'},
                                       {"csv", required_argument, nullptr, 'c'},
                                       {"video", required_argument, nullptr, 'o'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  auto fail = [](const std::string& message) {
    std::cerr << "zeb_track_objects: " << message << "\n" << kUsage;
    return 1;
  };
  int c;
  while ((c = getopt_long(argc, argv, "r:f:n:k:s:ac:o:h", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'r': {
        cv::Rect r;
        if (!parseRect(optarg, &r)) return fail(std::string("bad rectangle: ") + optarg);
        o.rects.push_back(r);
        break;
      }
      case 'f':
        if (!parseInt(optarg, &o.trainFrame)) return fail(std::string("bad frame: ") + optarg);
        break;
      case 'n':
        if (!parseInt(optarg, &o.frames)) return fail(std::string("bad count: ") + optarg);
        break;
      case 'k': {
        int w, h;
        char tail;
        // The same tail check as parseRect: "64x48px" converts 3 items and fails.
        if (std::sscanf(optarg, "%dx%d%c", &w, &h, &tail) != 2 || w < 40 || h < 40 || w > 4096 ||
            h > 4096)
          return fail(std::string("bad key size (40x40 to 4096x4096): ") + optarg);
        o.key = cv::Size(w, h);
        break;
      }
      case 's': {
        char* end = nullptr;
        o.scaleStep = std::strtod(optarg, &end);
        // The negated range test also refuses NaN, for which both comparisons are false.
        if (end == optarg || *end || !(o.scaleStep >= 0.01 && o.scaleStep <= 1))
          return fail(std::string("bad scale step (0.01 to 1): ") + optarg);
        break;
      }
      case 'a':
        o.autoTrain = true;
        break;
      case 'c':
        o.csv = optarg;
        break;
      case 'o':
        o.annotated = optarg;
        break;
      case 'h':
        std::cout << kUsage;
        return -1;
      default:
        return fail("unknown option");
    }
  }
  // Exactly one positional argument, the video, must follow the options.
  if (optind != argc - 1) return fail("one video expected");
  if (o.rects.empty()) return fail("at least one --rect expected");
  if (o.rects.size() > 1000) return fail("at most 1000 rectangles");
  o.video = argv[optind];
  return 0;
}

// Objects are numbered from 1, so (object - 1) % 6 cycles the six colours: object 7 shares object
// 1's colour.
cv::Scalar colourOf(int64_t object) {
  static const cv::Scalar colours[] = {{0, 0, 255},   {0, 200, 0},   {255, 0, 0},
                                       {0, 200, 255}, {255, 0, 255}, {255, 255, 0}};
  return colours[static_cast<size_t>(object - 1) % 6];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // A negative status is --help, which exits with 0.
  if (int status = parse(argc, argv, o)) return status < 0 ? 0 : status;

  // A file that cannot be read is refused before the video back ends try
  // their own guesses at the name.
  cv::VideoCapture capture;
  if (!std::ifstream(o.video, std::ios::binary) || !capture.open(o.video)) {
    std::cerr << "zeb_track_objects: cannot open " << o.video << "\n";
    return 2;
  }
  cv::Mat frame, grey;
  // Reads trainFrame + 1 frames, so frame ends as the training frame: --train-frame 0 reads one
  // frame.
  for (int i = 0; i <= o.trainFrame; ++i)
    if (!capture.read(frame)) {
      std::cerr << "zeb_track_objects: " << o.video << " has no frame " << o.trainFrame << "\n";
      return 2;
    }
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  // The intersection with the whole frame differs from r exactly when r reaches outside the frame.
  for (const cv::Rect& r : o.rects)
    if ((r & whole) != r) {
      std::cerr << "zeb_track_objects: rectangle " << r << " leaves the " << frame.cols << "x"
                << frame.rows << " frame\n";
      return 1;
    }

  // Width and height are minimised separately, so they may come from different rectangles.
  // Rectangles 80x160 and 120x30 give 80x30, which the next step raises to 80x40.
  cv::Size key = o.key;
  if (key.area() == 0) {
    key = o.rects[0].size();
    for (const cv::Rect& r : o.rects)
      key = cv::Size(std::min(key.width, r.width), std::min(key.height, r.height));
  }
  key = cv::Size(std::max(key.width, 40), std::max(key.height, 40));

  unsigned short h = zebOpen(ZEB_KEY_64S);
  if (h == ZEB_NO_HANDLE) return 2;
  zebCreate(h, key.width, key.height, 0, 1, 1);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, o.scaleStep);
  // Training while tracking: objects need no history of uses to be trained.
  if (o.autoTrain) zebSetParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 0);
  // The memory is given grey pixels, so each frame is converted before it is set.
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  zebSetImageAsArray(h, grey.cols, grey.rows, grey.ptr(), nullptr);
  for (size_t i = 0; i < o.rects.size(); ++i) {
    // Object numbers start at 1, so the n-th rectangle's data value is n. The CSV object column
    // and colourOf rely on this.
    const zeb64S object = static_cast<zeb64S>(i + 1);
    const cv::Rect& r = o.rects[i];
    zebWrite_64S(h, r.x, r.y, r.width, r.height, &object, true);
  }

  std::ofstream csvFile;
  if (!o.csv.empty()) {
    csvFile.open(o.csv);
    if (!csvFile) {
      std::cerr << "zeb_track_objects: cannot write " << o.csv << "\n";
      zebClose(h);
      return 2;
    }
  }
  // Without --csv the records go to standard output.
  std::ostream& csv = o.csv.empty() ? std::cout : csvFile;
  csv << "frame,time_ms,object,x,y,width,height,centre_x,centre_y,similarity\n";

  cv::VideoWriter writer;
  if (!o.annotated.empty()) {
    const double fps = capture.get(cv::CAP_PROP_FPS);
    // Falls back to 25 fps when the capture reports no positive frame rate.
    writer.open(o.annotated, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps > 0 ? fps : 25,
                frame.size());
    if (!writer.isOpened()) {
      std::cerr << "zeb_track_objects: cannot write " << o.annotated << "\n";
      zebClose(h);
      return 2;
    }
  }

  // The tracker tells where each object is at the start of a call, before it
  // looks at the call's frame: the records of the call on frame n place the
  // objects in frame n - 1. So each frame is written once the next one has
  // been tracked, and the last frame is tracked twice.
  // The first call, on the training frame, finds the objects and starts them.
  int primed = 0;
  // The records of this starting call are not used; primed only receives their count.
  zebObjectTracking_sq_64S(h, &primed, o.autoTrain ? 1 : 0, kCandidateLimit, kSmoothedLimit);
  cv::Mat shown = frame.clone();
  int shownIndex = o.trainFrame;
  double shownMs = capture.get(cv::CAP_PROP_POS_MSEC);
  int tracked = 0;
  bool more = true;
  while (more) {
    // Short-circuited: once the frame limit is reached, no frame is read. Then fresh and more turn
    // false, but the tracker is still called once more in this pass.
    const bool fresh = (o.frames < 0 || tracked < o.frames) && capture.read(frame);
    more = fresh;
    if (fresh) {
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
      zebSetImageAsArray(h, grey.cols, grey.rows, grey.ptr(), nullptr);
    }
    int count = 0;
    const ZebResultRecord_64S* records =
        zebObjectTracking_sq_64S(h, &count, o.autoTrain ? 1 : 0, kCandidateLimit, kSmoothedLimit);
    // records may be null. Only ZEB_EVENT_FOLLOWED records are written or drawn.
    for (int i = 0; records && i < count; ++i) {
      const ZebResultRecord_64S& r = records[i];
      if (r.type != ZEB_EVENT_FOLLOWED) continue;
      // The centre is taken with a shift: x 622 and width 80 give 622 + 40 = 662.
      const int cx = r.x + (r.width >> 1), cy = r.y + (r.height >> 1);
      char line[256];
      // shownIndex and shownMs describe the frame in shown, the one before the frame just tracked.
      std::snprintf(line, sizeof line, "%d,%.0f,%lld,%d,%d,%d,%d,%d,%d,%.4f\n", shownIndex, shownMs,
                    static_cast<long long>(r.data), r.x, r.y, r.width, r.height, cx, cy,
                    r.similarity);
      csv << line;
      if (!writer.isOpened()) continue;
      const cv::Scalar colour = colourOf(r.data);
      cv::rectangle(shown, cv::Rect(r.x, r.y, r.width, r.height), colour, 2);
      cv::putText(shown, std::to_string(r.data), {r.x, std::max(12, r.y - 4)},
                  cv::FONT_HERSHEY_SIMPLEX, 0.6, colour, 2);
      const ZebTrajectory& t = r.trajectory;
      // Draws the segments joining the last t.count entries of the 100 points. A count of 3 gives
      // p = 98 and 99, joining 97 to 98 and 98 to 99. A count of 1 draws nothing.
      for (int p = 100 - t.count + 1; p < 100; ++p)
        cv::line(shown, {t.points[p - 1][0], t.points[p - 1][1]}, {t.points[p][0], t.points[p][1]},
                 colour, 1);
    }
    // shown is written after all its records are drawn, once for every pass, the last one
    // included.
    if (writer.isOpened()) writer.write(shown);
    if (fresh) {
      // The new frame becomes the next shown frame, with its time read just after it was read.
      shown = frame.clone();
      shownIndex += 1;
      shownMs = capture.get(cv::CAP_PROP_POS_MSEC);
      tracked += 1;
    }
  }
  zebClose(h);
  std::cerr << "zeb_track_objects: " << tracked << " frames tracked\n";
  // A CSV stream that failed while writing turns the exit status into 2.
  return csv ? 0 : 2;
}
