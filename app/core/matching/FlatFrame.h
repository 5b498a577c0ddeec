// Frames too flat to identify anything: black, near-black, the ends of
// fades, blank cards.
//
// The measure is the standard deviation of the picture's 8 x 8 block means
// inside the key area: block means ignore the sensor and compression noise
// that a black frame still carries, while a dark frame with real texture
// keeps most of its spread.
#pragma once

#include <opencv2/core.hpp>

namespace avi2zeb {

// Below this spread (grey levels) a frame is flat. Chosen from the clips'
// and photos' frames: see BENCHMARKS.md, "Flat frames".
inline constexpr double kFlatContrast = 3.0;

// Spread of the 8 x 8 block means of `area` in the 8-bit grey `grey`.
// `scratch` keeps its buffer between calls.
double FrameContrast(const cv::Mat& grey, const cv::Rect& area, cv::Mat& scratch);
double FrameContrast(const cv::Mat& grey, const cv::Rect& area);

inline bool IsFlatContrast(double contrast) { return contrast < kFlatContrast; }

}  // namespace avi2zeb
