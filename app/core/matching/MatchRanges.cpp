#include "MatchRanges.h"

#include <algorithm>
#include <array>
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

const SignatureTrack* trackOf(const std::vector<SignatureTrack>& tracks, int film) {
  return film >= 0 && film < static_cast<int>(tracks.size()) && !tracks[film].empty()
             ? &tracks[film]
             : nullptr;
}

// Whether `signature`, of the frame at `sourceMs`, is near the film frame
// that `line` puts it on or one of that frame's neighbours; never for a
// position more than a frame outside the film, nor for a blank film frame
// (black: there is no picture to agree with, and a copy's burnt-in boxes
// over black would).
bool fitsLine(const SignatureTrack& track, const Line& line, int32_t sourceMs,
              const FrameSignature& signature, int maxDistance, int ignoredCells) {
  const double ms = line.at(sourceMs);
  const double interval = track.frameInterval();
  if (ms < track.timeAt(0) - interval || ms > track.timeAt(track.size() - 1) + interval)
    return false;
  const int k = track.frameAt(ms);
  const int last = static_cast<int>(track.size()) - 1;
  int best = 1 << 30;
  for (int j = std::max(0, k - 1); j <= std::min(last, k + 1); ++j)
    if (!IsBlankSignature(track.at(j)))
      best = std::min(best, TrimmedSignatureDistance(signature, track.at(j), ignoredCells));
  return best <= maxDistance;
}

// Moves `line` to where the pictures of its frames agree best with the film
// frames it puts them on: shifts of up to kRefineFrames film frames and rates
// up to 5 % either way (in steps of 0.5 %), turned about the middle of the
// frames. The engine's positions, which the line is fitted to, may all lie a
// few frames off (dark scenes, copies that meet their keys badly). A
// candidate is taken only when it lowers the summed distance by more than
// 2 %, so a still scene, where every shift looks alike, keeps its line.
// Long lines are judged on kRefineSamples frames spread over them.
constexpr int kRefineFrames = 4;
constexpr size_t kRefineSamples = 300;
Line refineLine(const Line& line, const std::vector<int>& frameIds,
                const std::vector<FrameMatch>& frames, const SignatureTrack& track,
                const std::vector<FrameSignature>& signatures, const RangeRules& rules) {
  if (frameIds.empty()) return line;
  std::vector<int> used;
  const size_t n = frameIds.size();
  const size_t count = std::min(n, kRefineSamples);
  for (size_t k = 0; k < count; ++k) used.push_back(frameIds[k * n / count]);
  const double interval = track.frameInterval();
  const double middle =
      0.5 * (frames[frameIds.front()].sourceMs + frames[frameIds.back()].sourceMs);
  // The candidates put a frame on few film frames near where the line puts
  // it: each distance is computed once.
  constexpr int kReach = 32;
  std::vector<int> near(used.size());
  std::vector<int> known(used.size() * (2 * kReach + 1), -1);
  for (size_t u = 0; u < used.size(); ++u)
    near[u] = track.frameAt(line.at(frames[used[u]].sourceMs));
  auto distance = [&](size_t u, int k) {
    const int slot = k - near[u] + kReach;
    int unkept = -1;  // beyond the reach: computed, not kept
    int& d = slot < 0 || slot > 2 * kReach
                 ? unkept
                 : known[u * (2 * kReach + 1) + static_cast<size_t>(slot)];
    if (d < 0)
      d = TrimmedSignatureDistance(signatures[used[u]], track.at(static_cast<size_t>(k)),
                                   rules.ignoredCells);
    return d;
  };
  auto total = [&](const Line& l) {
    int64_t sum = 0;
    for (size_t u = 0; u < used.size(); ++u)
      sum += distance(u, track.frameAt(l.at(frames[used[u]].sourceMs)));
    return sum;
  };
  const int64_t start = total(line);
  Line best = line;
  int64_t bestTotal = start;
  for (int change = -10; change <= 10; ++change)
    for (int shift = -kRefineFrames; shift <= kRefineFrames; ++shift) {
      if (change == 0 && shift == 0) continue;
      Line l;
      l.rate = std::clamp(line.rate * (1.0 + change * 0.005), rules.minRate, rules.maxRate);
      l.offset = line.at(middle) + shift * interval - l.rate * middle;
      const int64_t t = total(l);
      if (t < bestTotal) {
        bestTotal = t;
        best = l;
      }
    }
  return bestTotal * 50 < start * 49 ? best : line;
}

