/*
 * Draws the indexer's pictures in place on a caller's 8-bit BGR Mat with OpenCV: text placed by
 * its distance from the bottom row, the recognition overlay of a processed frame, the open-video
 * hint and the two-quarter playback picture. No function keeps state between calls. `text` turns
 * bottom-counted positions into OpenCV's top-counted rows for every other function here.
 * `playback` scales each frame into its quarter through the local `fit` helper, reusing the
 * caller's scratch Mat for both frames.
 */
#include "Drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "Messages.h"
#include "PlayTime.h"

namespace avi2zeb::draw {

void text(cv::Mat& picture, const std::string& line, int x, int yFromBottom,
          const cv::Scalar& colour, double scale, int lineType) {
  // putText takes the baseline row counted from the top, so the row is picture.rows - yFromBottom;
  // in a 480-row picture, yFromBottom 30 puts the baseline on row 450. The stroke thickness is
  // always 1.
  cv::putText(picture, line, cv::Point(x, picture.rows - yFromBottom), cv::FONT_HERSHEY_PLAIN,
              scale, colour, 1, lineType);
}

void recognitionOverlay(cv::Mat& picture, const RecognitionOverlay& overlay) {
  // A frame whose scan did not run gets no overlay at all, not even the darkened band.
  if (!overlay.ran) return;
  for (const ZebRect& w : overlay.windows)
    cv::rectangle(picture, cv::Point(w.x, w.y), cv::Point(w.x + w.width, w.y + w.height),
                  kWindowColour, 1, cv::LINE_8);
  char line[160];
  std::snprintf(line, sizeof line, "%5.1f ms  Total: %lu [%6.4f]", overlay.elapsedMs,
                overlay.totalBases, overlay.endSimilarity);
  // `band` is a view into `picture`, so subtracting from it darkens the picture itself; min(36,
  // rows) keeps the rectangle inside pictures shorter than 36 rows.
  cv::Mat band = picture(cv::Rect(0, 0, picture.cols, std::min(36, picture.rows)));
  // 8-bit subtraction saturates at 0, so pixels darker than 100 become black rather than wrapping
  // round.
  cv::subtract(band, cv::Scalar(100, 100, 100), band);
  text(picture, line, 0, picture.rows - 32, kYellow);
  std::snprintf(line, sizeof line, "> %s  Intersection %5.2f %%",
                FormatPlayTime(static_cast<uint32_t>(overlay.sourceMs)).c_str(),
                overlay.sharePercent);
  text(picture, line, 10, picture.rows - 16, kGreen);
}

void openVideoHint(cv::Mat& picture) {
  text(picture, text::kOpenVideoHint, 40, picture.rows / 2, kHintColour, 1.2, cv::LINE_AA);
}

namespace {

// `frame` scaled into `area` of `picture` in its own shape, as large as the
// area allows, with black bars beside or above and below it.
void fit(cv::Mat& picture, const cv::Rect& area, const cv::Mat& frame, cv::Mat& scaled) {
  const double aspect = static_cast<double>(frame.cols) / frame.rows;
  cv::Size size(area.width, static_cast<int>(std::lround(area.width / aspect)));
  if (size.height > area.height)
    size = cv::Size(static_cast<int>(std::lround(area.height * aspect)), area.height);
  // Clamped so that a very thin frame or area never asks resize for a zero size.
  size = cv::Size(std::max(size.width, 1), std::max(size.height, 1));
  const cv::Rect at(area.x + (area.width - size.width) / 2,
                    area.y + (area.height - size.height) / 2, size.width, size.height);
  // Only an area the scaled frame does not cover is blacked first; a frame that fills it is
  // overwritten by the copy anyway.
  if (at.size() != area.size()) picture(area).setTo(cv::Scalar(0, 0, 0));
  cv::resize(frame, scaled, size, 0, 0, cv::INTER_LINEAR);
  // `at` lies inside `area` by construction, so the copy never reaches outside the quarter.
  scaled.copyTo(picture(at));
}

}  // namespace

void playback(cv::Mat& picture, const cv::Mat& sourceFrame, const cv::Mat& filmFrame,
              const PlaybackCaption& caption, cv::Mat& half) {
  const int w = picture.cols, h = picture.rows;
  // The whole picture is greyed first, so a quarter whose frame is empty stays grey and the other
  // two quarters are always grey.
  picture.setTo(kGrey);
  // Both borders are 8 pixels thick and centred on the quarter edges, so part of each frame border
  // is overdrawn by the fitted frame.
  cv::rectangle(picture, cv::Point(0, 0), cv::Point(w / 2, h / 2), kYellow, 8, cv::LINE_8);
  cv::rectangle(picture, cv::Point(w / 2, h / 2), cv::Point(w, h), kGreen, 8, cv::LINE_8);
  text(picture, caption.sourceTitle, 167, 224, kYellow);
  text(picture, FormatPlayTime(static_cast<uint32_t>(caption.sourceMs)), 167, 204, kYellow);
  text(picture, caption.filmTitle, 0, 30, kGreen);
  text(picture, FormatPlayTime(static_cast<uint32_t>(caption.filmMs)), 0, 10, kGreen);
  // `half` is reused for the second frame; each fit finishes its copy before the next resize, so
  // sharing the scratch Mat is enough.
  if (!sourceFrame.empty()) fit(picture, cv::Rect(0, 0, w / 2, h / 2), sourceFrame, half);
  if (!filmFrame.empty()) fit(picture, cv::Rect(w / 2, h / 2, w / 2, h / 2), filmFrame, half);
}

}  // namespace avi2zeb::draw
