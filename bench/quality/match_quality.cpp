// Quality of the indexer's matches on copies of the opencv-doc clips.
//
// Builds an index of Megamind.avi, vtest.avi, tree.avi and a slide film with
// a black leader and fades, then makes, with OpenCV alone, videos whose every
// frame has a known truth (which film and which of its frames, or none):
// re-stamped, cropped, zoomed, letterboxed, pillarboxed off centre,
// picture-in-picture on plain and busy backgrounds, burnt-in boxes with noise
// and gamma, low quality, a wide band cut from the picture and letterboxed,
// heavy crops, played faster or slower, filmed off a screen, 12 frames a
// second at 176 x 128 in strongly compressed H.264, mirrored, excerpts mixed
// with unrelated footage, and negatives with black leaders, fades and gaps. A second collection
// holds a fixed camera's first 40 seconds (vtest) and a slideshow of chessboard photos; the same
// camera's later minutes, a still of it held for five seconds and a slideshow of other photos of
// the same chessboard are searched against it, and none of them may match. Each case is searched
// with the indexer's core, and per case it prints:
//   precision  matched frames that name the right film / matched frames
//   recall     frames of a film (not flat) matched to it / such frames
//   in 1 frame matched frames whose film position is the true film frame or
//              one of its neighbours / right-film matches
//   median err median |film position - true position| of right-film matches
//   flat hits  frames whose picture is flat that were reported as a match
//   matched    frames reported as a match (of any film)
//   possible   frames of ranges below the confidence threshold (possible
//              matches: counted as unmatched in every figure above)
//   lowest confidence  the lowest confidence of the case's ranges
//
//   zeb_match_quality [--fast-decode] [SCRATCH_FOLDER] [CASE_NAME_PART]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <utility>
#include <vector>

#include "IndexerCore.h"
#include "MatchQuality.h"
#include "VideoEncoder.h"

using namespace avi2zeb;

