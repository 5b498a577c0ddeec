// The pictures the indexer shows, drawn without any state: the recognition
// overlay of a processed frame, the side-by-side playback picture and the
// hint of an empty index. All pictures are 8-bit BGR, stored top row first;
// positions given "from the bottom" count rows upward from the bottom row,
// as the picture is shown.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "FilmIndex.h"

namespace avi2zeb::draw {

inline const cv::Scalar kGrey(180, 180, 180);
inline const cv::Scalar kGreen(0, 255, 0);
inline const cv::Scalar kYellow(0, 255, 255);
inline const cv::Scalar kWindowColour(128, 0, 255);
inline const cv::Scalar kHintColour(255, 64, 0);

// Text in the plain Hershey font with its baseline's left end at x and
// yFromBottom.
void text(cv::Mat& picture, const std::string& line, int x, int yFromBottom,
          const cv::Scalar& colour, double scale = 1.0, int lineType = cv::LINE_8);

// The recognition overlay: a rectangle around every recognised window, the
// top band darkened with the scan's timing line, and the intersection line
// with the source position and the current film's share.
void recognitionOverlay(cv::Mat& picture, const RecognitionOverlay& overlay);

// "Now open the video file." across the middle of the picture.
void openVideoHint(cv::Mat& picture);

// What the playback picture says about the matched pair it shows.
struct PlaybackCaption {
  std::string sourceTitle;
  int32_t sourceMs = 0;
  std::string filmTitle;
  int32_t filmMs = 0;
};

// The source frame in the upper-left quarter (framed in yellow, title and
// time to its right) and the film frame in the lower-right quarter (framed in
// green, title and time to its left), on grey. Each frame keeps its shape,
// as large as its quarter allows, with black bars beside or above and below
// it. A missing frame (empty Mat) leaves its quarter grey. `half` is the
// caller's scratch image.
void playback(cv::Mat& picture, const cv::Mat& sourceFrame, const cv::Mat& filmFrame,
              const PlaybackCaption& caption, cv::Mat& half);

}  // namespace avi2zeb::draw