// Summed distance of the pictures of `ids` to the film frames `line` puts
// them on (flat frames left out; a long line judged on kRefineSamples frames
// spread over it); -1 when it puts one outside the film.
int64_t lineDistance(const SignatureTrack& track, const Line& line, const std::vector<int>& ids,
                     const std::vector<FrameMatch>& frames,
                     const std::vector<FrameSignature>& signatures, int ignoredCells) {
  const double interval = track.frameInterval();
  const size_t n = ids.size(), count = std::min(n, kRefineSamples);
  int64_t sum = 0;
  for (size_t k = 0; k < count; ++k) {
    const int i = ids[k * n / count];
    if (frames[i].flat) continue;
    const double ms = line.at(frames[i].sourceMs);
    if (ms < track.timeAt(0) - interval || ms > track.timeAt(track.size() - 1) + interval)
      return -1;
    sum += TrimmedSignatureDistance(signatures[i], track.at(static_cast<size_t>(track.frameAt(ms))),
                                    ignoredCells);
  }
  return sum;
}

// How much farther (per cent) a longer neighbour's line may put a line's
// frames from their film frames and still take them.
constexpr int kYieldMargin = 2;

// Line `id` claims the frames on from each end of [first, last] that are
// `open` to it for as long as their pictures agree with it (`fits`); flat
// frames are passed over but not claimed. `take(i)` claims frame i.
template <class Open, class Fits, class Take>
void ClaimBeyondEnds(const std::vector<FrameMatch>& frames, int first, int last, const Open& open,
                     const Fits& fits, const Take& take) {
  for (int i = first - 1; i >= 0 && open(i); --i) {
    if (frames[i].flat) continue;
    if (!fits(i)) break;
    take(i);
  }
  for (int i = last + 1; i < static_cast<int>(frames.size()) && open(i); ++i) {
    if (frames[i].flat) continue;
    if (!fits(i)) break;
    take(i);
  }
}

// What the changes between frames say of a line: pairs of frames of the
// searched video about kMotionSpanMs apart, each set against the pair of film
// frames the line puts them on. A pair moves when the film's change is at
// least kMotionNorm (the Euclidean length of the cell differences), or the
// searched video's is at least kCopyMotionNorm (higher: a copy's compression
// noise changes its cells from frame to frame where the film's stay); it
// agrees when the two changes point the same way (cosine of at least
// kMotionAgreement). On a copy nearly every moving pair agrees; on other
// moments of the same fixed scene the background cancels out and what moves
// lies elsewhere, and a held still set against a moving film has no change
// of its own: such pairs disagree.
constexpr int32_t kMotionSpanMs = 400;
constexpr double kMotionNorm = 60.0;
constexpr double kCopyMotionNorm = 120.0;
constexpr double kMotionAgreement = 0.7;

struct MotionPair {
  int first = -1, second = -1;  // frame indices
  bool agrees = false;
};

// The moving pairs of `ids` (rising frame indices) on `line`.
std::vector<MotionPair> MovingPairs(const SignatureTrack& track, const Line& line,
                                    const std::vector<int>& ids,
                                    const std::vector<FrameMatch>& frames,
                                    const std::vector<FrameSignature>& signatures) {
  std::vector<MotionPair> pairs;
  size_t b = 0;
  for (size_t a = 0; a < ids.size(); ++a) {
    const int i = ids[a];
    if (frames[i].flat) continue;
    b = std::max(b, a + 1);
    while (b < ids.size() && frames[ids[b]].sourceMs < frames[i].sourceMs + kMotionSpanMs) ++b;
    if (b >= ids.size()) break;
    const int j = ids[b];
    if (frames[j].flat) continue;
    const int ki = track.frameAt(line.at(frames[i].sourceMs));
    const int kj = track.frameAt(line.at(frames[j].sourceMs));
    std::array<int, kSignatureCells> q;
    int64_t qq = 0;
    for (int c = 0; c < kSignatureCells; ++c) {
      q[c] = signatures[j].cells[c] - signatures[i].cells[c];
      qq += q[c] * q[c];
    }
    // The film's change between the frames the line gives, or between a
    // neighbour of either: a placement a frame off, or a film whose frames
    // are held longer than the span, moves the change by a frame. The
    // neighbours are tried only when the frames the line gives disagree.
    const int last = static_cast<int>(track.size()) - 1;
    auto filmChange = [&](int di, int dj, int64_t& ff, int64_t& qf) {
      const FrameSignature& filmA = track.at(static_cast<size_t>(std::clamp(ki + di, 0, last)));
      const FrameSignature& filmB = track.at(static_cast<size_t>(std::clamp(kj + dj, 0, last)));
      ff = qf = 0;
      for (int c = 0; c < kSignatureCells; ++c) {
        const int f = filmB.cells[c] - filmA.cells[c];
        ff += f * f;
        qf += q[c] * f;
      }
    };
    auto same = [&](int64_t ff, int64_t qf) {
      return qq > 0 && ff > 0 &&
             static_cast<double>(qf) >= kMotionAgreement * std::sqrt(static_cast<double>(qq) * ff);
    };
    int64_t ff = 0, qf = 0;
    filmChange(0, 0, ff, qf);
    const bool moving = static_cast<double>(qq) >= kCopyMotionNorm * kCopyMotionNorm ||
                        static_cast<double>(ff) >= kMotionNorm * kMotionNorm;
    bool agrees = same(ff, qf);
    for (int di = -1; di <= 1 && moving && !agrees; ++di)
      for (int dj = -1; dj <= 1 && !agrees; ++dj) {
        if (di == 0 && dj == 0) continue;
        filmChange(di, dj, ff, qf);
        agrees = same(ff, qf);
      }
    if (!moving) continue;
    pairs.push_back({i, j, agrees});
  }
  return pairs;
}

