// Where the picture sits inside black or uniform borders: letterbox,
// pillarbox, off-centre pictures and pictures inset on a plain background.
//
// Each frame is read from its edges inward: a row or column belongs to the
// border while nearly all its pixels keep the colour of that edge. As a crop
// detector does, the area is then made steady over the last frames: it is
// the union of their pictures, so a dark scene does not shrink it and a
// single bright frame does not undo a border for long.
#pragma once

#include <deque>
#include <opencv2/core.hpp>
#include <optional>

namespace avi2zeb {

// How uniform a border must be: a pixel belongs to the border's colour
// within this many grey levels.
inline constexpr int kBorderTolerance = 14;
// Bars as a video's own bars are: uniform to a few grey levels even after
// compression. The dark edge of a night scene (pixels within 15-50 levels of
// its median) is no such bar.
inline constexpr int kStrictBorderTolerance = 6;

// The picture inside the borders of one 8-bit grey frame; the whole frame
// when it has none (or when what is left would be too small to be a
// picture).
cv::Rect FindPictureArea(const cv::Mat& grey, int tolerance = kBorderTolerance);

// The picture under two tolerances from one look at the frame: `area` as
// FindPictureArea(grey, tolerance) finds it, `strictArea` as
// FindPictureArea(grey, strictTolerance) does (the strict tolerance is the
// smaller; a larger one is taken as `tolerance`).
struct PictureAreas {
  cv::Rect area, strictArea;
};
PictureAreas FindPictureAreas(const cv::Mat& grey, int tolerance = kBorderTolerance,
                              int strictTolerance = kStrictBorderTolerance);

class PictureAreaTracker {
 public:
  // Frames the steady area is made of.
  static constexpr int kFrames = 12;

  explicit PictureAreaTracker(int tolerance = kBorderTolerance) : tolerance_(tolerance) {}

  // Takes the next frame (flat frames say nothing about borders and are
  // left out) and returns the steady area.
  cv::Rect update(const cv::Mat& grey, bool flat);
  // The same with the next frame's area already found (FindPictureArea with
  // this tracker's tolerance); nothing for a flat frame.
  cv::Rect take(cv::Size frameSize, const std::optional<cv::Rect>& found);
  // The steady area so far; the whole frame before any frame.
  cv::Rect area() const { return area_; }
  // Whether the steady area is smaller than the frame.
  bool bordered() const { return bordered_; }
  void reset();

 private:
  int tolerance_;
  std::deque<cv::Rect> recent_;
  cv::Size frameSize_;
  cv::Rect area_;
  bool bordered_ = false;
};

}  // namespace avi2zeb
