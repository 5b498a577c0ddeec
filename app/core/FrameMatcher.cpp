/*
 * Readies a grey frame for matching and places matched frames on a film's timeline.
 * FrameMatcher::prepare measures the frame's contrast in the key area and lets the tracker find
 * the picture area. When the tracker reports a border, prepare crops that area and stretches it to
 * full size. signature() then reads whichever picture prepare kept, through a pointer, so it must
 * follow prepare while that frame still exists. FilmPlacer keeps the last placement of each film
 * and uses it to predict the next one.
 */
#include "FrameMatcher.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "FlatFrame.h"

namespace avi2zeb {

void FrameMatcher::startRun() {
  // After a reset, signature() returns an empty signature until the next prepare().
  tracker_.reset();
  view_ = View{};
  picture_ = nullptr;
}

const FrameMatcher::View& FrameMatcher::prepare(const cv::Mat& grey) {
  view_ = View{};
  picture_ = &grey;
  view_.contrast = FrameContrast(grey, keyArea_, scratch_);
  const bool flatWhole = IsFlatContrast(view_.contrast);
  view_.area = tracker_.update(grey, flatWhole);
  view_.bordered = tracker_.bordered();
  if (view_.bordered) {
    cv::resize(grey(view_.area), cropped_, grey.size(), 0, 0, cv::INTER_LINEAR);
    picture_ = &cropped_;
    // Contrast is measured again on the stretched crop, so that flat describes the picture that
    // signatures are taken from.
    view_.contrast = FrameContrast(cropped_, keyArea_, scratch_);
  }
  view_.flat = IsFlatContrast(view_.contrast);
  return view_;
}

FrameSignature FrameMatcher::signature(const cv::Rect& rect) {
  if (!picture_) return {};
  // An empty rect selects the key area.
  return ComputeSignature(*picture_, rect.empty() ? keyArea_ : rect, scratch_);
}

int32_t FilmPlacer::place(int film, const SignatureTrack& track, const FrameSignature& signature,
                          int32_t sourceMs, int32_t keyMs) {
  if (film < 0) return keyMs;
  // The per-film table grows the first time a film number is seen.
  if (static_cast<int>(last_.size()) <= film) last_.resize(film + 1);
  Last& last = last_[film];
  int32_t placed = keyMs;
  if (!track.empty()) {
    SignatureTrack::Hit hit =
        track.nearest(signature, keyMs - kKeyWindowMs, keyMs + kKeyWindowMs, keyMs);
    // Example: last placed at 10000 ms with 400 ms of source since and a 40 ms frame interval
    // gives a margin of 80, a window from 10120 to 10880 ms and an expected moment of 10400 ms.
    const int32_t since = sourceMs - last.sourceMs;
    if (last.valid && since >= 0 && since <= kPredictMs) {
      // Copies run at 0.5x to 2x the film's rate.
      const int32_t margin = 2 * static_cast<int32_t>(track.frameInterval());
      const int32_t expected = last.filmMs + since;
      const SignatureTrack::Hit near = track.nearest(signature, last.filmMs + since / 2 - margin,
                                                     last.filmMs + 2 * since + margin, expected);
      // Where the copy goes on wins unless the key's moment looks clearly
      // better: in a still scene many moments look alike.
      if (near.index >= 0 && (hit.index < 0 || near.distance * 4 <= hit.distance * 5)) hit = near;
    }
    // With no hit at all, the key's own moment is kept.
    if (hit.index >= 0) placed = hit.ms;
  }
  // This is recorded even when nothing matched, so the next call predicts from this placement. A
  // negative film returns earlier and records nothing.
  last = Last{true, sourceMs, placed};
  return placed;
}

}  // namespace avi2zeb
