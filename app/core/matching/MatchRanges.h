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

  bool operator==(const MatchRange&) const = default;
};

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
// takes the best match of any part (ties keep the earlier part's), its film
// numbered in the collection, with the signature of the part it came from
// (of the first part when none matched), and the ranges are resolved over
// the whole as ResolveMatches does with `tracks`, the collection's tracks by
// collection number. Every part must hold the same frames (the first part's
// count is used; a shorter part counts as unmatched beyond its end).
ResolvedMatches MergeRuns(const std::vector<PartRun>& parts,
                          const std::vector<SignatureTrack>& tracks, const RangeRules& rules = {});

}  // namespace avi2zeb
