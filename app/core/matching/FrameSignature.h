// A compact picture of every frame of a stored film, to place a matched frame
// on the film's own frame.
//
// A signature is the key area of the grey frame reduced to 16 x 12 cell
// means, made independent of brightness and contrast (zero mean, fixed
// spread) and stored as signed bytes: 192 bytes per frame. A film's
// `SignatureTrack` holds one per decoded frame with the frame's presentation
// time; a matched frame of another video is placed by the track's frame
// whose signature is nearest, looked for in a window of time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <opencv2/core.hpp>
#include <vector>

namespace avi2zeb {

inline constexpr int kSignatureWidth = 16;
inline constexpr int kSignatureHeight = 12;
inline constexpr int kSignatureCells = kSignatureWidth * kSignatureHeight;

struct FrameSignature {
  std::array<int8_t, kSignatureCells> cells{};
};

// The signature of `area` of the 8-bit grey `grey` (clipped to the image; an
// empty area gives all zeros). `scratch` keeps its buffers between calls.
FrameSignature ComputeSignature(const cv::Mat& grey, const cv::Rect& area, cv::Mat& scratch);
FrameSignature ComputeSignature(const cv::Mat& grey, const cv::Rect& area);

// The signature of the area (x, y, width, height; it may reach outside the
// picture by up to `padding` pixels) of the picture whose integral image,
// padded by `padding` pixels of replicated edge on every side, is
// `integral` (CV_32S or CV_64F, as cv::integral makes it). Cells are the
// means over whole pixels; for a key area of whole cells it equals
// ComputeSignature.
FrameSignature SignatureFromIntegral(const cv::Mat& integral, int padding, double x, double y,
                                     double width, double height);

// The signature of the mirror image (left to right) of the area `s` was
// taken of: each row of cells reversed.
FrameSignature MirroredSignature(const FrameSignature& s);

// Whether `s` is all zeros: the signature of a flat area.
bool IsBlankSignature(const FrameSignature& s);

// Sum of absolute differences of the cells, each capped (a burnt-in box
// spoils a few cells, not the whole comparison); 0 for equal pictures.
int SignatureDistance(const FrameSignature& a, const FrameSignature& b);

// The same leaving out the `ignored` cells that differ most, scaled up to the
// whole signature (so that it compares with SignatureDistance, which it
// never exceeds): burnt-in boxes and subtitles spoil a few cells of a copy
// completely and should not decide whether it shows a film frame.
int TrimmedSignatureDistance(const FrameSignature& a, const FrameSignature& b, int ignored);

// The signatures of one film, in presentation order.
class SignatureTrack {
 public:
  struct Hit {
    int index = -1;  // frame of the track, -1 when the window held none
    int32_t ms = 0;
    int distance = 0;
  };

  // Frames must come in non-decreasing time; an earlier time is refused.
  bool append(int32_t ms, const FrameSignature& signature);
  void clear();
  size_t size() const { return times_.size(); }
  bool empty() const { return times_.empty(); }
  int32_t timeAt(size_t i) const { return times_[i]; }
  const FrameSignature& at(size_t i) const { return signatures_[i]; }
  // Median time between frames (ms), or 40 for a track of fewer than two.
  // Kept up to date as frames are appended: a placement asks for it on every
  // frame, also while the track grows.
  double frameInterval() const;

  // The frame nearest in picture to `signature` among those whose time lies
  // in [fromMs, toMs]; ties go to the frame nearest to `preferMs`.
  Hit nearest(const FrameSignature& signature, int32_t fromMs, int32_t toMs,
              int32_t preferMs) const;
  // Up to `count` frames of [fromMs, toMs] nearest in picture, nearest first.
  std::vector<int> closest(const FrameSignature& signature, int32_t fromMs, int32_t toMs,
                           size_t count) const;
  // The frame whose time is nearest to `ms` (-1 when empty).
  int frameAt(double ms) const;

  // Serialised (the payload of a film's track section): uint32 count, then
  // count int32 times, then count signatures of 192 signed bytes,
  // little-endian.
  void appendBytes(std::vector<uint8_t>& out) const;
  // Reads one track at `data` (at most `size` bytes); returns the bytes used,
  // or 0 when they do not hold a sound track (this track is then unchanged).
  size_t readBytes(const uint8_t* data, size_t size);

  bool operator==(const SignatureTrack& other) const;

 private:
  void countSteps();

  std::vector<int32_t> times_;
  std::vector<FrameSignature> signatures_;
  std::map<int32_t, uint32_t> steps_;  // time between neighbours -> how often
};

}  // namespace avi2zeb
