// Copies that show only part of a film's picture: a wide band cut from a
// 4:3 film and letterboxed, a heavy crop scaled back up to the frame. The
// engine's key covers nine tenths of the film's frame, so it cannot meet
// such a copy; the film's signature track can, on the cells of the key that
// the copy still shows.
//
// A frame that stays unmatched is read as a view of a centred part of a film
// frame: its picture (inside any borders) is taken to show a share of the
// film frame's width and height whose ratio is that of the picture's own
// shape (a band shows the full width and the middle rows, a crop as much of
// both). Each view is tried on the cells of the key it covers whole, both
// sides normalised over those cells alone, against every frame of every
// track; a frame near enough places the copy, and from then on the run's
// frames are placed under the same view around where the copy goes on (and
// the unmatched frames kept from before it, going back from it). The whole
// picture seen as the whole film frame is left to the engine: it is what the
// engine's keys are made for, and as a view it would only add chances to
// meet frames of other films.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "FrameSignature.h"

namespace avi2zeb {

// A similarity for a frame placed at `distance` (at most kPlaceDistance):
// from 1 for the same picture down to 0.5.
double ReshapedSimilarity(int distance);

class ReshapedCopySearch {
 public:
  // Frames that stay unmatched between two trials of every view (the first
  // one of a run at once; kKeptFrames in an index of more than
  // kWholeSearchFrames track frames, where a trial costs more); within a
  // run of placed frames every unmatched frame is tried around where the
  // copy goes on.
  static constexpr int kTrialEvery = 32;
  // Fewer cells of the key than this say too little.
  static constexpr int kMinCells = 48;
  // A view places a frame when its distance (over the covered cells,
  // scaled up to the whole signature) is at most this.
  static constexpr int kPlaceDistance = 900;
  // Within a run, a frame found around where the copy goes on is placed up
  // to this distance: a few film frames are far fewer chances than a whole
  // index (a dark, noisy scene of a copy stays above kPlaceDistance).
  static constexpr int kFollowDistance = 1400;
  // A search of whole tracks compares at most about this many frames per
  // view: in larger indexes every n-th frame, then the frames around the
  // nearest one (a film's neighbouring frames look alike).
  static constexpr size_t kWholeSearchFrames = 20000;
  // Unmatched frames kept (at half size) before a run is found: when one
  // is, they are placed under its view, going back from where it starts.
  static constexpr int kKeptFrames = 128;
  // A run ends after this many frames in a row that it cannot place.
  static constexpr int kRunMisses = 12;

  // `keyArea`: the film's key area in the processing frame (whose size is
  // `frameSize`); signatures are of its 16 x 12 cells.
  ReshapedCopySearch(const cv::Rect& keyArea, cv::Size frameSize);

  void startRun();

  struct Placement {
    bool placed = false;
    int film = -1;
    int32_t filmMs = 0;
    int distance = 0;
    // The frame's signature as a film frame's: the covered cells from the
    // frame, the others from the track frame it is nearest to (valid when
    // `haveSignature` is set, also for a frame that is not placed).
    bool haveSignature = false;
    FrameSignature signature;
  };
  // Tries the grey frame `grey` (processing size), whose picture lies in
  // `area`, at `sourceMs`: under every view when a trial is due, under the
  // run's view within a run. Nothing is tried (and placed stays false) when
  // neither is due.
  // `frame` is the frame's number in the run (for backfilled()).
  Placement tryFrame(const cv::Mat& grey, const cv::Rect& area, int32_t sourceMs, int frame,
                     const std::vector<SignatureTrack>& tracks);
  // Frames kept before a run that the last tryFrame() found, placed under
  // its view (every one with a signature; `placed` for those near enough).
  struct Backfilled {
    int frame = 0;
    Placement placement;
  };
  const std::vector<Backfilled>& backfilled() const { return backfilled_; }
  // Whether frames are being placed under a view found earlier.
  bool inRun() const { return run_.active; }

  // A view: the centred share of the film frame's width and height the
  // picture shows.
  struct View {
    double width = 1.0, height = 1.0;
  };

 private:
  // The covered cells' means of `grey` under `view`; false when too few are
  // covered or the picture is flat there.
  bool readCells(const View& view, const cv::Rect& area);
  struct Hit {
    int film = -1;
    int index = -1;
    int distance = 0;
  };
  // The nearest frame of `track` among [first, last] (every `step`-th) to
  // the cells read.
  Hit nearestIn(const SignatureTrack& track, int film, size_t first, size_t last,
                size_t step = 1) const;
  // The same over the whole track, every `step`-th frame, then every frame
  // around the nearest.
  Hit nearestWhole(const SignatureTrack& track, int film, size_t step) const;
  FrameSignature completed(const FrameSignature& filmFrame) const;
  // The nearest frame of the run's film around where a copy that was at
  // `anchorMs` of the film at `anchorSourceMs` is at `sourceMs` (before or
  // after it), at rates of 0.5 to 2.
  Hit follow(const SignatureTrack& track, int32_t anchorSourceMs, int32_t anchorMs,
             int32_t sourceMs) const;
  void keep(const cv::Mat& grey, const cv::Rect& area, int32_t sourceMs, int frame);
  void backfill(const std::vector<SignatureTrack>& tracks);

  cv::Rect keyArea_;
  cv::Size frameSize_;
  cv::Mat integral_;
  // The covered cells: their index in the signature, and the frame's values
  // normalised over them (zero mean, the signature's spread).
  // The covered cells are a block of the signature's grid: rows
  // [blockRow_, blockRow_ + blockRows_), columns [blockCol_, blockCol_ +
  // blockCols_); `cells_` and `values_` list them row by row.
  int blockRow_ = 0, blockRows_ = 0, blockCol_ = 0, blockCols_ = 0;
  std::array<int, kSignatureCells> cells_{};
  std::array<float, kSignatureCells> values_{};
  int cellCount_ = 0;
  std::vector<View> views_;

  struct Run {
    bool active = false;
    View view;
    int film = -1;
    int32_t sourceMs = 0, filmMs = 0;
    int misses = 0;
  };
  Run run_;
  int countdown_ = 1;

  // The kept frames: a ring of half-size pictures, the oldest overwritten.
  struct Kept {
    cv::Mat picture;
    cv::Rect area;  // in the half-size picture
    int32_t sourceMs = 0;
    int frame = 0;
  };
  std::vector<Kept> kept_;
  size_t keptNext_ = 0, keptCount_ = 0;
  std::vector<Backfilled> backfilled_;
};

}  // namespace avi2zeb