// A line stands over the stretch of its moving pairs where agreement
// outweighs disagreement most, a disagreeing pair counting
// kDisagreementWeight agreeing ones (so at least two in three agree there),
// when at least kMinAgreeingPairs pairs of it agree, or all of the line's
// pairs do. With fewer than
// kMinMovingPairs moving pairs in all, nothing moves enough to judge by (a
// slideshow of held pictures, a still scene): the line stands when none of
// them disagrees, or when the engine itself placed at least kMinPlacedShare
// of its frames on it. A line of mirror images stands without motion only
// when none of its pairs disagrees and the engine placed at least
// kMinStillMirrorFrames frames on it, kMinStillMirrorShare of those it
// reports: the mirror image of a still picture (a chessboard, a face, a
// building) often looks like another picture of the same kind for a few
// frames (the mirror images of a slideshow of one chessboard's poses met
// another pose for 12), but not for seconds of a still scene placed frame
// after frame on its film that changes, if only a little, under it.
constexpr int kDisagreementWeight = 2;
constexpr int kMinAgreeingPairs = 8;
constexpr size_t kMinMovingPairs = 3;
constexpr double kMinPlacedShare = 0.5;
constexpr size_t kMinStillMirrorFrames = 48;
constexpr double kMinStillMirrorShare = 0.8;
// ... and only where the film frames it runs over are not one held picture
// (some differ from the first by at least this SignatureDistance).
constexpr int kMinStillMirrorFilmChange = 200;

// The stretch of `ids` (the frames a line reports; `placed` of them, from
// `firstPlaced` to `lastPlaced`, placed on it by the engine) that the
// changes between frames confirm as a copy: [first, last] frame indices, or
// {-1, -1} when they do not. Beyond the confirmed stretch the line may have
// run on into other footage of the same scene, its frames joined for their
// still background alone: an end is cut back to the stretch where
// kMinMovingPairs or more pairs beyond it disagree, but never past a frame
// the engine placed on the line.
std::pair<int, int> ConfirmedStretch(const std::vector<MotionPair>& pairs,
                                     const std::vector<int>& ids, size_t placed, int firstPlaced,
                                     int lastPlaced, bool mirrored, bool filmChanges) {
  if (pairs.size() < kMinMovingPairs) {
    bool contradicted = false;
    for (const MotionPair& pair : pairs) contradicted = contradicted || !pair.agrees;
    if (mirrored) {
      if (contradicted || !filmChanges || placed < kMinStillMirrorFrames ||
          static_cast<double>(placed) < kMinStillMirrorShare * static_cast<double>(ids.size()))
        return {-1, -1};
      return {ids.front(), ids.back()};
    }
    if (!contradicted ||
        static_cast<double>(placed) >= kMinPlacedShare * static_cast<double>(ids.size()))
      return {ids.front(), ids.back()};
    return {-1, -1};
  }
  // The best-scoring run of pairs (Kadane's scan).
  int best = 0, bestFrom = -1, bestTo = -1, score = 0, from = 0;
  for (int p = 0; p < static_cast<int>(pairs.size()); ++p) {
    if (score <= 0) {
      score = 0;
      from = p;
    }
    score += pairs[p].agrees ? 1 : -kDisagreementWeight;
    if (score > best) {
      best = score;
      bestFrom = from;
      bestTo = p;
    }
  }
  if (bestFrom < 0) return {-1, -1};
  int agreeing = 0;
  for (int p = bestFrom; p <= bestTo; ++p) agreeing += pairs[p].agrees;
  // A short line (a clip of a second) stands with fewer when every moving
  // pair of it agrees.
  if (agreeing < kMinAgreeingPairs && static_cast<size_t>(agreeing) < pairs.size()) return {-1, -1};
  size_t before = 0, after = 0;  // disagreeing pairs beyond the stretch
  for (int p = 0; p < static_cast<int>(pairs.size()); ++p) {
    if (pairs[p].agrees) continue;
    if (p < bestFrom) ++before;
    if (p > bestTo) ++after;
  }
  int first = ids.front(), last = ids.back();
  if (before >= kMinMovingPairs) first = std::min(pairs[bestFrom].first, firstPlaced);
  if (after >= kMinMovingPairs) last = std::max(pairs[bestTo].second, lastPlaced);
  return {first, last};
}

}  // namespace