namespace {

const std::string kSamples = "/usr/share/doc/opencv-doc/examples/data/";

// A frame is flat for the truth when its grey picture (320 x 240) varies by
// less than this standard deviation: black, near-black, blank cards.
constexpr double kTruthFlatStd = 6.0;

bool isFlatPicture(const cv::Mat& bgr) {
  cv::Mat small, grey;
  cv::resize(bgr, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  cv::Scalar mean, stddev;
  cv::meanStdDev(grey, mean, stddev);
  return stddev[0] < kTruthFlatStd;
}

// A stored film: its file, and the presentation time of each decoded frame.
struct Film {
  std::string path;
  std::vector<double> ptsMs;
  std::vector<bool> flat;
};

Film probeFilm(const std::string& path) {
  Film film;
  film.path = path;
  cv::VideoCapture cap(path);
  cv::Mat frame;
  while (cap.grab()) {
    const double ms = cap.get(cv::CAP_PROP_POS_MSEC);
    if (!cap.retrieve(frame) || frame.empty()) break;
    film.ptsMs.push_back(ms);
    film.flat.push_back(isFlatPicture(frame));
  }
  // OpenCV counts from the stream's start; the indexer, as players do, from
  // the first frame (an AVI with B-frames stamps it one frame in).
  if (!film.ptsMs.empty()) {
    const double origin = film.ptsMs.front();
    for (double& ms : film.ptsMs) ms -= origin;
  }
  return film;
}

// Decodes a film's frames in order, on demand.
class FilmReader {
 public:
  explicit FilmReader(const std::string& path) : cap_(path) {}
  // Frame `index`; frames are asked for in rising order.
  cv::Mat at(int index) {
    while (next_ <= index) {
      if (!cap_.read(current_)) return {};
      ++next_;
    }
    return current_.clone();
  }

 private:
  cv::VideoCapture cap_;
  cv::Mat current_;
  int next_ = 0;
};

struct Truth {
  int film = -1;  // 0-based film of the index, -1: no film
  int frame = -1;
  bool flat = false;
};

struct Case {
  std::string name;
  double fps = 25.0;
  cv::Size size;
  std::vector<cv::Mat> frames;
  std::vector<Truth> truth;
  // Above 0: written as H.264 at this constant rate factor (MP4), else as
  // Motion JPEG (AVI).
  int h264Crf = 0;
  void add(const cv::Mat& f, Truth t) {
    frames.push_back(f);
    truth.push_back(t);
  }
};

// ------------------------------------------------------------ pictures ---

cv::Mat photo(const std::string& name, cv::Size size) {
  cv::Mat img = cv::imread(kSamples + name, cv::IMREAD_COLOR);
  if (img.empty()) {
    std::fprintf(stderr, "cannot read %s\n", name.c_str());
    std::exit(2);
  }
  cv::resize(img, img, size, 0, 0, cv::INTER_AREA);
  return img;
}

// A slow pan over a photo: frame k of n.
cv::Mat pan(const cv::Mat& big, cv::Size size, int k, int n) {
  const int maxX = big.cols - size.width, maxY = big.rows - size.height;
  const int x = n > 1 ? maxX * k / (n - 1) : 0;
  const int y = n > 1 ? maxY * k / (n - 1) / 2 : 0;
  return big(cv::Rect(x, y, size.width, size.height)).clone();
}

cv::Mat scaled(const cv::Mat& img, double factor) {
  cv::Mat out;
  img.convertTo(out, -1, factor);
  return out;
}

// Slides with a black leader, fades in and out, and black gaps between
// them: one second of black, then per photo a 12-frame fade in, 40 frames
// of a slow pan, a 12-frame fade out and 10 black frames.
void appendSlides(Case& c, const std::vector<std::string>& photos, cv::Size size, int film,
                  std::vector<cv::Mat>* plain = nullptr) {
  const cv::Mat black(size, CV_8UC3, cv::Scalar(0, 0, 0));
  int frame = 0;
  auto put = [&](const cv::Mat& f) {
    c.add(f, Truth{film, film >= 0 ? frame : -1, isFlatPicture(f)});
    if (plain) plain->push_back(f);
    ++frame;
  };
  for (int i = 0; i < 25; ++i) put(black);
  for (const std::string& name : photos) {
    const cv::Mat big = photo(name, cv::Size(size.width * 5 / 4, size.height * 5 / 4));
    for (int k = 0; k < 12; ++k) put(scaled(pan(big, size, 0, 64), (k + 1) / 13.0));
    for (int k = 0; k < 40; ++k) put(pan(big, size, 12 + k, 64));
    for (int k = 0; k < 12; ++k) put(scaled(pan(big, size, 52 + k, 64), (12 - k) / 13.0));
    for (int k = 0; k < 10; ++k) put(black);
  }
}

// ------------------------------------------------------------- copies ---

using Transform = std::function<cv::Mat(const cv::Mat& film, int sourceFrame)>;

// Film frames [first, last] of film `id`, transformed.
void appendExcerpt(Case& c, const std::vector<Film>& films, int id, int first, int last,
                   const Transform& transform) {
  FilmReader reader(films[id].path);
  for (int i = first; i <= last && i < static_cast<int>(films[id].ptsMs.size()); ++i) {
    const cv::Mat f = reader.at(i);
    if (f.empty()) break;
    c.add(transform(f, static_cast<int>(c.frames.size())), Truth{id, i, films[id].flat[i]});
  }
}

// Frames indexOf(0), indexOf(1), ... of film `id`, until indexOf gives -1
// or the film has no such frame; a frame shown twice in a row is read once.
void appendFrames(Case& c, const std::vector<Film>& films, int id,
                  const std::function<int(int)>& indexOf, const Transform& transform) {
  FilmReader reader(films[id].path);
  cv::Mat shown;
  int shownIndex = -1;
  for (int k = 0;; ++k) {
    const int index = indexOf(k);
    if (index < 0) break;
    if (index != shownIndex) {
      shown = reader.at(index);
      shownIndex = index;
    }
    if (shown.empty()) break;
    c.add(transform(shown, static_cast<int>(c.frames.size())),
          Truth{id, index, films[id].flat[index]});
  }
}

// Film time [fromMs, toMs) of film `id` at the case's own frame rate, as an
// editor re-encoding it would: each source frame shows the film frame on
// screen at that moment (frames repeat when the film's rate is lower, or
// its frames are irregular).
void appendTimed(Case& c, const std::vector<Film>& films, int id, double fromMs, double toMs,
                 const Transform& transform) {
  const std::vector<double>& pts = films[id].ptsMs;
  appendFrames(
      c, films, id,
      [&](int k) {
        const double t = fromMs + k * 1000.0 / c.fps;
        if (t >= toMs) return -1;
        const auto index = std::upper_bound(pts.begin(), pts.end(), t) - pts.begin() - 1;
        return std::max(static_cast<int>(index), 0);
      },
      transform);
}

// `count` frames of film `id` played at `speed` times its rate from frame
// `first` on, at the case's frame rate (frames dropped or shown twice).
void appendSpeed(Case& c, const std::vector<Film>& films, int id, int first, int count,
                 double speed, const Transform& transform) {
  const int last = static_cast<int>(films[id].ptsMs.size()) - 1;
  appendFrames(
      c, films, id,
      [&](int k) {
        const int index = first + static_cast<int>(std::floor(k * speed));
        return k < count && index <= last ? index : -1;
      },
      transform);
}

Transform resizeTo(cv::Size size) {
  return [size](const cv::Mat& f, int) {
    cv::Mat out;
    cv::resize(f, out, size, 0, 0, cv::INTER_AREA);
    return out;
  };
}

// `inner`'s picture mirrored left to right.
Transform mirrored(Transform inner) {
  return [inner = std::move(inner)](const cv::Mat& f, int k) {
    cv::Mat out;
    cv::flip(inner(f, k), out, 1);
    return out;
  };
}

// Crops the given fractions off each side, then scales back to `size`.
Transform crop(double left, double top, double right, double bottom, cv::Size size) {
  return [=](const cv::Mat& f, int) {
    const int x0 = static_cast<int>(f.cols * left), y0 = static_cast<int>(f.rows * top);
    const int x1 = f.cols - static_cast<int>(f.cols * right);
    const int y1 = f.rows - static_cast<int>(f.rows * bottom);
    cv::Mat out;
    cv::resize(f(cv::Rect(x0, y0, x1 - x0, y1 - y0)), out, size, 0, 0, cv::INTER_AREA);
    return out;
  };
}

Transform zoom(double factor, cv::Size size) {
  const double side = (1.0 - 1.0 / factor) / 2.0;
  return crop(side, side, side, side, size);
}

// The picture scaled into `inner` of a canvas of `size`, the canvas made by
// `background` (source frame index -> picture of `size`).
Transform inset(cv::Size size, cv::Rect inner, const std::function<cv::Mat(int)>& background) {
  return [=](const cv::Mat& f, int k) {
    cv::Mat canvas = background(k);
    cv::Mat picture;
    cv::resize(f, picture, inner.size(), 0, 0, cv::INTER_AREA);
    picture.copyTo(canvas(inner));
    return canvas;
  };
}

std::function<cv::Mat(int)> plainBackground(cv::Size size, const cv::Scalar& colour) {
  return [=](int) { return cv::Mat(size, CV_8UC3, colour); };
}

// The middle `share` of the picture's rows (a wide band cut from it, as a
// 2.35:1 release of a 4:3 film shows), scaled to the width of `size` and
// centred on a plain canvas of `colour`.
Transform band(double share, cv::Size size, const cv::Scalar& colour) {
  return [=](const cv::Mat& f, int) {
    const int rows = static_cast<int>(std::lround(f.rows * share));
    const cv::Mat middle = f(cv::Rect(0, (f.rows - rows) / 2, f.cols, rows));
    const int height = static_cast<int>(std::lround(size.width * double(rows) / f.cols));
    cv::Mat canvas(size, CV_8UC3, colour), picture;
    cv::resize(middle, picture, cv::Size(size.width, height), 0, 0, cv::INTER_AREA);
    picture.copyTo(canvas(cv::Rect(0, (size.height - height) / 2, size.width, height)));
    return canvas;
  };
}

// A screen filmed with a camera: the picture seen at an angle (a
// perspective that leaves a dark room around the screen), out of focus,
// with its contrast lowered and the camera's noise; the camera shakes a
// little.
Transform screenFilmed(cv::Size size) {
  return [=](const cv::Mat& f, int k) {
    cv::Mat picture;
    cv::resize(f, picture, size, 0, 0, cv::INTER_AREA);
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    const float shakeX = 3.0f * static_cast<float>(std::sin(k * 0.21));
    const float shakeY = 2.0f * static_cast<float>(std::cos(k * 0.17));
    const cv::Point2f from[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const cv::Point2f to[4] = {{0.07f * w + shakeX, 0.10f * h + shakeY},
                               {0.95f * w + shakeX, 0.03f * h + shakeY},
                               {0.97f * w + shakeX, 0.97f * h + shakeY},
                               {0.04f * w + shakeX, 0.88f * h + shakeY}};
    cv::Mat out;
    cv::warpPerspective(picture, out, cv::getPerspectiveTransform(from, to), size, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(28, 26, 24));
    cv::GaussianBlur(out, out, cv::Size(0, 0), 1.6);
    out.convertTo(out, -1, 0.6, 45);
    cv::Mat noise(out.size(), CV_16SC3), wide;
    cv::randn(noise, 0, 7);
    out.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(out, CV_8UC3);
    return out;
  };
}

std::function<cv::Mat(int)> busyBackground(cv::Size size, const std::string& name) {
  const cv::Mat big = photo(name, cv::Size(size.width * 3 / 2, size.height * 3 / 2));
  return [=](int k) { return pan(big, size, k % 400, 400); };
}

// Burnt-in boxes (a logo and a subtitle band), noise and a gamma change.
Transform overlaid(cv::Size size) {
  cv::Mat lut(1, 256, CV_8U);
  for (int i = 0; i < 256; ++i)
    lut.at<uint8_t>(i) = cv::saturate_cast<uint8_t>(255.0 * std::pow(i / 255.0, 0.7));
  return [=](const cv::Mat& f, int k) {
    cv::Mat out;
    cv::resize(f, out, size, 0, 0, cv::INTER_AREA);
    cv::LUT(out, lut, out);
    cv::Mat noise(out.size(), CV_16SC3);
    cv::randn(noise, 0, 8);
    cv::Mat wide;
    out.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(out, CV_8UC3);
    const int w = size.width, h = size.height;
    cv::rectangle(out, cv::Rect(w - w / 5 - 10, 10, w / 5, h / 10), cv::Scalar(255, 255, 255),
                  cv::FILLED);
    cv::putText(out, "LOGO", cv::Point(w - w / 5, 10 + h / 14), cv::FONT_HERSHEY_SIMPLEX, h / 600.0,
                cv::Scalar(0, 0, 200), 2);
    cv::rectangle(out, cv::Rect(w / 8, h - h / 8, w * 3 / 4, h / 12), cv::Scalar(0, 0, 0),
                  cv::FILLED);
    cv::putText(out, "subtitle line " + std::to_string(k / 40), cv::Point(w / 8 + 10, h - h / 16),
                cv::FONT_HERSHEY_SIMPLEX, h / 500.0, cv::Scalar(255, 255, 255), 2);
    return out;
  };
}

// JPEG at a low quality after a reduction to half size.
Transform lowQuality(cv::Size size, int quality) {
  return [=](const cv::Mat& f, int) {
    cv::Mat half, out;
    cv::resize(f, half, cv::Size(size.width / 2, size.height / 2), 0, 0, cv::INTER_AREA);
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", half, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    cv::resize(cv::imdecode(bytes, cv::IMREAD_COLOR), out, size, 0, 0, cv::INTER_LINEAR);
    return out;
  };
}

void appendUnrelated(Case& c, const std::string& name, int frames) {
  const cv::Mat big = photo(name, cv::Size(c.size.width * 3 / 2, c.size.height * 3 / 2));
  for (int k = 0; k < frames; ++k) c.add(pan(big, c.size, k, frames), Truth{-1, -1, false});
}

void appendBlack(Case& c, int frames) {
  const cv::Mat black(c.size, CV_8UC3, cv::Scalar(0, 0, 0));
  for (int k = 0; k < frames; ++k) c.add(black, Truth{-1, -1, true});
}

// Film ids in the index, in the order they are added.
enum FilmId { kMegamind = 0, kVtest = 1, kTree = 2, kSlides = 3 };

std::vector<Case> makeCases(const std::vector<Film>& films) {
  std::vector<Case> cases;
  const cv::Size vga(640, 480);
  auto make = [&](const std::string& name, double fps, cv::Size size) -> Case& {
    cases.push_back(Case{name, fps, size, {}, {}});
    return cases.back();
  };
  const auto meg = static_cast<int>(films[kMegamind].ptsMs.size()) - 1;

  make("re-stamped 30 fps (Megamind 23.976)", 30.0, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg, resizeTo(vga));
  make("re-stamped 15 fps (vtest 10)", 15.0, vga);
  appendExcerpt(cases.back(), films, kVtest, 300, 599, resizeTo(vga));
  make("cropped 6/3/10/8 % (Megamind)", 23.976, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg, crop(0.06, 0.03, 0.10, 0.08, vga));
  make("zoomed 12 % (vtest)", 10.0, vga);
  appendExcerpt(cases.back(), films, kVtest, 100, 399, zoom(1.12, vga));
  make("zoomed 20 % (Megamind)", 23.976, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg, zoom(1.20, vga));
  make("letterboxed (Megamind)", 23.976, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg,
                inset(vga, cv::Rect(0, 72, 640, 336), plainBackground(vga, cv::Scalar(0, 0, 0))));
  make("pillarboxed off centre (vtest)", 10.0, cv::Size(640, 360));
  appendExcerpt(cases.back(), films, kVtest, 200, 499,
                inset(cv::Size(640, 360), cv::Rect(230, 0, 360, 360 * 576 / 768 + 90),
                      plainBackground(cv::Size(640, 360), cv::Scalar(0, 0, 0))));
  make("pillarboxed off centre (Megamind)", 23.976, cv::Size(640, 360));
  appendExcerpt(cases.back(), films, kMegamind, 0, meg,
                inset(cv::Size(640, 360), cv::Rect(60, 0, 491, 360),
                      plainBackground(cv::Size(640, 360), cv::Scalar(0, 0, 0))));
  make("picture-in-picture 70 %, plain (Megamind)", 23.976, vga);
  appendExcerpt(
      cases.back(), films, kMegamind, 0, meg,
      inset(vga, cv::Rect(40, 100, 448, 336), plainBackground(vga, cv::Scalar(90, 40, 20))));
  make("picture-in-picture 50 %, plain (vtest)", 10.0, vga);
  appendExcerpt(
      cases.back(), films, kVtest, 0, 299,
      inset(vga, cv::Rect(280, 40, 320, 240), plainBackground(vga, cv::Scalar(200, 200, 200))));
  make("picture-in-picture 80 %, busy (Megamind)", 23.976, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg,
                inset(vga, cv::Rect(64, 48, 512, 384), busyBackground(vga, "starry_night.jpg")));
  make("picture-in-picture 60 %, busy (vtest)", 10.0, vga);
  appendExcerpt(cases.back(), films, kVtest, 400, 699,
                inset(vga, cv::Rect(40, 150, 384, 288), busyBackground(vga, "building.jpg")));
  make("boxes, noise, gamma 0.7 (Megamind)", 23.976, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg, overlaid(vga));
  make("low quality, JPEG 12 at half size (vtest)", 10.0, vga);
  appendExcerpt(cases.back(), films, kVtest, 500, 794, lowQuality(vga, 12));
  make("2.35:1 band letterboxed on grey (Megamind)", 23.976, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg, band(0.57, vga, cv::Scalar(96, 96, 96)));
  make("2.35:1 band letterboxed on grey (vtest)", 10.0, vga);
  appendExcerpt(cases.back(), films, kVtest, 300, 599, band(0.57, vga, cv::Scalar(96, 96, 96)));
  make("cropped 22 % per side (Megamind)", 23.976, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg, crop(0.22, 0.22, 0.22, 0.22, vga));
  make("cropped 22 % per side (vtest)", 10.0, vga);
  appendExcerpt(cases.back(), films, kVtest, 500, 794, crop(0.22, 0.22, 0.22, 0.22, vga));
  make("speed 0.5 (Megamind)", 23.976, vga);
  appendSpeed(cases.back(), films, kMegamind, 10, 300, 0.5, resizeTo(vga));
  make("speed 1.5 (Megamind)", 23.976, vga);
  appendSpeed(cases.back(), films, kMegamind, 10, 300, 1.5, resizeTo(vga));
  make("speed 2 (Megamind)", 23.976, vga);
  appendSpeed(cases.back(), films, kMegamind, 0, 300, 2.0, resizeTo(vga));
  make("screen filmed (Megamind)", 23.976, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg, screenFilmed(vga));
  make("screen filmed (vtest)", 10.0, vga);
  appendExcerpt(cases.back(), films, kVtest, 200, 499, screenFilmed(vga));
  make("12 fps at 176x128, H.264 CRF 40 (Megamind)", 12.0, cv::Size(176, 128));
  cases.back().h264Crf = 40;
  appendTimed(cases.back(), films, kMegamind, 0, 11300, resizeTo(cv::Size(176, 128)));
  make("12 fps at 176x128, H.264 CRF 40 (vtest)", 12.0, cv::Size(176, 128));
  cases.back().h264Crf = 40;
  appendTimed(cases.back(), films, kVtest, 20000, 45000, resizeTo(cv::Size(176, 128)));
  make("mirrored (Megamind)", 23.976, vga);
  appendExcerpt(cases.back(), films, kMegamind, 0, meg, mirrored(resizeTo(vga)));
  make("mirrored and zoomed 12 % (vtest)", 10.0, vga);
  appendExcerpt(cases.back(), films, kVtest, 100, 399, mirrored(zoom(1.12, vga)));
  make("mirrored still scene (tree)", 15.0, cv::Size(320, 240));
  appendTimed(cases.back(), films, kTree, 0, 22000, mirrored(resizeTo(cv::Size(320, 240))));
  {
    Case& c = make("mirrored excerpts mixed with other footage", 25.0, vga);
    appendUnrelated(c, "leuvenA.jpg", 30);
    appendTimed(c, films, kMegamind, 2500, 5000, mirrored(resizeTo(vga)));
    appendUnrelated(c, "messi5.jpg", 30);
    appendTimed(c, films, kTree, 3000, 12000, mirrored(resizeTo(vga)));
  }
  make("still camera excerpt (vtest)", 10.0, vga);
  appendExcerpt(cases.back(), films, kVtest, 600, 749, resizeTo(vga));
  make("variable-rate film excerpt (tree, 4-22 s at 15 fps)", 15.0, cv::Size(320, 240));
  appendTimed(cases.back(), films, kTree, 4000, 22000, resizeTo(cv::Size(320, 240)));
  {
    Case& c = make("excerpts mixed with other footage", 25.0, vga);
    appendUnrelated(c, "leuvenA.jpg", 30);
    appendTimed(c, films, kMegamind, 2500, 5000, resizeTo(vga));
    appendBlack(c, 10);
    appendUnrelated(c, "messi5.jpg", 30);
    appendTimed(c, films, kVtest, 4000, 7000, resizeTo(vga));
    appendTimed(c, films, kTree, 3000, 12000, resizeTo(vga));
    appendUnrelated(c, "home.jpg", 40);
  }
  {
    Case& c = make("negative: photos, black leader, fades, gaps", 25.0, vga);
    appendSlides(c, {"aero1.jpg", "graf1.png", "stuff.jpg", "board.jpg"}, vga, -1);
  }
  return cases;
}

// Films of the second collection: footage of the same places at other
// moments is searched against it, and none of it may match.
enum SceneFilmId { kSceneCamera = 0, kSceneBoards = 1 };

// The fixed camera's first 40 seconds (vtest frames 0-399) and a slideshow of
// chessboard photos.
const std::vector<std::string> kStoredBoards = {"left01.jpg", "left03.jpg", "left05.jpg",
                                                "left07.jpg"};
constexpr int kSceneCameraFrames = 400;

std::vector<Case> makeSceneCases(const std::vector<Film>& films, const std::vector<Film>& scene) {
  std::vector<Case> cases;
  const cv::Size vga(640, 480);
  auto make = [&](const std::string& name, double fps, cv::Size size) -> Case& {
    cases.push_back(Case{name, fps, size, {}, {}});
    return cases.back();
  };
  // The stored minutes themselves: a fixed camera's copy must still match.
  make("same camera, stored moments (vtest 10-30 s)", 10.0, vga);
  appendExcerpt(cases.back(), scene, kSceneCamera, 100, 299, resizeTo(vga));
  // Other moments of the same camera: the same still background, other people.
  {
    Case& c = make("negative: same camera, later minutes (vtest 45-79 s)", 10.0, vga);
    appendExcerpt(c, films, kVtest, 450, 794, resizeTo(vga));
    for (Truth& t : c.truth) t = Truth{-1, -1, t.flat};
  }
  {
    Case& c = make("negative: same camera, later minutes at 15 fps", 15.0, vga);
    appendExcerpt(c, films, kVtest, 500, 699, resizeTo(vga));
    for (Truth& t : c.truth) t = Truth{-1, -1, t.flat};
  }
  // A copy of stored minutes that runs straight on into later ones.
  {
    Case& c = make("same camera, stored moments then later minutes", 10.0, vga);
    appendExcerpt(c, scene, kSceneCamera, 100, 249, resizeTo(vga));
    const size_t copied = c.truth.size();
    appendExcerpt(c, films, kVtest, 500, 649, resizeTo(vga));
    for (size_t k = copied; k < c.truth.size(); ++k) c.truth[k] = Truth{-1, -1, c.truth[k].flat};
  }
  // One picture of the camera at another moment, held for five seconds.
  {
    Case& c = make("negative: still of the same camera held 5 s", 25.0, vga);
    FilmReader reader(films[kVtest].path);
    const cv::Mat still = resizeTo(vga)(reader.at(600), 0);
    for (int k = 0; k < 125; ++k) c.add(still, Truth{-1, -1, false});
  }
  // Photos of the same chessboard in other poses, shown as the stored
  // slideshow shows its own.
  {
    Case& c = make("negative: slideshow of similar photos", 25.0, vga);
    appendSlides(c, {"left02.jpg", "left04.jpg", "left06.jpg", "left08.jpg"}, vga, -1);
  }
  return cases;
}

// ------------------------------------------------------------- running ---

bool writeVideo(const std::string& path, const Case& c) {
  if (c.h264Crf > 0) {
    EncodeOptions options;
    options.h264Crf = c.h264Crf;
    VideoEncoder encoder;
    if (c.frames.empty() || !encoder.open(path, c.fps, c.frames[0].size(), options)) return false;
    for (const cv::Mat& f : c.frames)
      if (!encoder.write(f)) return false;
    encoder.release();
    return true;
  }
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), c.fps, c.size, true);
  if (!writer.isOpened()) return false;
  for (const cv::Mat& f : c.frames) writer.write(f);
  return true;
}

void drive(IndexerCore& core) {
  while (core.activity() != Activity::Finished)
    if (!core.step()) break;
  core.finishRun();
}

// Where the frames of a film that the search did not report (or placed more
// than a frame off) were lost: the engine did not name their film at all,
// it named the film but the frame was placed off, or it named and placed
// them and the ranges left them out.
struct Losses {
  int expected = 0;
  int engineMissed = 0;  // the engine named no film or another one
  int liveOff = 0;       // right film, placed more than a frame off
  int liveOn = 0;        // right film, placed on the frame or a neighbour
  int liveOffKept = 0, liveOnKept = 0, missedFilled = 0;  // ... and reported
};

// Indexes `films` into a data file of its own in `folder`; per-frame records
// of searches go to `records`.
struct QualityIndex {
  std::vector<FrameRecord> records;
  std::unique_ptr<IndexerCore> core;
};

bool buildCollection(QualityIndex& collection, const std::string& folder,
                     const std::vector<Film>& films, bool fastDecode) {
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder + "/current.dat");  // an earlier run's index
  IndexerCore::Options options{folder, {}, false};
  options.frameObserver = [&collection](const FrameRecord& r) {
    if (r.kind == RunKind::Search) collection.records.push_back(r);
  };
  collection.core = std::make_unique<IndexerCore>(options);
  IndexerCore& core = *collection.core;
  if (fastDecode) {
    DecodeOptions decoding = SearchDecodeOptions();
    decoding.atLeast = cv::Size(kDisplayWidth, kDisplayHeight);
    core.worker().setDecodeOptions(decoding);
  }
  for (const Film& f : films) {
    if (!core.chooseVideo(f.path) || core.addVideo() != AddOutcome::Started) {
      std::fprintf(stderr, "cannot add %s\n", f.path.c_str());
      return false;
    }
    drive(core);
  }
  return true;
}

