#include "PictureArea.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace avi2zeb {

namespace {

// A line is border while at most this share of its pixels differ.
constexpr double kOutlierShare = 0.03;
// An edge that is no border at all: more than this share differs from its
// median.
constexpr double kEdgeShare = 0.10;
// Borders thinner than this share of the side are ignored (compression
// smear at the very edge of a full picture).
constexpr double kMinBorderShare = 0.02;
// What is left must be at least this share of width and height.
constexpr double kMinPictureShare = 0.3;
// Borders darker than this are black bars; a border of another colour counts
// only when all four sides share it (a picture inset on a plain background),
// so a clear sky at the top of a picture is no border.
constexpr int kDarkBorder = 40;

struct Side {
  int depth = 0;
  int colour = 0;
};

int medianOf(std::vector<uint8_t> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Pixels of row or column `i` (a row when `rows`).
void line(const cv::Mat& grey, bool rows, int i, std::vector<uint8_t>& out) {
  out.clear();
  if (rows) {
    const uint8_t* p = grey.ptr<uint8_t>(i);
    out.assign(p, p + grey.cols);
  } else {
    for (int y = 0; y < grey.rows; ++y) out.push_back(grey.at<uint8_t>(y, i));
  }
}

int outliers(const std::vector<uint8_t>& px, int colour, int tolerance) {
  int n = 0;
  for (const uint8_t v : px) n += std::abs(v - colour) > tolerance;
  return n;
}

// Lines of border from one edge: `first` the edge line, `step` +1 or -1.
Side borderDepth(const cv::Mat& grey, bool rows, int first, int step, int tolerance) {
  const int count = rows ? grey.rows : grey.cols;
  std::vector<uint8_t> px;
  line(grey, rows, first, px);
  Side side;
  side.colour = medianOf(px);
  if (outliers(px, side.colour, tolerance) > kEdgeShare * px.size()) return side;
  int depth = 0;
  for (int i = first; depth < count; i += step, ++depth) {
    line(grey, rows, i, px);
    if (outliers(px, side.colour, tolerance) > kOutlierShare * px.size()) break;
  }
  side.depth = depth < kMinBorderShare * count ? 0 : depth;
  return side;
}

}  // namespace

cv::Rect FindPictureArea(const cv::Mat& grey, int tolerance) {
  const cv::Rect whole(0, 0, grey.cols, grey.rows);
  if (grey.empty() || grey.type() != CV_8UC1) return whole;
  Side sides[4] = {borderDepth(grey, true, 0, 1, tolerance),
                   borderDepth(grey, true, grey.rows - 1, -1, tolerance),
                   borderDepth(grey, false, 0, 1, tolerance),
                   borderDepth(grey, false, grey.cols - 1, -1, tolerance)};
  bool framedAllRound = true;
  for (const Side& s : sides)
    framedAllRound =
        framedAllRound && s.depth > 0 && std::abs(s.colour - sides[0].colour) <= tolerance;
  for (Side& s : sides)
    if (s.colour > kDarkBorder && !framedAllRound) s.depth = 0;
  const int top = sides[0].depth, bottom = sides[1].depth;
  const int left = sides[2].depth, right = sides[3].depth;
  const cv::Rect area(left, top, grey.cols - left - right, grey.rows - top - bottom);
  if (area.width < kMinPictureShare * grey.cols || area.height < kMinPictureShare * grey.rows)
    return whole;
  return area;
}

cv::Rect PictureAreaTracker::update(const cv::Mat& grey, bool flat) {
  if (grey.size() != frameSize_) {
    reset();
    frameSize_ = grey.size();
    area_ = cv::Rect(0, 0, grey.cols, grey.rows);
  }
  if (flat) return area_;
  recent_.push_back(FindPictureArea(grey, tolerance_));
  if (recent_.size() > kFrames) recent_.pop_front();
  cv::Rect united = recent_.front();
  for (const cv::Rect& r : recent_) united |= r;
  area_ = united;
  bordered_ = area_ != cv::Rect(0, 0, grey.cols, grey.rows);
  return area_;
}

void PictureAreaTracker::reset() {
  recent_.clear();
  frameSize_ = cv::Size();
  area_ = cv::Rect();
  bordered_ = false;
}

}  // namespace avi2zeb