double MotionShare(const RangeEvidence& e) {
  const double agreeing = std::clamp(e.agreeingPairs, 0, std::max(e.movingPairs, 0));
  return (agreeing + kPriorCount * kUnknownShare) / (std::max(e.movingPairs, 0) + kPriorCount);
}

double SteadyShare(const RangeEvidence& e) {
  if (e.placements <= 0) return 0.0;
  const int steady = std::clamp(e.steadyPlacements, 0, e.placements);
  const int drawn = std::clamp(e.lineFrames, 0, steady);  // what the line was drawn through
  return (steady - drawn + kPriorCount * kUnknownShare) / (e.placements - drawn + kPriorCount);
}

double CoveredShare(const RangeEvidence& e) {
  return e.stretchFrames > 0 ? std::min(1.0, static_cast<double>(e.frames) / e.stretchFrames) : 0.0;
}

double RangeConfidence(const RangeEvidence& e) {
  const double c = std::pow(MotionShare(e), kMotionWeight) *
                   std::pow(SteadyShare(e), kSteadyWeight) *
                   std::pow(CoveredShare(e), kCoverageWeight);
  return std::clamp(c, 0.0, 1.0);
}

double FilmConfidence(const std::vector<MatchRange>& filmRanges) {
  double matching = 0.0, all = 0.0;
  int64_t matchingFrames = 0, allFrames = 0;
  for (const MatchRange& r : filmRanges) {
    const int64_t n = std::max(r.frames, 1);
    all += r.confidence * static_cast<double>(n);
    allFrames += n;
    if (IsPossibleMatch(r.confidence)) continue;
    matching += r.confidence * static_cast<double>(n);
    matchingFrames += n;
  }
  if (matchingFrames > 0) return matching / static_cast<double>(matchingFrames);
  return allFrames > 0 ? all / static_cast<double>(allFrames) : 0.0;
}

double ShownConfidence(double confidence, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // A hair above the cut keeps a value computed as 0.69999999 from showing
  // 0.69; it is far below any difference the shares can make.
  double shown = std::floor(std::clamp(confidence, 0.0, 1.0) * scale + 1e-9) / scale;
  if (IsPossibleMatch(confidence) && !IsPossibleMatch(shown)) shown -= 1.0 / scale;
  return std::max(shown, 0.0);
}

