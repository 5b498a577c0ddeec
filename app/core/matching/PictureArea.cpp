#include "PictureArea.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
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
// only when the opposite side shares it (grey bars above and below a wide
// picture, beside a narrow one) or all four sides do (a picture inset on a
// plain background), so a clear sky at the top of a picture is no border.
constexpr int kDarkBorder = 40;
// Paired bars of another colour differ in depth by at most this share of
// the frame (at least two lines): a centred picture's bars.
constexpr double kPairedDepthShare = 0.01;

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
  if (rows) {
    const uint8_t* p = grey.ptr<uint8_t>(i);
    out.assign(p, p + grey.cols);
  } else {
    out.resize(static_cast<size_t>(grey.rows));
    const uint8_t* p = grey.ptr<uint8_t>(0) + i;
    const size_t step = grey.step[0];
    for (size_t y = 0; y < out.size(); ++y, p += step) out[y] = *p;
  }
}

// Pixels of `px` farther than each tolerance from `colour` (loose first).
std::pair<int, int> outliers(const std::vector<uint8_t>& px, int colour, int loose, int strict) {
  int l = 0, s = 0;
  for (const uint8_t v : px) {
    const int d = std::abs(v - colour);
    l += d > loose;
    s += d > strict;
  }
  return {l, s};
}

// Lines of border from one edge (`first` the edge line, `step` +1 or -1),
// under the loose and the strict tolerance at once. A line that is border
// under the strict tolerance is border under the loose one too, so the
// strict border is never deeper and both come from one walk inward.
std::pair<Side, Side> borderDepths(const cv::Mat& grey, bool rows, int first, int step, int loose,
                                   int strict) {
  const int count = rows ? grey.rows : grey.cols;
  std::vector<uint8_t> px;
  line(grey, rows, first, px);
  Side l, s;
  l.colour = s.colour = medianOf(px);
  auto [edgeLoose, edgeStrict] = outliers(px, l.colour, loose, strict);
  if (edgeLoose > kEdgeShare * px.size()) return {l, s};
  bool strictGoes = edgeStrict <= kEdgeShare * px.size();
  int depth = 0, strictDepth = 0;
  for (int i = first; depth < count; i += step, ++depth) {
    line(grey, rows, i, px);
    const auto [nl, ns] = outliers(px, l.colour, loose, strictGoes ? strict : loose);
    if (strictGoes && ns > kOutlierShare * px.size()) {
      strictGoes = false;
      strictDepth = depth;
    }
    if (nl > kOutlierShare * px.size()) break;
  }
  if (strictGoes) strictDepth = depth;
  l.depth = depth < kMinBorderShare * count ? 0 : depth;
  s.depth = strictDepth < kMinBorderShare * count ? 0 : strictDepth;
  return {l, s};
}

cv::Rect areaOf(const cv::Mat& grey, Side (&sides)[4], int tolerance) {
  const cv::Rect whole(0, 0, grey.cols, grey.rows);
  bool framedAllRound = true;
  for (const Side& s : sides)
    framedAllRound =
        framedAllRound && s.depth > 0 && std::abs(s.colour - sides[0].colour) <= tolerance;
  // Sides are top, bottom, left, right: each one's opposite is its pair.
  // Bars of one grey are as deep on both sides (a picture centred between
  // them); the plain wall or sky at two edges of a picture seldom is, and
  // not frame after frame as the camera moves.
  bool paired[4];
  for (int i = 0; i < 4; ++i) {
    const Side& o = sides[i ^ 1];
    const int span = i < 2 ? grey.rows : grey.cols;
    const int evenTo = std::max(2, static_cast<int>(kPairedDepthShare * span));
    paired[i] = sides[i].depth > 0 && o.depth > 0 &&
                std::abs(sides[i].colour - o.colour) <= tolerance &&
                std::abs(sides[i].depth - o.depth) <= evenTo;
  }
  for (int i = 0; i < 4; ++i)
    if (sides[i].colour > kDarkBorder && !framedAllRound && !paired[i]) sides[i].depth = 0;
  const int top = sides[0].depth, bottom = sides[1].depth;
  const int left = sides[2].depth, right = sides[3].depth;
  const cv::Rect area(left, top, grey.cols - left - right, grey.rows - top - bottom);
  if (area.width < kMinPictureShare * grey.cols || area.height < kMinPictureShare * grey.rows)
    return whole;
  return area;
}

}  // namespace

PictureAreas FindPictureAreas(const cv::Mat& grey, int tolerance, int strictTolerance) {
  const cv::Rect whole(0, 0, grey.cols, grey.rows);
  if (grey.empty() || grey.type() != CV_8UC1) return {whole, whole};
  const int strict = std::min(strictTolerance, tolerance);
  const std::pair<Side, Side> found[4] = {
      borderDepths(grey, true, 0, 1, tolerance, strict),
      borderDepths(grey, true, grey.rows - 1, -1, tolerance, strict),
      borderDepths(grey, false, 0, 1, tolerance, strict),
      borderDepths(grey, false, grey.cols - 1, -1, tolerance, strict)};
  Side loose[4], tight[4];
  for (int i = 0; i < 4; ++i) {
    loose[i] = found[i].first;
    tight[i] = found[i].second;
  }
  return {areaOf(grey, loose, tolerance), areaOf(grey, tight, strict)};
}

cv::Rect FindPictureArea(const cv::Mat& grey, int tolerance) {
  return FindPictureAreas(grey, tolerance, tolerance).area;
}

cv::Rect PictureAreaTracker::update(const cv::Mat& grey, bool flat) {
  return take(grey.size(),
              flat ? std::nullopt : std::optional<cv::Rect>(FindPictureArea(grey, tolerance_)));
}

cv::Rect PictureAreaTracker::take(cv::Size frameSize, const std::optional<cv::Rect>& found) {
  if (frameSize != frameSize_) {
    reset();
    frameSize_ = frameSize;
    area_ = cv::Rect(0, 0, frameSize.width, frameSize.height);
  }
  if (!found) return area_;
  recent_.push_back(*found);
  if (recent_.size() > kFrames) recent_.pop_front();
  cv::Rect united = recent_.front();
  for (const cv::Rect& r : recent_) united |= r;
  area_ = united;
  bordered_ = area_ != cv::Rect(0, 0, frameSize.width, frameSize.height);
  return area_;
}

void PictureAreaTracker::reset() {
  recent_.clear();
  frameSize_ = cv::Size();
  area_ = cv::Rect();
  bordered_ = false;
}

}  // namespace avi2zeb
