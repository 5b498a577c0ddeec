#include "FrameMatcher.h"

#include <algorithm>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "FlatFrame.h"

namespace avi2zeb {

namespace {

// Room around the picture for geometries that reach beyond it.
constexpr int kPadding = 48;

}  // namespace

void FrameMatcher::startRun() {
  tracker_.reset();
  strictTracker_.reset();
  view_ = View{};
  picture_ = nullptr;
  signaturePicture_ = nullptr;
  integralReady_ = false;
  signatureReady_ = false;
  learnt_ = 0;
  geometry_ = Geometry{};
  if (candidates_.empty())
    for (int s = 0; s <= 10; ++s)
      for (int dy = -18; dy <= 18; dy += 6)
        for (int dx = -18; dx <= 18; dx += 6) candidates_.push_back({0.8 + 0.05 * s, dx, dy});
  scores_.assign(candidates_.size(), 0.0);
}

const FrameMatcher::View& FrameMatcher::prepare(const cv::Mat& grey) {
  view_ = View{};
  picture_ = &grey;
  integralReady_ = false;
  signatureReady_ = false;
  view_.contrast = FrameContrast(grey, keyArea_, scratch_);
  const bool flatWhole = IsFlatContrast(view_.contrast);
  // Flat frames say nothing about borders; the others are looked at once
  // for both trackers.
  std::optional<cv::Rect> found, strictFound;
  if (!flatWhole) {
    const PictureAreas areas = FindPictureAreas(grey, kBorderTolerance, kStrictBorderTolerance);
    found = areas.area;
    strictFound = areas.strictArea;
  }
  view_.area = tracker_.take(grey.size(), found);
  view_.bordered = tracker_.bordered();
  if (view_.bordered) {
    cv::resize(grey(view_.area), cropped_, grey.size(), 0, 0, cv::INTER_LINEAR);
    picture_ = &cropped_;
    view_.contrast = FrameContrast(cropped_, keyArea_, scratch_);
  }
  view_.signatureArea = strictTracker_.take(grey.size(), strictFound);
  if (view_.signatureArea == view_.area) {
    signaturePicture_ = picture_;
  } else if (!strictTracker_.bordered()) {
    signaturePicture_ = &grey;
  } else {
    cv::resize(grey(view_.signatureArea), strictCropped_, grey.size(), 0, 0, cv::INTER_LINEAR);
    signaturePicture_ = &strictCropped_;
  }
  view_.flat = IsFlatContrast(view_.contrast);
  return view_;
}

FrameSignature FrameMatcher::signature(const cv::Rect& rect) {
  if (!signaturePicture_) return {};
  if (!rect.empty() && rect != keyArea_)
    return ComputeSignature(*signaturePicture_, rect, scratch_);
  // The key area's signature is asked for more than once per frame (the
  // placement and the track).
  if (!signatureReady_) {
    keySignature_ = ComputeSignature(*signaturePicture_, keyArea_, scratch_);
    signatureReady_ = true;
  }
  return keySignature_;
}

FrameSignature FrameMatcher::signatureUnder(const Geometry& g) {
  if (!signaturePicture_) return {};
  if (!integralReady_) {
    cv::copyMakeBorder(*signaturePicture_, padded_, kPadding, kPadding, kPadding, kPadding,
                       cv::BORDER_REPLICATE);
    cv::integral(padded_, integral_, CV_32S);
    integralReady_ = true;
  }
  const double w = keyArea_.width * g.scale, h = keyArea_.height * g.scale;
  const double cx = keyArea_.x + keyArea_.width / 2.0 + g.dx;
  const double cy = keyArea_.y + keyArea_.height / 2.0 + g.dy;
  return SignatureFromIntegral(integral_, kPadding, cx - w / 2, cy - h / 2, w, h);
}

void FrameMatcher::learnGeometry(const SignatureTrack& track, int32_t keyMs) {
  if (learnt_ >= kRelearnFrames || track.empty() || !signaturePicture_) return;
  if (scores_.size() != candidates_.size()) scores_.assign(candidates_.size(), 0.0);
  // The film frames the picture may show: the nearest around the key's
  // moment and in the whole film (the key may name another moment), and
  // their neighbours.
  std::vector<int> frames;
  const FrameSignature plain = signatureUnder(Geometry{});
  std::vector<int> nearest =
      track.closest(plain, keyMs - FilmPlacer::kKeyWindowMs, keyMs + FilmPlacer::kKeyWindowMs, 6);
  for (const int i : track.closest(plain, std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max(), 6))
    nearest.push_back(i);
  for (const int i : nearest)
    for (int k = std::max(0, i - 2); k <= std::min<int>(static_cast<int>(track.size()) - 1, i + 2);
         ++k)
      frames.push_back(k);
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  if (frames.empty()) return;
  for (size_t c = 0; c < candidates_.size(); ++c) {
    const FrameSignature s = signatureUnder(candidates_[c]);
    int best = SignatureDistance(s, track.at(frames[0]));
    for (size_t k = 1; k < frames.size(); ++k)
      best = std::min(best, SignatureDistance(s, track.at(frames[k])));
    scores_[c] += best;
  }
  ++learnt_;
  if (learnt_ != kLearnFrames && learnt_ != kRelearnFrames) return;
  size_t best = 0, none = 0;
  for (size_t c = 0; c < candidates_.size(); ++c) {
    if (scores_[c] < scores_[best]) best = c;
    if (candidates_[c] == Geometry{}) none = c;
  }
  // Only a geometry that takes a third off the distances is believed: with
  // many candidates, one always fits a little better by chance.
  geometry_ = scores_[best] < 0.65 * scores_[none] ? candidates_[best] : Geometry{};
}

FrameSignature FrameMatcher::placedSignature() {
  return geometry_ == Geometry{} ? signature() : signatureUnder(geometry_);
}

int32_t FilmPlacer::place(int film, const SignatureTrack& track, const FrameSignature& signature,
                          int32_t sourceMs, int32_t keyMs, bool wholeTrack) {
  if (film < 0) return keyMs;
  if (static_cast<int>(last_.size()) <= film) last_.resize(film + 1);
  Last& last = last_[film];
  int32_t placed = keyMs;
  if (!track.empty()) {
    SignatureTrack::Hit hit =
        track.nearest(signature, keyMs - kKeyWindowMs, keyMs + kKeyWindowMs, keyMs);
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
    // The key's moment may be far from the frame (keys are shared by
    // frames that look alike, and a copy meets its keys less well): unless
    // what was found is near, the whole track is searched, and a frame
    // clearly nearer than the windows' wins.
    if (wholeTrack && (hit.index < 0 || hit.distance > kNearDistance)) {
      const SignatureTrack::Hit whole =
          track.nearest(signature, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), keyMs);
      if (whole.index >= 0 && (hit.index < 0 || whole.distance * 5 < hit.distance * 4)) hit = whole;
    }
    if (hit.index >= 0) placed = hit.ms;
  }
  last = Last{true, sourceMs, placed};
  return placed;
}

}  // namespace avi2zeb
