// From frame-by-frame matches to what a user can trust: per film, ranges of
// the searched video that follow the film at a constant offset and rate.
//
// Consecutive frames of a copy keep a constant relation to the film's time:
// film ms = offset + rate x source ms (rate 1 for a plain copy, about 1.25
// for a 23.976 fps film whose frames were stamped 30 fps). That line is fitted robustly to the
// matched frames of each film; frames off the line are corrected onto it,
// short gaps of frames the search missed are filled, and matches that no
// line confirms (at least three frames) are dropped as chance hits.
#pragma once

#include <cstdint>
#include <vector>

#include "FrameSignature.h"

namespace avi2zeb {

// What one processed frame of the searched video gave.
struct FrameMatch {
  int32_t sourceMs = 0;     // presentation time of the frame
  int film = -1;            // 0-based film, -1 when nothing matched
  int32_t filmMs = 0;       // position in that film
  double similarity = 0.0;  // the engine's similarity of the match
  bool flat = false;        // too flat to identify anything: never matched
  // Searched as its mirror image (its signature is the mirror image's); a
  // matched frame was matched as the mirror image of the film.
  bool mirrored = false;
};

// One stretch of the searched video found in a stored film.
struct MatchRange {
  int film = -1;  // 0-based
  int32_t sourceStartMs = 0, sourceEndMs = 0;
  int32_t filmStartMs = 0, filmEndMs = 0;
  int frames = 0;               // frames of the searched video counted as this film
  double meanSimilarity = 0.0;  // over the frames the engine itself matched
  double rate = 1.0;            // film time per source time
  bool mirrored = false;        // most of its engine matches were mirror images
  // How far the evidence bears the range out, in [0, 1] (RangeConfidence of
  // the three shares below); a range below kMatchConfidence is only a
  // possible match. A range made by hand, without evidence, is a match.
  double confidence = 1.0;
  double motion = 1.0;      // MotionShare: changes between frames that agree
  double steadiness = 1.0;  // SteadyShare: the engine's placements on the line
  double coverage = 1.0;    // CoveredShare: frames of its stretch it reports