ResolvedMatches ResolveMatches(const std::vector<FrameMatch>& frames,
                               const std::vector<SignatureTrack>& tracks, const RangeRules& rules,
                               const std::vector<FrameSignature>& signatures) {
  ResolvedMatches out;
  out.frames = frames;
  for (FrameMatch& f : out.frames) {
    f.film = -1;
    f.filmMs = 0;
    f.similarity = 0.0;
    f.mirrored = false;
  }

  std::map<int, std::vector<int>> byFilm;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].film >= 0 && !frames[i].flat)
      byFilm[frames[i].film].push_back(static_cast<int>(i));

  // Allowed distance of a frame's position from its line.
  auto toleranceOf = [&](int film) {
    const SignatureTrack* track = trackOf(tracks, film);
    return track ? std::max(rules.toleranceFrames * track->frameInterval(), 50.0)
                 : rules.untrackedToleranceMs;
  };
  std::vector<Segment> segments;
  for (auto& [film, points] : byFilm) {
    FilmLines lines(frames, std::move(points), toleranceOf(film), rules);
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
  // Which range reports each frame: first the frames the engine matched and
  // a line confirmed.
  std::vector<int> claim(frames.size(), -1);
  for (size_t s = 0; s < segments.size(); ++s)
    for (const int i : segments[s].inliers) claim[i] = static_cast<int>(s);
  const bool checkable = signatures.size() == frames.size();
  // A frame looked at as its mirror image carries the mirror image's
  // signature. A line of mirrored matches (most of its engine matches were
  // mirror images) compares its film's frames with every frame's mirror
  // image, the others with the frames as they are; a signature is turned
  // round by reversing its rows, the key area being centred.
  std::vector<bool> mirroredLine(segments.size(), false);
  for (size_t s = 0; s < segments.size(); ++s) {
    const auto n = std::count_if(segments[s].inliers.begin(), segments[s].inliers.end(),
                                 [&](int i) { return frames[i].mirrored; });
    mirroredLine[s] = 2 * n > static_cast<std::ptrdiff_t>(segments[s].inliers.size());
  }
  std::vector<FrameSignature> asPlain, asMirror;
  const bool anyMirrored = checkable && std::any_of(frames.begin(), frames.end(),
                                                    [](const FrameMatch& f) { return f.mirrored; });
  if (anyMirrored) {
    asPlain = signatures;
    asMirror = signatures;
    for (size_t i = 0; i < frames.size(); ++i)
      (frames[i].mirrored ? asPlain : asMirror)[i] = MirroredSignature(signatures[i]);
  }
  auto signaturesOf = [&](size_t s) -> const std::vector<FrameSignature>& {
    if (!anyMirrored) return signatures;
    return mirroredLine[s] ? asMirror : asPlain;
  };
  if (checkable)
    for (size_t s = 0; s < segments.size(); ++s)
      if (const SignatureTrack* track = trackOf(tracks, segments[s].film))
        segments[s].line = refineLine(segments[s].line, segments[s].inliers, frames, *track,
                                      signaturesOf(s), rules);

  // Whether frame i's picture is plainly not the film frame line s puts it
  // on: a line of a film with a track, a frame with a picture.
  auto showsNot = [&](int s, int i) {
    const SignatureTrack* track = trackOf(tracks, segments[s].film);
    return checkable && track && !frames[i].flat &&
           !fitsLine(*track, segments[s].line, frames[i].sourceMs, signaturesOf(s)[i],
                     rules.maxSignatureDistance, rules.ignoredCells);
  };
  // A frame is open to line `id` when no line claims it, or a line of another
  // film does whose film frame its picture does not show: in a large
  // collection the engine meets, for frames of little texture (a sketch on a
  // plain wall), a similar key of some other film, and a few such frames in
  // a row make a line of their own that would cut the copy short. A frame
  // a mirrored line of another film claims is open to a line of frames as
  // they are: a picture that shows a film as it is was no mirror image. The
  // caller still asks that the picture agree with line `id`. Lines robbed
  // this way are judged again below.
  std::vector<bool> robbed(segments.size(), false);
  auto openTo = [&](int id, int i) {
    const int o = claim[i];
    return o < 0 || (o != id && segments[o].film != segments[id].film &&
                     ((mirroredLine[o] && !mirroredLine[id]) || showsNot(o, i)));
  };
  auto takeFor = [&](int id, int i) {
    if (claim[i] >= 0) robbed[claim[i]] = true;
    claim[i] = id;
  };
  for (size_t s = 0; s < segments.size(); ++s) {
    const Segment& seg = segments[s];
    const int id = static_cast<int>(s);
    const SignatureTrack* track = trackOf(tracks, seg.film);
    // Whether frame i shows the film frame the line puts it on (or a
    // neighbour of it).
    auto fits = [&](int i) {
      if (!checkable || !track || frames[i].flat) return false;
      return fitsLine(*track, seg.line, frames[i].sourceMs, signaturesOf(s)[i],
                      rules.maxSignatureDistance, rules.ignoredCells);
    };
    const int first = seg.inliers.front(), last = seg.inliers.back();
    size_t next = 0;  // next inlier
    for (int i = first; i <= last; ++i) {
      if (claim[i] == id) {
        ++next;
        continue;
      }
      // A gap: a short one is filled as it is, a longer one frame by frame
      // where the picture agrees; never a flat frame, nor one another line
      // claims unless it is open to this one and its picture agrees.
      if (frames[i].flat) continue;
      if (claim[i] >= 0) {
        if (openTo(id, i) && fits(i)) takeFor(id, i);
        continue;
      }
      const int before = seg.inliers[next - 1];
      const int after = seg.inliers[next];
      if (frames[after].sourceMs - frames[before].sourceMs <= rules.maxGapMs || fits(i))
        claim[i] = id;
    }
    // Beyond the ends, as far as the pictures agree.
    ClaimBeyondEnds(
        frames, first, last, [&](int i) { return openTo(id, i); }, fits,
        [&](int i) { takeFor(id, i); });
  }

  // Once more over every frame a line now reports: the joined frames carry
  // it beyond the engine's matches, where a rate a little off shows. The
  // moved line may then meet frames it missed, inside its reach or beyond.
  // A line that stays where it is, and so joins nothing, is not judged again.
  std::vector<bool> moving(segments.size(), true);
  if (checkable)
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::vector<int>> reported(segments.size());
      for (int i = 0; i < static_cast<int>(frames.size()); ++i)
        if (claim[i] >= 0) reported[claim[i]].push_back(i);
      for (size_t s = 0; s < segments.size(); ++s) {
        const SignatureTrack* track = trackOf(tracks, segments[s].film);
        if (!track || reported[s].empty() || !moving[s]) continue;
        const Line before = segments[s].line;
        const Line& line = segments[s].line =
            refineLine(before, reported[s], frames, *track, signaturesOf(s), rules);
        moving[s] = line.offset != before.offset || line.rate != before.rate;
        if (!moving[s]) continue;
        const int id = static_cast<int>(s);
        auto fits = [&](int i) {
          return !frames[i].flat && fitsLine(*track, line, frames[i].sourceMs, signaturesOf(s)[i],
                                             rules.maxSignatureDistance, rules.ignoredCells);
        };
        const int first = reported[s].front(), last = reported[s].back();
        for (int i = first; i <= last; ++i)
          if (openTo(id, i) && fits(i)) takeFor(id, i);
        ClaimBeyondEnds(
            frames, first, last, [&](int i) { return openTo(id, i); }, fits,
            [&](int i) { takeFor(id, i); });
      }
    }

  // A line that lost frames to another film's line stands only on as many
  // of the engine's own placements as any line needs.
  for (size_t s = 0; s < segments.size(); ++s) {
    if (!robbed[s]) continue;
    const int id = static_cast<int>(s);
    const auto kept = std::count_if(segments[s].inliers.begin(), segments[s].inliers.end(),
                                    [&](int i) { return claim[i] == id; });
    if (kept >= rules.minFrames) continue;
    for (int& c : claim)
      if (c == id) c = -1;
  }

  // A line the pictures do not prefer gives way to a longer neighbour of the
  // same film: a copy goes on along one line, and where the pictures cannot
  // tell lines apart (a still or dark scene) a short line is only where the
  // engine's placements drifted. Its frames go to the neighbour's line when
  // that puts them on film frames they agree with as well (within
  // kYieldMargin per cent). Shorter lines are judged first, so they join the
  // longest.
  if (checkable && segments.size() > 1) {
    std::vector<std::vector<int>> reported(segments.size());
    for (int i = 0; i < static_cast<int>(frames.size()); ++i)
      if (claim[i] >= 0) reported[claim[i]].push_back(i);
    std::vector<size_t> order(segments.size());
    for (size_t s = 0; s < order.size(); ++s) order[s] = s;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return reported[a].size() < reported[b].size(); });
    for (const size_t s : order) {
      const SignatureTrack* track = trackOf(tracks, segments[s].film);
      if (!track || reported[s].empty()) continue;
      int64_t own = -2;  // computed when a neighbour is judged
      int into = -1;
      int64_t intoDistance = 0;
      for (const int step : {-1, 1}) {
        // The nearest line on that side that still reports frames.
        int n = static_cast<int>(s) + step;
        while (n >= 0 && n < static_cast<int>(segments.size()) && reported[n].empty()) n += step;
        if (n < 0 || n >= static_cast<int>(segments.size())) continue;
        if (segments[n].film != segments[s].film || reported[n].size() <= reported[s].size())
          continue;
        // Only a neighbour that the frames continue: nothing but flat frames
        // between them.
        const int from = n < static_cast<int>(s) ? reported[n].back() : reported[s].back();
        const int to = n < static_cast<int>(s) ? reported[s].front() : reported[n].front();
        bool next = true;
        for (int i = from + 1; next && i < to; ++i) next = frames[i].flat;
        if (!next) continue;
        // A neighbour that puts the frames where their own line does
        // changes nothing.
        auto same = [&](int i) {
          const int32_t ms = frames[i].sourceMs;
          return track->frameAt(segments[n].line.at(ms)) == track->frameAt(segments[s].line.at(ms));
        };
        if (same(reported[s].front()) && same(reported[s].back())) continue;
        if (own == -2)
          own = lineDistance(*track, segments[s].line, reported[s], frames, signaturesOf(s),
                             rules.ignoredCells);
        if (own < 0) break;
        const int64_t d = lineDistance(*track, segments[n].line, reported[s], frames,
                                       signaturesOf(n), rules.ignoredCells);
        if (d < 0 || d * 100 > own * (100 + kYieldMargin)) continue;
        if (into < 0 || d < intoDistance) {
          into = n;
          intoDistance = d;
        }
      }
      if (into < 0) continue;
      for (const int i : reported[s]) claim[i] = into;
      reported[into].insert(reported[into].end(), reported[s].begin(), reported[s].end());
      std::sort(reported[into].begin(), reported[into].end());
      reported[s].clear();
      std::vector<int>& inliers = segments[into].inliers;
      inliers.insert(inliers.end(), segments[s].inliers.begin(), segments[s].inliers.end());
      std::sort(inliers.begin(), inliers.end());
      segments[s].inliers.clear();
    }
  }

  // A line stands only where the changes between frames confirm it: the
  // still background of a fixed scene agrees with every moment of it, what
  // moves does not. Without the pictures the engine's placements decide.
  if (checkable) {
    std::vector<std::vector<int>> reported(segments.size());
    for (int i = 0; i < static_cast<int>(frames.size()); ++i)
      if (claim[i] >= 0) reported[claim[i]].push_back(i);
    for (size_t s = 0; s < segments.size(); ++s) {
      const SignatureTrack* track = trackOf(tracks, segments[s].film);
      if (!track || reported[s].empty()) continue;
      const std::vector<MotionPair> pairs =
          MovingPairs(*track, segments[s].line, reported[s], frames, signaturesOf(s));
      size_t placed = 0;
      int firstPlaced = reported[s].back(), lastPlaced = reported[s].front();
      for (const int i : segments[s].inliers)
        if (claim[i] == static_cast<int>(s)) {
          ++placed;
          firstPlaced = std::min(firstPlaced, i);
          lastPlaced = std::max(lastPlaced, i);
        }
      // A mirrored line over a held picture (the film does not change under
      // it) is placed anywhere on it alike: no evidence at all.
      bool filmChanges = false;
      if (mirroredLine[s] && !track->empty()) {
        const FrameSignature& first = track->at(static_cast<size_t>(
            track->frameAt(segments[s].line.at(frames[reported[s].front()].sourceMs))));
        for (const int i : reported[s]) {
          const int f = track->frameAt(segments[s].line.at(frames[i].sourceMs));
          if (f >= 0 && SignatureDistance(first, track->at(static_cast<size_t>(f))) >=
                            kMinStillMirrorFilmChange) {
            filmChanges = true;
            break;
          }
        }
      }
      const auto [from, to] = ConfirmedStretch(pairs, reported[s], placed, firstPlaced, lastPlaced,
                                               mirroredLine[s], filmChanges);
      for (const int i : reported[s])
        if (i < from || i > to) claim[i] = -1;
    }
  }

  // The frames each line reports, placed on it; then one range per line, or
  // per run of lines of one film that continue each other (the same line
  // on both sides of a stretch where only flat frames lie between them).
  struct Group {
    int film = -1;
    Line line;
    int first = -1, last = -1, frames = 0, inliers = 0, mirrored = 0;
    double similarity = 0.0;
    size_t segment = 0;    // the (first) segment: whose signatures it compares
    std::vector<int> ids;  // the frames it reports, rising
  };
  std::vector<Group> groups(segments.size());
  for (size_t s = 0; s < segments.size(); ++s) {
    const Segment& seg = segments[s];
    Group& g = groups[s];
    g.film = seg.film;
    g.line = seg.line;
    g.segment = s;
    for (const int i : seg.inliers)
      if (claim[i] == static_cast<int>(s)) {
        ++g.inliers;
        g.similarity += frames[i].similarity;
        if (frames[i].mirrored) ++g.mirrored;
      }
  }
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    if (claim[i] < 0) continue;
    Group& g = groups[claim[i]];
    if (g.first < 0) g.first = i;
    g.last = i;
    ++g.frames;
    g.ids.push_back(i);
    FrameMatch& f = out.frames[i];
    f.film = g.film;
    f.filmMs = placeOn(trackOf(tracks, g.film), g.line.at(frames[i].sourceMs));
    f.similarity = frames[i].film == g.film ? frames[i].similarity : 0.0;
    f.mirrored = 2 * g.mirrored > g.inliers;
  }
  // A line that gave its frames away reports nothing.
  groups.erase(
      std::remove_if(groups.begin(), groups.end(), [](const Group& g) { return g.frames == 0; }),
      groups.end());
  std::sort(groups.begin(), groups.end(),
            [](const Group& a, const Group& b) { return a.first < b.first; });
  std::vector<Group> merged;
  for (const Group& g : groups) {
    if (!merged.empty()) {
      Group& m = merged.back();
      bool onlyFlat = m.film == g.film;
      for (int i = m.last + 1; onlyFlat && i < g.first; ++i) onlyFlat = frames[i].flat;
      const double at = frames[g.first].sourceMs;
      if (onlyFlat && std::fabs(m.line.at(at) - g.line.at(at)) <= toleranceOf(g.film) &&
          std::fabs(m.line.rate - g.line.rate) <= 0.02 * g.line.rate) {
        if (g.inliers > m.inliers) m.line = g.line;
        m.last = g.last;
        m.frames += g.frames;
        m.inliers += g.inliers;
        m.mirrored += g.mirrored;
        m.similarity += g.similarity;
        m.ids.insert(m.ids.end(), g.ids.begin(), g.ids.end());
        continue;
      }
    }
    merged.push_back(g);
  }
  for (const Group& g : merged) {
    MatchRange range;
    range.film = g.film;
    range.rate = g.line.rate;
    range.frames = g.frames;
    range.sourceStartMs = frames[g.first].sourceMs;
    range.sourceEndMs = frames[g.last].sourceMs;
    range.filmStartMs = out.frames[g.first].filmMs;
    range.filmEndMs = out.frames[g.last].filmMs;
    range.meanSimilarity = g.inliers ? g.similarity / g.inliers : 0.0;
    range.mirrored = 2 * g.mirrored > g.inliers;
    // The evidence of the range, as its confidence weighs it (MatchRanges.h).
    RangeEvidence e;
    e.frames = g.frames;
    e.lineFrames = rules.minFrames;
    const double steady = std::max(kSteadyToleranceMs, toleranceOf(g.film));
    for (int i = g.first; i <= g.last; ++i) {
      if (frames[i].flat) continue;
      ++e.stretchFrames;
      if (frames[i].film != g.film) continue;
      ++e.placements;
      if (std::fabs(frames[i].filmMs - g.line.at(frames[i].sourceMs)) <= steady)
        ++e.steadyPlacements;
    }
    if (const SignatureTrack* track = trackOf(tracks, g.film); checkable && track)
      for (const MotionPair& pair :
           MovingPairs(*track, g.line, g.ids, frames, signaturesOf(g.segment))) {
        ++e.movingPairs;
        e.agreeingPairs += pair.agrees ? 1 : 0;
      }
    range.motion = MotionShare(e);
    range.steadiness = SteadyShare(e);
    range.coverage = CoveredShare(e);
    range.confidence = RangeConfidence(e);
    out.ranges.push_back(range);
  }
  return out;
}

