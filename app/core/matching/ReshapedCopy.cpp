#include "ReshapedCopy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

namespace avi2zeb {

namespace {

// The shares of the film frame a view may show along its longer side: the
// whole frame down to half of it (a crop of a quarter per side).
constexpr double kShares[] = {1.0, 0.88, 0.77, 0.67, 0.58, 0.5};
// The signature's spread and cap (FrameSignature.cpp).
constexpr float kSpread = 40.0f;
constexpr float kCap = 64.0f;
// A picture whose covered cells vary by less than this (grey levels) is flat
// there.
constexpr double kFlatSpread = 1.5;

// First frame of `track` at or after `ms`.
size_t firstAtOrAfter(const SignatureTrack& track, int64_t ms) {
  size_t lo = 0, hi = track.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (track.timeAt(mid) < ms)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

double ReshapedSimilarity(int distance) {
  return 1.0 - 0.5 * std::clamp(distance, 0, ReshapedCopySearch::kPlaceDistance) /
                   ReshapedCopySearch::kPlaceDistance;
}

ReshapedCopySearch::ReshapedCopySearch(const cv::Rect& keyArea, cv::Size frameSize)
    : keyArea_(keyArea), frameSize_(frameSize) {
  views_.reserve(std::size(kShares));
}

void ReshapedCopySearch::startRun() {
  run_ = Run{};
  countdown_ = 1;
  keptCount_ = 0;
  keptNext_ = 0;
  backfilled_.clear();
}

void ReshapedCopySearch::keep(const cv::Mat& grey, const cv::Rect& area, int32_t sourceMs,
                              int frame) {
  if (kept_.empty()) kept_.resize(kKeptFrames);
  Kept& k = kept_[keptNext_];
  cv::resize(grey, k.picture, cv::Size(grey.cols / 2, grey.rows / 2), 0, 0, cv::INTER_AREA);
  k.area = cv::Rect(area.x / 2, area.y / 2, area.width / 2, area.height / 2);
  k.sourceMs = sourceMs;
  k.frame = frame;
  keptNext_ = (keptNext_ + 1) % kept_.size();
  keptCount_ = std::min(keptCount_ + 1, kept_.size());
}

ReshapedCopySearch::Hit ReshapedCopySearch::follow(const SignatureTrack& track,
                                                   int32_t anchorSourceMs, int32_t anchorMs,
                                                   int32_t sourceMs) const {
  const int64_t since = static_cast<int64_t>(sourceMs) - anchorSourceMs;
  const int64_t margin = 2 * static_cast<int64_t>(track.frameInterval());
  const int64_t lo = since >= 0 ? anchorMs + since / 2 - margin : anchorMs + 2 * since - margin;
  const int64_t hi = since >= 0 ? anchorMs + 2 * since + margin : anchorMs + since / 2 + margin;
  const size_t from = firstAtOrAfter(track, lo);
  const size_t to = firstAtOrAfter(track, hi + 1);
  if (from >= to) return {};
  return nearestIn(track, run_.film, from, to - 1);
}

void ReshapedCopySearch::backfill(const std::vector<SignatureTrack>& tracks) {
  backfilled_.clear();
  const SignatureTrack& track = tracks[static_cast<size_t>(run_.film)];
  int32_t anchorSourceMs = run_.sourceMs, anchorMs = run_.filmMs;
  int misses = 0;
  // Newest first, going back from where the run was found.
  for (size_t n = 0; n < keptCount_ && misses < kRunMisses; ++n) {
    const Kept& k = kept_[(keptNext_ + kept_.size() - 1 - n) % kept_.size()];
    cv::integral(k.picture, integral_, CV_32S);
    if (!readCells(run_.view, k.area)) continue;
    const Hit hit = follow(track, anchorSourceMs, anchorMs, k.sourceMs);
    if (hit.index < 0) {
      ++misses;
      continue;
    }
    Backfilled b;
    b.frame = k.frame;
    b.placement.distance = hit.distance;
    b.placement.haveSignature = true;
    b.placement.signature = completed(track.at(static_cast<size_t>(hit.index)));
    if (hit.distance <= kFollowDistance) {
      b.placement.placed = true;
      b.placement.film = run_.film;
      b.placement.filmMs = track.timeAt(static_cast<size_t>(hit.index));
      anchorSourceMs = k.sourceMs;
      anchorMs = b.placement.filmMs;
      misses = 0;
    } else {
      ++misses;
    }
    backfilled_.push_back(b);
  }
  keptCount_ = 0;
}

bool ReshapedCopySearch::readCells(const View& view, const cv::Rect& area) {
  cellCount_ = 0;
  const double vw = frameSize_.width * view.width, vh = frameSize_.height * view.height;
  const double vx = (frameSize_.width - vw) / 2, vy = (frameSize_.height - vh) / 2;
  const double cw = keyArea_.width / double(kSignatureWidth);
  const double ch = keyArea_.height / double(kSignatureHeight);
  const double sx = area.width / vw, sy = area.height / vh;
  constexpr double slack = 0.5;
  double raw[kSignatureCells];
  double sum = 0.0;
  for (int j = 0; j < kSignatureHeight; ++j) {
    const double y0 = keyArea_.y + j * ch, y1 = y0 + ch;
    if (y0 < vy - slack || y1 > vy + vh + slack) continue;
    const int top =
        std::clamp(static_cast<int>(std::lround(area.y + (y0 - vy) * sy)), 0, integral_.rows - 2);
    const int bottom = std::clamp(static_cast<int>(std::lround(area.y + (y1 - vy) * sy)), top + 1,
                                  integral_.rows - 1);
    const int32_t* r0 = integral_.ptr<int32_t>(top);
    const int32_t* r1 = integral_.ptr<int32_t>(bottom);
    for (int i = 0; i < kSignatureWidth; ++i) {
      const double x0 = keyArea_.x + i * cw, x1 = x0 + cw;
      if (x0 < vx - slack || x1 > vx + vw + slack) continue;
      const int left =
          std::clamp(static_cast<int>(std::lround(area.x + (x0 - vx) * sx)), 0, integral_.cols - 2);
      const int right = std::clamp(static_cast<int>(std::lround(area.x + (x1 - vx) * sx)), left + 1,
                                   integral_.cols - 1);
      const double mean = static_cast<double>(r1[right] - r1[left] - r0[right] + r0[left]) /
                          ((right - left) * (bottom - top));
      cells_[cellCount_] = j * kSignatureWidth + i;
      raw[cellCount_++] = mean;
      sum += mean;
    }
  }
  if (cellCount_ < kMinCells) return false;
  blockRow_ = cells_[0] / kSignatureWidth;
  blockCol_ = cells_[0] % kSignatureWidth;
  blockCols_ = cells_[cellCount_ - 1] % kSignatureWidth - blockCol_ + 1;
  blockRows_ = cellCount_ / blockCols_;
  const double mean = sum / cellCount_;
  double var = 0.0;
  for (int k = 0; k < cellCount_; ++k) var += (raw[k] - mean) * (raw[k] - mean);
  const double spread = std::sqrt(var / cellCount_);
  if (spread < kFlatSpread) return false;
  const double scale = kSpread / spread;
  for (int k = 0; k < cellCount_; ++k) values_[k] = static_cast<float>((raw[k] - mean) * scale);
  return true;
}

ReshapedCopySearch::Hit ReshapedCopySearch::nearestWhole(const SignatureTrack& track, int film,
                                                         size_t step) const {
  if (track.empty()) return {};
  Hit hit = nearestIn(track, film, 0, track.size() - 1, step);
  if (step <= 1 || hit.index < 0) return hit;
  const size_t at = static_cast<size_t>(hit.index);
  return nearestIn(track, film, at >= step ? at - step + 1 : 0, at + step - 1);
}

ReshapedCopySearch::Hit ReshapedCopySearch::nearestIn(const SignatureTrack& track, int film,
                                                      size_t first, size_t last,
                                                      size_t step) const {
  Hit best;
  if (track.empty() || cellCount_ == 0) return best;
  last = std::min(last, track.size() - 1);
  // Distances are summed over the covered cells and compared scaled up to
  // the whole signature; a frame is left as soon as it cannot be nearer.
  const float toWhole = static_cast<float>(kSignatureCells) / cellCount_;
  float bestSum = std::numeric_limits<float>::max();
  const int rows = blockRows_, cols = blockCols_;
  for (size_t t = first; t <= last; t += step) {
    const int8_t* block = track.at(t).cells.data() + blockRow_ * kSignatureWidth + blockCol_;
    // Rows of the block are contiguous: whole rows are summed at a time.
    int sum = 0, squares = 0;
    for (int j = 0; j < rows; ++j) {
      const int8_t* r = block + j * kSignatureWidth;
      for (int i = 0; i < cols; ++i) {
        sum += r[i];
        squares += r[i] * r[i];
      }
    }
    const float mean = static_cast<float>(sum) / cellCount_;
    const float var = static_cast<float>(squares) / cellCount_ - mean * mean;
    if (var < 1.0f) continue;
    const float scale = kSpread / std::sqrt(var);
    const float offset = mean * scale;
    float d = 0.0f;
    const float* a = values_.data();
    for (int j = 0; j < rows && d < bestSum; ++j, a += cols) {
      const int8_t* r = block + j * kSignatureWidth;
      // Cell by cell into lanes, then summed: the lanes are filled in one
      // vector loop, which a running sum of floats would not allow.
      float lane[kSignatureWidth];
      for (int i = 0; i < cols; ++i)
        lane[i] = std::min(std::fabs(a[i] - (r[i] * scale - offset)), kCap);
      for (int i = 0; i < cols; ++i) d += lane[i];
    }
    if (d < bestSum) {
      bestSum = d;
      best = Hit{film, static_cast<int>(t), static_cast<int>(std::lround(d * toWhole))};
    }
  }
  return best;
}

FrameSignature ReshapedCopySearch::completed(const FrameSignature& filmFrame) const {
  FrameSignature out = filmFrame;
  float sum = 0.0f, squares = 0.0f;
  for (int k = 0; k < cellCount_; ++k) {
    const float v = filmFrame.cells[cells_[k]];
    sum += v;
    squares += v * v;
  }
  if (cellCount_ == 0) return out;
  const float mean = sum / cellCount_;
  const float spread = std::sqrt(std::max(squares / cellCount_ - mean * mean, 0.0f));
  for (int k = 0; k < cellCount_; ++k)
    out.cells[cells_[k]] = static_cast<int8_t>(
        std::clamp(std::lround(mean + values_[k] * spread / kSpread), -127L, 127L));
  return out;
}

ReshapedCopySearch::Placement ReshapedCopySearch::tryFrame(
    const cv::Mat& grey, const cv::Rect& area, int32_t sourceMs, int frame,
    const std::vector<SignatureTrack>& tracks) {
  Placement p;
  backfilled_.clear();
  if (grey.empty() || area.width < kSignatureWidth || area.height < kSignatureHeight) return p;
  const bool wasRun = run_.active;
  if (!run_.active) {
    keep(grey, area, sourceMs, frame);
    if (--countdown_ > 0) return p;
    // Trials in an index larger than a trial compares whole are rarer: as
    // far apart as the frames kept, which are placed once one finds a run.
    size_t frames = 0;
    for (const SignatureTrack& t : tracks) frames += t.size();
    countdown_ = frames > kWholeSearchFrames ? kKeptFrames : kTrialEvery;
  }
  cv::integral(grey, integral_, CV_32S);

  Hit hit;
  View view;
  // Where the copy goes on is searched with the looser limit.
  int limit = kPlaceDistance;
  if (run_.active) {
    view = run_.view;
    const SignatureTrack* track = run_.film < static_cast<int>(tracks.size())
                                      ? &tracks[static_cast<size_t>(run_.film)]
                                      : nullptr;
    if (track && !track->empty() && readCells(view, area)) {
      // Around where the copy goes on (copies run at 0.5x to 2x the film's
      // rate); where it does not go on, the run ends and trials find it
      // again.
      hit = follow(*track, run_.sourceMs, run_.filmMs, sourceMs);
      limit = kFollowDistance;
    }
  } else {
    // The picture's shape relative to the frame's: wider is a band, taller
    // a column, the same a crop.
    const double shape =
        (double(area.width) / area.height) / (double(frameSize_.width) / frameSize_.height);
    views_.clear();
    for (const double share : kShares) {
      // The whole picture as it is was the engine's to find.
      if (std::fabs(shape - 1.0) < 0.03) {
        if (share < 1.0) views_.push_back({share, share});
      } else if (shape > 1.0) {
        views_.push_back({share, share / shape});
      } else {
        views_.push_back({share * shape, share});
      }
    }
    size_t frames = 0;
    for (const SignatureTrack& t : tracks) frames += t.size();
    const size_t step = frames / kWholeSearchFrames + 1;
    for (const View& v : views_) {
      if (!readCells(v, area)) continue;
      for (size_t f = 0; f < tracks.size(); ++f) {
        const Hit h = nearestWhole(tracks[f], static_cast<int>(f), step);
        if (h.index >= 0 && (hit.index < 0 || h.distance < hit.distance)) {
          hit = h;
          view = v;
        }
      }
    }
    if (hit.index >= 0) readCells(view, area);
  }
  if (hit.index < 0) {
    if (run_.active && ++run_.misses >= kRunMisses) startRun();
    return p;
  }
  const SignatureTrack& track = tracks[static_cast<size_t>(hit.film)];
  p.distance = hit.distance;
  if (run_.active || hit.distance <= kPlaceDistance) {
    p.haveSignature = true;
    p.signature = completed(track.at(static_cast<size_t>(hit.index)));
  }
  if (hit.distance <= limit) {
    p.placed = true;
    p.film = hit.film;
    p.filmMs = track.timeAt(static_cast<size_t>(hit.index));
    run_.active = true;
    run_.view = view;
    run_.film = hit.film;
    run_.sourceMs = sourceMs;
    run_.filmMs = p.filmMs;
    run_.misses = 0;
    if (!wasRun) {
      // The frame that was just kept is this one.
      keptNext_ = (keptNext_ + kept_.size() - 1) % kept_.size();
      keptCount_ = keptCount_ > 0 ? keptCount_ - 1 : 0;
      backfill(tracks);
    }
  } else if (run_.active && ++run_.misses >= kRunMisses) {
    startRun();
  }
  return p;
}

}  // namespace avi2zeb