// Searches each case (those whose name holds `only`) and prints its row;
// where the frames were lost goes to `losses`.
bool runCases(QualityIndex& collection, const std::vector<Case>& cases,
              const std::vector<Film>& films, const std::string& scratch, const std::string& only,
              bool listing, std::vector<std::pair<std::string, Losses>>& losses) {
  IndexerCore& core = *collection.core;
  std::vector<FrameRecord>& records = collection.records;
  for (const Case& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    const std::string path = scratch + (c.h264Crf > 0 ? "/case.mp4" : "/case.avi");
    if (!writeVideo(path, c) || !core.chooseVideo(path)) {
      std::fprintf(stderr, "cannot write or open %s\n", path.c_str());
      return false;
    }
    records.clear();
    core.startSearching();
    drive(core);
    std::vector<quality::Observed> observed(c.frames.size());
#ifdef ZEB_QUALITY_PER_FRAME_RECORDS
    for (size_t i = 0; i < records.size() && i < observed.size(); ++i)
      observed[i] = {records[i].film - 1, static_cast<double>(records[i].filmMs)};
#else
    const std::vector<FrameMatch> matches = core.frameMatches();
    for (size_t i = 0; i < matches.size() && i < observed.size(); ++i)
      observed[i] = {matches[i].film, static_cast<double>(matches[i].filmMs)};
#endif
    // Frames of ranges below the confidence threshold are possible matches
    // only: they count as unmatched, as in the share avi2zeb reports.
    const std::vector<MatchRange> ranges = core.ranges();
    int possible = 0;
    double lowest = 2.0;
    for (const MatchRange& r : ranges) lowest = std::min(lowest, r.confidence);
    for (size_t i = 0; i < matches.size() && i < observed.size(); ++i) {
      if (observed[i].film < 0) continue;
      for (const MatchRange& r : ranges)
        if (r.film == observed[i].film && matches[i].sourceMs >= r.sourceStartMs &&
            matches[i].sourceMs <= r.sourceEndMs && IsPossibleMatch(r.confidence)) {
          observed[i] = {};
          ++possible;
          break;
        }
    }
    if (listing)
      for (const MatchRange& r : ranges)
        std::printf(
            "range film %d %d-%d ms: %d frames, confidence %.3f (motion %.3f, steady "
            "%.3f, coverage %.3f)\n",
            r.film, r.sourceStartMs, r.sourceEndMs, r.frames, r.confidence, r.motion, r.steadiness,
            r.coverage);
    std::vector<quality::Expected> expected;
    expected.reserve(c.truth.size());
    for (const Truth& t : c.truth) expected.push_back({t.film, t.frame, t.flat});
    std::vector<std::vector<double>> pts;
    pts.reserve(films.size());
    for (const Film& f : films) pts.push_back(f.ptsMs);
    const quality::Score s = quality::score(expected, observed, pts);
    if (listing)  // per-frame listing: truth, the live record, the resolved match
      for (size_t i = 0; i < c.frames.size(); ++i) {
        const Truth& t = c.truth[i];
        const double truthMs = t.film >= 0 ? films[t.film].ptsMs[t.frame] : -1;
        std::printf("%4zu truth %d %7.0f%s  live %d %6d %.3f  resolved %d %7.0f\n", i, t.film,
                    truthMs, t.flat ? " flat" : "", i < records.size() ? records[i].film - 1 : -9,
                    i < records.size() ? records[i].filmMs : 0,
                    i < records.size() ? records[i].similarity : 0.0, observed[i].film,
                    observed[i].filmMs);
      }
    Losses loss;
    for (size_t i = 0; i < c.frames.size() && i < records.size(); ++i) {
      const Truth& t = c.truth[i];
      if (t.film < 0 || t.flat) continue;
      ++loss.expected;
      const bool reported = observed[i].film == t.film;
      if (records[i].film - 1 != t.film) {
        ++loss.engineMissed;
        loss.missedFilled += reported;
        continue;
      }
      const std::vector<double>& pts = films[t.film].ptsMs;
      const auto at =
          std::lower_bound(pts.begin(), pts.end(), records[i].filmMs - 0.5) - pts.begin();
      int nearest = static_cast<int>(at);
      if (at > 0 && (at == static_cast<long>(pts.size()) ||
                     records[i].filmMs - pts[at - 1] <= pts[at] - records[i].filmMs))
        nearest = static_cast<int>(at) - 1;
      if (std::abs(nearest - t.frame) <= 1) {
        ++loss.liveOn;
        loss.liveOnKept += reported;
      } else {
        ++loss.liveOff;
        loss.liveOffKept += reported;
      }
    }
    losses.emplace_back(c.name, loss);
    char lowestText[16] = "—";
    if (lowest <= 1.0) std::snprintf(lowestText, sizeof lowestText, "%.2f", lowest);
    std::printf(
        "| %s | %zu | %s | %s | %s | %s | %d | %d | %d | %s |\n", c.name.c_str(), c.frames.size(),
        quality::ratio(s.precision()).c_str(), quality::ratio(s.recall()).c_str(),
        quality::ratio(s.withinOneFrame()).c_str(),
        s.positioned
            ? (std::to_string(static_cast<int>(std::lround(s.medianErrorMs))) + " ms").c_str()
            : "—",
        s.flatHits, s.matched, possible, lowestText);
    std::fflush(stdout);
  }
  return true;
}

