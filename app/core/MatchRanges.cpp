#include "MatchRanges.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace avi2zeb {

namespace {

struct Line {
  double offset = 0.0, rate = 1.0;  // film = offset + rate * source
  double at(double sourceMs) const { return offset + rate * sourceMs; }
};

struct Segment {
  int film = -1;
  Line line;
  std::vector<int> inliers;  // frame indices, rising
};

// The matched frames of one film and the search for lines through them.
class FilmLines {
 public:
  FilmLines(const std::vector<FrameMatch>& frames, std::vector<int> points, double tolerance,
            const RangeRules& rules)
      : frames_(frames),
        points_(std::move(points)),
        tolerance_(tolerance),
        rules_(rules),
        taken_(points_.size(), false) {}

  std::vector<Segment> find(int film) {
    std::vector<Segment> segments;
    const int n = static_cast<int>(points_.size());
    for (int a = 0; a < n; ++a) {
      if (taken_[a]) continue;
      std::vector<int> best;
      Line bestLine;
      for (const int step : {1, 2, 4, 8, 16, 32}) {
        const int b = a + step;
        if (b >= n) break;
        if (taken_[b]) continue;
        const double ds = src(b) - src(a);
        if (ds <= 0 || ds > 10000) continue;
        const double rate = (pos(b) - pos(a)) / ds;
        if (rate < rules_.minRate * 0.9 || rate > rules_.maxRate * 1.1) continue;
        const Line line{pos(a) - rate * src(a), rate};
        std::vector<int> in = extend(line, a, tolerance_ * 1.5);
        if (in.size() > best.size()) {
          best = std::move(in);
          bestLine = line;
        }
      }
      if (static_cast<int>(best.size()) < rules_.minFrames) continue;
      // Least squares over the inliers, then once more with the fitted line.
      Line line = fit(best, bestLine);
      std::vector<int> in = extend(line, a, tolerance_);
      if (static_cast<int>(in.size()) < rules_.minFrames) continue;
      line = fit(in, line);
      in = extend(line, a, tolerance_);
      if (static_cast<int>(in.size()) < rules_.minFrames) continue;
      Segment s;
      s.film = film;
      s.line = line;
      for (const int p : in) {
        taken_[p] = true;
        s.inliers.push_back(points_[p]);
      }
      std::sort(s.inliers.begin(), s.inliers.end());
      segments.push_back(std::move(s));
    }
    return segments;
  }

 private:
  double src(int p) const { return frames_[points_[p]].sourceMs; }
  double pos(int p) const { return frames_[points_[p]].filmMs; }

  // The points near `line`, reached from `seed` in both directions without a
  // gap longer than the rules allow.
  std::vector<int> extend(const Line& line, int seed, double tolerance) const {
    std::vector<int> in;
    if (std::fabs(pos(seed) - line.at(src(seed))) <= tolerance) in.push_back(seed);
    const int n = static_cast<int>(points_.size());
    double last = src(seed);
    for (int p = seed + 1; p < n; ++p) {
      if (src(p) - last > rules_.maxGapMs) break;
      if (taken_[p]) continue;
      if (std::fabs(pos(p) - line.at(src(p))) <= tolerance) {
        in.push_back(p);
        last = src(p);
      }
    }
    last = src(seed);
    for (int p = seed - 1; p >= 0; --p) {
      if (last - src(p) > rules_.maxGapMs) break;
      if (taken_[p]) continue;
      if (std::fabs(pos(p) - line.at(src(p))) <= tolerance) {
        in.push_back(p);
        last = src(p);
      }
    }
    std::sort(in.begin(), in.end());
    return in;
  }

  // Robust line through the points: the rate is the median of the slopes
  // between points half the stretch apart, the offset the median of what is
  // left; a few frames placed off by a frame or two do not move it. The rate
  // stays within the rules; over a short stretch it is `fallback`'s.
  Line fit(const std::vector<int>& in, const Line& fallback) const {
    const size_t n = in.size();
    double rate = fallback.rate;
    if (src(in.back()) - src(in.front()) >= 500.0) {
      const size_t h = std::max<size_t>(1, n / 2);
      std::vector<double> slopes;
      for (size_t k = 0; k + h < n; ++k) {
        const double ds = src(in[k + h]) - src(in[k]);
        if (ds > 0) slopes.push_back((pos(in[k + h]) - pos(in[k])) / ds);
      }
      if (!slopes.empty()) {
        std::nth_element(slopes.begin(), slopes.begin() + slopes.size() / 2, slopes.end());
        rate = slopes[slopes.size() / 2];
      }
    }
    rate = std::clamp(rate, rules_.minRate, rules_.maxRate);
    std::vector<double> offsets;
    offsets.reserve(n);
    for (const int p : in) offsets.push_back(pos(p) - rate * src(p));
    std::nth_element(offsets.begin(), offsets.begin() + n / 2, offsets.end());
    return Line{offsets[n / 2], rate};
  }