ResolvedMatches MergeRuns(const std::vector<PartRun>& parts,
                          const std::vector<SignatureTrack>& tracks, const RangeRules& rules) {
  if (parts.empty() || !parts[0].frames) return {};
  const size_t n = parts[0].frames->size();
  std::vector<FrameMatch> frames(n);
  std::vector<FrameSignature> signatures;
  bool withSignatures = true;
  for (const PartRun& p : parts)
    withSignatures = withSignatures && p.signatures && p.signatures->size() == p.frames->size();
  if (withSignatures) signatures.resize(n);
  // How far part p's match of frame k is from its film's frame in picture;
  // -1 when that cannot be told (no signatures, or the film has no track).
  auto pictureDistance = [&](size_t p, size_t k, int film) {
    if (!withSignatures) return -1;
    const SignatureTrack* track = trackOf(tracks, film);
    if (!track || track->empty()) return -1;
    const int at = track->frameAt((*parts[p].frames)[k].filmMs);
    return SignatureDistance((*parts[p].signatures)[k], track->at(static_cast<size_t>(at)));
  };
  for (size_t k = 0; k < n; ++k) {
    FrameMatch best = (*parts[0].frames)[k];
    size_t from = 0;
    best.film = -1;
    best.filmMs = 0;
    best.similarity = 0.0;
    int bestDistance = -1;
    // Each part's engine compares its own films only: of their matches the
    // one whose film frame shows the picture is taken, as one index's search
    // takes it among the films its engine reports (FilmIndex); without
    // signatures, the engine's similarity decides.
    for (size_t p = 0; p < parts.size(); ++p) {
      if (!parts[p].frames || k >= parts[p].frames->size()) continue;
      const FrameMatch& m = (*parts[p].frames)[k];
      if (m.film < 0) continue;
      const int film = parts[p].firstFilm + m.film;
      const int distance = pictureDistance(p, k, film);
      bool better = m.similarity > best.similarity;
      if (distance >= 0 && bestDistance >= 0)
        better = distance < bestDistance || (distance == bestDistance && better);
      better = better || best.film < 0;
      if (!better) continue;
      best = m;
      best.film = film;
      bestDistance = distance;
      from = p;
    }
    frames[k] = best;
    if (withSignatures) signatures[k] = (*parts[from].signatures)[k];
  }
  return ResolveMatches(frames, tracks, rules, signatures);
}