// Writes `c` as a film to `path` and probes it as a stored film.
bool writeFilm(const std::string& path, const Case& c, Film& film) {
  if (!writeVideo(path, c)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  film = probeFilm(path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --fast-decode first: films and cases decoded as avi2zeb --fast-decode
  // decodes them.
  const bool fastDecode = argc > 1 && std::string(argv[1]) == "--fast-decode";
  if (fastDecode) {
    --argc;
    ++argv;
  }
  const std::string scratch =
      argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "zeb-match-quality").string();
  const std::string only = argc > 2 ? argv[2] : "";
  const bool listing = argc > 3;
  std::filesystem::create_directories(scratch);

  // The slide film: photos that none of the cases shows, with a black leader
  // and fades.
  Case slides{"slides", 25.0, cv::Size(640, 480), {}, {}};
  appendSlides(slides, {"baboon.jpg", "fruits.jpg", "butterfly.jpg"}, slides.size, kSlides);
  Film slideFilm;
  if (!writeFilm(scratch + "/slides.avi", slides, slideFilm)) return 2;

  std::vector<Film> films = {probeFilm(kSamples + "Megamind.avi"),
                             probeFilm(kSamples + "vtest.avi"), probeFilm(kSamples + "tree.avi"),
                             slideFilm};
  QualityIndex main;
  if (!buildCollection(main, scratch, films, fastDecode)) return 2;

  // The second collection: a fixed camera's first minutes and a slideshow.
  Case camera{"camera", 10.0, cv::Size(768, 576), {}, {}};
  appendExcerpt(camera, films, kVtest, 0, kSceneCameraFrames - 1,
                [](const cv::Mat& f, int) { return f; });
  Case boards{"boards", 25.0, cv::Size(640, 480), {}, {}};
  appendSlides(boards, kStoredBoards, boards.size, kSceneBoards);
  std::vector<Film> scene(2);
  if (!writeFilm(scratch + "/scene-camera.avi", camera, scene[kSceneCamera]) ||
      !writeFilm(scratch + "/scene-boards.avi", boards, scene[kSceneBoards]))
    return 2;
  QualityIndex sceneCollection;
  if (!buildCollection(sceneCollection, scratch + "/scene", scene, fastDecode)) return 2;

  std::vector<std::pair<std::string, Losses>> losses;
  std::printf(
      "| Case | Frames | Precision | Recall | Within 1 frame | Median error | Flat hits | "
      "Matched | Possible | Lowest confidence |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  if (!runCases(main, makeCases(films), films, scratch, only, listing, losses) ||
      !runCases(sceneCollection, makeSceneCases(films, scene), scene, scratch, only, listing,
                losses))
    return 2;
  std::printf(
      "\nFrames of a film (not flat) as the engine gave them, and how many of those the\n"
      "ranges reported:\n\n"
      "| Case | Frames of a film | Engine named no film or another | ... reported | Right film, "
      "more than a frame off | ... reported | Right film, within a frame | ... reported |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& [name, l] : losses)
    std::printf("| %s | %d | %d | %d | %d | %d | %d | %d |\n", name.c_str(), l.expected,
                l.engineMissed, l.missedFilled, l.liveOff, l.liveOffKept, l.liveOn, l.liveOnKept);
  return 0;
}