  bool operator==(const MatchRange&) const = default;
};

// ---- confidence ------------------------------------------------------------
// A range's confidence weighs three kinds of evidence the matcher has:
//
//   motion      the changes from frame to frame of the searched video agree
//               with those of the film frames the range puts them on (pairs
//               of frames about 0.4 s apart whose pictures change enough to
//               judge by; see MovingPairs in MatchRanges.cpp). A still
//               picture or background agrees with every moment of a fixed
//               scene, so without such pairs motion tells nothing.
//   steadiness  the engine's own placements of the range's frames in its film
//               follow the range's line (one rate of 0.5-2x) rather than
//               jumping about the film.
//   coverage    the range reports the frames of its stretch of the searched
//               video (flat frames left out) rather than a scattering of them.
//
// confidence = motion^kMotionWeight x steadiness^kSteadyWeight
//              x coverage^kCoverageWeight   (the weights sum to 1)
//
// so it is 1 only when every share is 1, and any share near 0 pulls it near
// 0. Motion weighs most: it is what tells a copy from other moments of the
// same scene (on the quality cases at least 83 % of a copy's moving pairs
// agree, at most 21 % of other minutes of the same camera's).
inline constexpr double kMotionWeight = 0.5;
inline constexpr double kSteadyWeight = 0.3;
inline constexpr double kCoverageWeight = 0.2;
// The motion and steadiness shares are shrunk towards kUnknownShare as if
// kPriorCount observations of unknown outcome had been seen: a range with
// no moving pair
// (a still scene, a slideshow, a search without the pictures) gets a motion
// share of kUnknownShare, one with a few pairs little more than its count
// says, one with hundreds its count. The steadiness leaves out the
// placements any line is drawn through (RangeRules::minFrames): three
// frames of a still background placed by chance on one line bear nothing
// out.
inline constexpr double kUnknownShare = 0.5;
inline constexpr double kPriorCount = 3.0;
// A placement of the engine counts as steady within kSteadyToleranceMs of
// the range's line (or the line's own tolerance, when larger): copies placed
// a few frames off (dark scenes, cropped copies) are steady, a frame the
// engine put seconds or minutes away in the film is a jump.
inline constexpr double kSteadyToleranceMs = 1000.0;
// The threshold: a range (and a film) of lower confidence is listed apart as
// a "possible match", and its frames are not counted in the share of the
// searched frames that match. A steady copy whose frames do not move (a
// still scene) reaches kUnknownShare^kMotionWeight = 0.71; without motion,
// a range reaches the threshold only with a steadiness of about 0.32 or more
// (of its placements beyond the three its line is drawn through, about two
// in three may jump elsewhere in the film, no more); still backgrounds that
// the engine placed all over the film fall below (BENCHMARKS.md: the
// copies of the quality cases score 0.71 and more, a still background
// matched across a film 0.40).
inline constexpr double kMatchConfidence = 0.5;

// The evidence of one range, counted.
struct RangeEvidence {
  int movingPairs = 0, agreeingPairs = 0;  // of the frames it reports
  int placements = 0;                      // frames of its stretch the engine placed in its film
  int steadyPlacements = 0;                // ... within the steady tolerance of its line
  int frames = 0;                          // frames it reports
  int stretchFrames = 0;                   // frames of its stretch that are not flat
  int lineFrames = 3;                      // placements a line needs (RangeRules::minFrames)
};

double MotionShare(const RangeEvidence& e);
double SteadyShare(const RangeEvidence& e);   // 0 without a placement
double CoveredShare(const RangeEvidence& e);  // 0 for an empty stretch
double RangeConfidence(const RangeEvidence& e);
// Whether a confidence is below the threshold: a possible match only.
inline bool IsPossibleMatch(double confidence) { return confidence < kMatchConfidence; }
// The range of its own film each frame of `frames` (in source order) lies
// in, or null; a frame two ranges of its film overlap lies in the first.
std::vector<const MatchRange*> RangesOfFrames(const std::vector<FrameMatch>& frames,
                                              const std::vector<MatchRange>& ranges);
// Whether each frame counts in the share of the searched frames that match:
// it matched a film, and not in a range that is only a possible match.
std::vector<bool> CountedFrames(const std::vector<FrameMatch>& frames,
                                const std::vector<MatchRange>& ranges);
// The confidence of a film: the frame-weighted mean of the confidences of
// its ranges that match, or of all its ranges when none does (then below
// the threshold); 0 for a film without ranges. A film is a possible match
// when its confidence is below the threshold, that is when none of its
// ranges matches.
double FilmConfidence(const std::vector<MatchRange>& filmRanges);
// A confidence for people: cut (not rounded) to `decimals` places, so that
// what is shown of a possible match never reaches the threshold.
double ShownConfidence(double confidence, int decimals = 2);

struct ResolvedMatches {
  std::vector<FrameMatch> frames;  // same length and order as the input
  std::vector<MatchRange> ranges;  // in source order
};

struct RangeRules {
  double minRate = 0.5, maxRate = 2.0;
  int minFrames = 3;        // a line needs this many matched frames
  int32_t maxGapMs = 2000;  // longest stretch without a match inside a range
  // Allowed distance from the line, in film frames; films without a track
  // (their positions are those of the matched keys) get `untrackedToleranceMs`.
  double toleranceFrames = 1.6;
  double untrackedToleranceMs = 1500.0;
  // A frame the engine did not place on a confirmed line (a longer gap, or
  // beyond either end of the range) joins the range when its picture is this
  // near (TrimmedSignatureDistance, leaving out the `ignoredCells` cells
  // that differ most: burnt-in boxes and subtitles) to the film frame the
  // line puts it on or to a neighbour of that frame. Unrelated pictures lie
  // far above it.
  int maxSignatureDistance = 1500;
  int ignoredCells = 16;
};

// `frames` in source order. `tracks[f]` (may be shorter than the film count,
// or empty) places positions on film f's own frames. `signatures`, when it
// has one per frame, holds each frame's signature: frames of a confirmed
// range that the engine missed or placed off the line are then checked
// against the film frames the line predicts, across gaps of any length and
// beyond the range's ends; and a line whose frames agree as well with the
// film frames a longer line of the same film puts them on, where the copy
// goes straight on from one to the other, gives them to that line.
ResolvedMatches ResolveMatches(const std::vector<FrameMatch>& frames,
                               const std::vector<SignatureTrack>& tracks,
                               const RangeRules& rules = {},
                               const std::vector<FrameSignature>& signatures = {});

// The frame-by-frame matches of one part of a collection searched on its
// own (a shard, or the index of another machine) over the same frames.
struct PartRun {
  int firstFilm = 0;  // collection number (0-based) of the part's film 0
  const std::vector<FrameMatch>* frames = nullptr;  // films 0-based in the part
  // One per frame, or none (as for ResolveMatches).
  const std::vector<FrameSignature>* signatures = nullptr;
};

// The matches of the whole collection as if it were one index: each frame
// takes the best match of any part, its film numbered in the collection.
// The best is the one whose film frame is nearest in picture to the part's
// signature of the frame, as one index's search chooses among the films its
// engine reports; without signatures, or for a film without a track, the
// engine's similarity (ties keep the earlier part's). The frame keeps the
// signature of the part it came from (of the first part when none matched),
// and the ranges are resolved over the whole as ResolveMatches does with
// `tracks`, the collection's tracks by collection number. Every part must
// hold the same frames (the first part's count is used; a shorter part
// counts as unmatched beyond its end).
ResolvedMatches MergeRuns(const std::vector<PartRun>& parts,
                          const std::vector<SignatureTrack>& tracks, const RangeRules& rules = {});

}  // namespace avi2zeb