std::vector<const MatchRange*> RangesOfFrames(const std::vector<FrameMatch>& frames,
                                              const std::vector<MatchRange>& ranges) {
  std::vector<const MatchRange*> out(frames.size(), nullptr);
  for (const MatchRange& m : ranges) {
    // Frames are in source order: the range's frames lie from its start on.
    auto first = std::lower_bound(frames.begin(), frames.end(), m.sourceStartMs,
                                  [](const FrameMatch& f, int32_t ms) { return f.sourceMs < ms; });
    for (auto it = first; it != frames.end() && it->sourceMs <= m.sourceEndMs; ++it)
      if (it->film == m.film && !out[static_cast<size_t>(it - frames.begin())])
        out[static_cast<size_t>(it - frames.begin())] = &m;
  }
  return out;
}

std::vector<bool> CountedFrames(const std::vector<FrameMatch>& frames,
                                const std::vector<MatchRange>& ranges) {
  const std::vector<const MatchRange*> in = RangesOfFrames(frames, ranges);
  std::vector<bool> out(frames.size(), false);
  for (size_t k = 0; k < frames.size(); ++k)
    out[k] = frames[k].film >= 0 && !(in[k] && IsPossibleMatch(in[k]->confidence));
  return out;
}

}  // namespace avi2zeb