  const std::vector<FrameMatch>& frames_;
  std::vector<int> points_;
  double tolerance_;
  const RangeRules& rules_;
  std::vector<bool> taken_;
};

int32_t placeOn(const SignatureTrack* track, double ms) {
  if (track && !track->empty()) return track->timeAt(static_cast<size_t>(track->frameAt(ms)));
  return static_cast<int32_t>(std::lround(std::max(0.0, ms)));
}

}  // namespace

ResolvedMatches ResolveMatches(const std::vector<FrameMatch>& frames,
                               const std::vector<SignatureTrack>& tracks, const RangeRules& rules) {
  ResolvedMatches out;
  out.frames = frames;
  for (FrameMatch& f : out.frames) {
    f.film = -1;
    f.filmMs = 0;
    f.similarity = 0.0;
  }

  std::map<int, std::vector<int>> byFilm;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].film >= 0 && !frames[i].flat)
      byFilm[frames[i].film].push_back(static_cast<int>(i));

  std::vector<Segment> segments;
  for (auto& [film, points] : byFilm) {
    const SignatureTrack* track =
        film < static_cast<int>(tracks.size()) && !tracks[film].empty() ? &tracks[film] : nullptr;
    const double tolerance = track ? std::max(rules.toleranceFrames * track->frameInterval(), 50.0)
                                   : rules.untrackedToleranceMs;
    FilmLines lines(frames, std::move(points), tolerance, rules);
    for (Segment& s : lines.find(film)) segments.push_back(std::move(s));
  }

  // A frame shows one place of one film: of lines overlapping in time the one
  // with more frames stands; the others' frames are left to gap filling.
  std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    return a.inliers.size() > b.inliers.size();
  });
  std::vector<Segment> kept;
  for (Segment& s : segments) {
    const int32_t from = frames[s.inliers.front()].sourceMs;
    const int32_t to = frames[s.inliers.back()].sourceMs;
    bool overlaps = false;
    for (const Segment& k : kept)
      overlaps = overlaps || (from <= frames[k.inliers.back()].sourceMs &&
                              to >= frames[k.inliers.front()].sourceMs);
    if (!overlaps) kept.push_back(std::move(s));
  }
  segments = std::move(kept);
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    return a.inliers.front() < b.inliers.front();
  });
  // Frames the engine matched and a line confirmed.
  std::vector<int> owner(frames.size(), -1);
  for (size_t s = 0; s < segments.size(); ++s)
    for (const int i : segments[s].inliers) owner[i] = static_cast<int>(s);

  for (size_t s = 0; s < segments.size(); ++s) {
    const Segment& seg = segments[s];
    const SignatureTrack* track =
        seg.film < static_cast<int>(tracks.size()) && !tracks[seg.film].empty() ? &tracks[seg.film]
                                                                                : nullptr;
    MatchRange range;
    range.film = seg.film;
    range.rate = seg.line.rate;
    double similarity = 0.0;
    int next = 0;  // next inlier
    const int first = seg.inliers.front(), last = seg.inliers.back();
    for (int i = first; i <= last; ++i) {
      const bool inlier = owner[i] == static_cast<int>(s);
      if (inlier) {
        similarity += frames[i].similarity;
        ++next;
      } else {
        // A gap: filled only when it is short, the frame is not flat and no
        // other line claims it.
        if (frames[i].flat || owner[i] >= 0) continue;
        const int before = seg.inliers[next - 1];
        const int after = seg.inliers[next];
        if (frames[after].sourceMs - frames[before].sourceMs > rules.maxGapMs) continue;
      }
      FrameMatch& f = out.frames[i];
      f.film = seg.film;
      f.filmMs = placeOn(track, seg.line.at(frames[i].sourceMs));
      f.similarity = frames[i].film == seg.film ? frames[i].similarity : 0.0;
      ++range.frames;
    }
    range.sourceStartMs = frames[first].sourceMs;
    range.sourceEndMs = frames[last].sourceMs;
    range.filmStartMs = out.frames[first].filmMs;
    range.filmEndMs = out.frames[last].filmMs;
    range.meanSimilarity = similarity / seg.inliers.size();
    out.ranges.push_back(range);
  }
  return out;
}

}  // namespace avi2zeb
