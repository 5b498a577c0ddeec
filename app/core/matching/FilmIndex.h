// The film index: the engine memory that holds the key images of the stored
// films, the film table, and the intersection statistics of the current run.
//
// The index has no thread and no lock of its own: its owner uses it from one
// thread at a time (the worker serialises it with its own lock). What one
// frame of an add or search run does to the engine and to the statistics is
// processFrame(); everything else keeps the table and the statistics in step.
#pragma once

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "DataHeader.h"
#include "FilmTimes.h"
#include "FrameMatcher.h"
#include "FrameSignature.h"
#include "MatchData.h"
#include "MatchRanges.h"
#include "ReshapedCopy.h"
#include "zeb062/AssociativeMemory.h"

namespace avi2zeb {

// Processing sizes: 320 x 240 frames, the centre 288 x 216 is the key image.
inline constexpr int kDisplayWidth = 320;
inline constexpr int kDisplayHeight = 240;
inline constexpr int kKeyWidth = kDisplayWidth * 9 / 10;
inline constexpr int kKeyHeight = kDisplayHeight * 9 / 10;
inline constexpr ZebRect kKeyRect{kDisplayWidth / 2 - kKeyWidth / 2,
                                  kDisplayHeight / 2 - kKeyHeight / 2, kKeyWidth, kKeyHeight};

// Intersections of the current run with one stored film.
struct FilmStats {
  uint32_t matchedFrames = 0;
  std::vector<int32_t> sourcePositions;  // ms in the searched video
  std::vector<int32_t> filmPositions;    // ms in the stored film, same length
};

// One line of the results table.
struct GridRow {
  int number = 0;  // 1-based film number
  std::string title;
  std::string length;  // FormatPlayTime of the stored length
  std::string share;   // "%5.2f %%"
  double sharePercent = 0.0;
};
// The row of film `number`: `matched` of the `frames` searched frames.
GridRow MakeGridRow(int number, const std::string& title, int32_t lengthMs, uint32_t matched,
                    int32_t frames);

enum class RunKind { Add, Search };

// What one frame of an add or search run gave, as the statistics count it.
struct FrameRecord {
  RunKind kind = RunKind::Search;
  int32_t sourceMs = 0;     // source position given for the frame, as in FilmStats
  int film = 0;             // matched film, 1-based; 0 when none was counted
  int32_t filmMs = 0;       // position in the matched film (0 when none)
  double similarity = 0.0;  // best similarity of the frame; 0 when nothing matched
  bool recognised = false;  // recognition ran (the tree held more than its root)
  bool trained = false;     // adding: the frame's key image was written
  bool flat = false;        // too flat to identify anything: neither trained nor matched
  bool mirrored = false;    // searching: matched as the mirror image of the film
  bool reshaped = false;    // searching: placed as a part of the film's picture
};

// What recognition reported for one frame, for the overlay drawn on it.
struct RecognitionOverlay {
  bool ran = false;
  std::vector<ZebRect> windows;  // recognised windows, as the engine gave them
  double elapsedMs = 0.0;        // duration of the scan
  unsigned long totalBases = 0;  // the engine's count at the end of the scan
  double endSimilarity = 0.0;    // the engine's smoothed similarity of the scan
  int32_t sourceMs = 0;
  double sharePercent = 0.0;  // share of the current film before this frame
};

// How a frame is trained: at once, or only after a read found nothing.
enum class TrainingStep { WriteAtOnce, ReadFirst };
// With no more than one base in the tree a frame is written at once without
// asking the estimate; otherwise a frame whose estimate is above 0.1 is read
// first. `estimate` is called only when it is needed.
TrainingStep DecideTraining(int totalBases, const std::function<double()>& estimate);

// InShards: the data file's collection goes on in further shards, where a
// film added to the loaded table would take numbers that belong to them.
// Busy: another program is changing the index; Unusable: the index or the
// video cannot be used.
enum class AddOutcome { Started, NoSource, AlreadyAdded, TableFull, InShards, Busy, Unusable };

// The data file's section holding a film's signature track.
inline constexpr const char* kTrackTag = "TRAK";
inline constexpr uint32_t kTrackSectionVersion = 1;

// What removed films left in an index, and what is there besides.
struct IndexHealth {
  int bases = 0;      // associative bases, the root included
  int clusters = 0;   // clusters of the tree
  int deadBases = 0;  // bases that carry the number of no stored film
  int freeSlots = 0;  // slots of the table below its count that hold no film
  int oldRows = 0;    // free slots that still hold a removed film's row and
                      // identity, as programs before free slots kept them
};

// Compaction is suggested when more than this share (percent) of the bases
// carry no stored film's number, or when the table holds rows of removed
// films kept by an earlier program.
inline constexpr int kCompactDeadPercent = 5;
bool CompactSuggested(const IndexHealth& health);

// What compact() did.
struct CompactOutcome {
  IndexHealth before, after;
  int rowsCleaned = 0;   // rows and identities of removed films emptied
  bool rebuilt = false;  // the tree was rebuilt; when not, after the check
                         // of the packed image failed or its reading did
                         // (the tree is then not to be saved)
};

// Engine statistics.
struct EngineStats {
  ZebSize baseKeySize{};
  int totalLevels = 0;
  int totalBases = 0;
  int64_t curIndex = 0;
  int64_t wrRdCounter = 0;
  int packedSize = 0;
};

class FilmIndex {
 public:
  // Opens and creates the engine memory (64-bit data, 288 x 216 key image,
  // 3 levels, one tree, clusters) with the indexer's parameters.
  FilmIndex();
  ~FilmIndex();
  FilmIndex(const FilmIndex&) = delete;
  FilmIndex& operator=(const FilmIndex&) = delete;

  bool ready() const { return handle_ != ZEB_NO_HANDLE; }
  int handle() const { return handle_; }

  const DataHeader& table() const { return header_; }
  // Renames stored film `film` (0-based) in the table; false when it is not
  // stored.
  bool renameFilm(int film, const std::string& title) { return header_.setTitle(film, title); }
  // The sections stored with the index in the data file's versioned part
  // (film identities, signature tracks, ...); saved and loaded with it.
  const DataSections& sections() const { return sections_; }
  DataSections& sections() { return sections_; }
  int filmCount() const { return header_.count(); }
  const std::vector<FilmStats>& stats() const { return stats_; }
  int32_t frameCount() const { return frameCounter_; }
  // 1-based film that added frames are stored for (and whose share the
  // overlay shows); 0 for none.
  int currentFilm() const { return currentFilm_; }
  void setCurrentFilm(int film) { currentFilm_ = film; }

  // Whether slot `film` (0-based, below filmCount()) holds no film: its film
  // was removed (the slot has no title, or, in files of earlier programs,
  // the film's identity says it was removed).
  bool isFree(int film) const;
  // Removes stored film `film` (0-based): its key images (RemoveFilmKeys),
  // its sections, signature track and statistics, and its title; the slot
  // becomes free. The other films keep their numbers; free slots at the end
  // of the table leave it. Returns the bases removed from the tree; -1 when
  // the slot holds no film.
  int removeFilm(int film);
  // Drops the free slots at the end of the table (and any key images left
  // of their films); returns how many.
  int dropFreeTail();
  IndexHealth health() const;
  // Gives back what removed films left: every free slot is emptied (with
  // the key images an earlier program left of its film), free slots at the
  // end leave the table, and the tree is rebuilt from its packed image, so
  // that its storage and cluster hierarchy hold the stored films' bases
  // only, filed afresh. Film numbers do not change. When the tree cannot be
  // rebuilt (rebuilt false) the index must not be saved.
  CompactOutcome compact();

  // ---- runs -------------------------------------------------------------
  // Stores a film in the first free slot of the table, else appends it, and
  // makes it the current film: a later film may take the number of a removed
  // one. Refuses a title already stored and a full table.
  AddOutcome beginAdd(const std::string& title, int32_t lengthMs);
  // Empties the statistics for a search run.
  void beginSearch() { resetStats(); }
  // A run starts (again) from the first frame: the frame count restarts,
  // borders are looked for afresh, and (adding) the current film's
  // signature track starts empty.
  void restartCount(RunKind kind = RunKind::Search);
  // One frame of an add or search run. A flat frame is only counted.
  // Otherwise the engine is shown the picture inside any borders: recognition
  // (when the tree holds more than its root) is counted into the statistics
  // with the matched frame placed on the film's own frame, and, adding, the
  // frame's key image is trained for the current film. Adding, every frame
  // also goes into the current film's signature track. `grey` is 320 x 240,
  // 8-bit; `sourceMs` the frame's presentation time in the source video.
  FrameRecord processFrame(RunKind kind, const cv::Mat& grey, int32_t sourceMs,
                           RecognitionOverlay* overlay = nullptr);
  // Searching, a frame that the engine does not match as it is may be tried
  // mirrored left to right, the commonest way of disguising a copy: every
  // kMirrorTrialEvery-th such frame (the first one of a run at once), and,
  // once a mirrored frame matched, every one until a frame matches as it
  // is. Footage of no stored film costs a scan of the mirror image per
  // kMirrorTrialEvery frames, a mirrored copy a second scan per frame. Off,
  // frames are only tried as they are.
  static constexpr int kMirrorTrialEvery = 16;
  void setMirrorSearch(bool on) { mirrorSearch_ = on; }
  bool mirrorSearch() const { return mirrorSearch_; }
  // Searching, a frame that stays unmatched (as it is and mirrored) may be
  // a copy that shows only part of the film's picture: a band cut from it,
  // a heavy crop (ReshapedCopy.h). Such frames are tried against the films'
  // signature tracks, every ReshapedCopySearch::kTrialEvery-th at first and
  // every one once a frame was placed. Off, they are not.
  void setReshapedSearch(bool on) { reshapedSearch_ = on; }
  bool reshapedSearch() const { return reshapedSearch_; }
  // The run is over (ended or stopped): lines are fitted through its
  // matches, and the statistics become the frames those lines confirm.
  void finishRun();
  void resetStats();
  // Empties the tree, the film table, the sections and the statistics.
  void clear();

  // ---- results ----------------------------------------------------------
  std::vector<GridRow> gridRows() const;
  bool anyIntersections() const;
  // The first film after film `after` (1-based, 0 = from the start) with
  // intersections, or 0.
  int nextWithIntersections(int after) const;
  // The last film before film `before` with intersections, or 0.
  int previousWithIntersections(int before) const;
  int32_t matchedFrames(int film) const;  // 1-based; 0 outside the table
  // The last finished run: per film, the stretches of the source found in it
  // (in source order), and every processed frame as the ranges place it.
  const std::vector<MatchRange>& ranges() const { return ranges_; }
  const std::vector<FrameMatch>& frameMatches() const { return resolvedFrames_; }
  // The signature track of film `film` (0-based); empty for a film added
  // before tracks were kept.
  const SignatureTrack& track(int film) const;
  const std::vector<SignatureTrack>& tracks() const { return tracks_; }
  // Where the positions of film `film` (0-based) count from: its first
  // frame, unless an earlier program stored it without the means to convert
  // it (FilmTimes.h).
  TimeOrigin timeOrigin(int film) const { return FilmTimeOrigin(sections_, film); }
  // How much later than from its first frame the film's key images place
  // their frames (films of earlier programs); 0 for every film added since.
  int32_t keyLead(int film) const {
    return film >= 0 && film < static_cast<int>(keyLeadMs_.size()) ? keyLeadMs_[film] : 0;
  }
  // The current run as the engine matched it frame by frame, before
  // finishRun() resolves it (and, searching, each frame's signature): what a
  // collection merges across its shards (MergeRuns).
  const std::vector<FrameMatch>& runFrames() const { return runFrames_; }
  const std::vector<FrameSignature>& runSignatures() const { return runSignatures_; }

  // ---- data -------------------------------------------------------------
  EngineStats engineStats() const;
  // The film table (with the packed size filled in), the engine's packed
  // image, and the index's sections (sections()) with the films' signature
  // tracks and, with `clusters`, the cluster image of the packed image
  // (ClusterSection.h; making it costs about what filing the bases on a load
  // costs, and as much memory again as the tree for a while). False when
  // the engine could not pack itself; a cluster image the engine cannot make
  // is left out.
  bool pack(DataHeader& header, std::vector<uint8_t>& packed, DataSections* sections = nullptr,
            bool clusters = true) const;
  // pack() with the cluster image, made after the tree is emptied so that
  // the tree is never held twice: for the last save of an index that is not
  // used afterwards. The index is cleared (clear()) whatever happens.
  bool packAndClear(DataHeader& header, std::vector<uint8_t>& packed, DataSections& sections);
  // Takes a parsed data file: the tree, the film table and the sections
  // change only when the engine takes the whole image; statistics of films that stay are
  // kept. The cluster hierarchy is restored from the file's cluster image
  // when it has one for its engine block, else built by filing the bases. A film's signature track
  // comes from its section; a file without them (written before tracks were kept) leaves the films
  // without tracks, and a track section that does not hold a sound track refuses the file with
  // nothing changed (SectionsDamaged). A film of an earlier program whose positions count from
  // its stream's start is converted to count from its first frame where its track tells the offset
  // (FilmTimes.h); a "TIME" section that is not sound refuses the file too. Returns the file's
  // status (EngineBlockTruncated when the engine refused the image).
  DataFileStatus restore(const ParsedDataFile& file);
  // The engine's progress of a running pack or restore (may be read from
  // another thread).
  int transferProgress() const;

 private:
  // Empties slot `film`: its key images, sections, track, statistics, title.
  void releaseSlot(int film);
  // Stores the cluster image of `packed` in `sections`, unless the engine
  // cannot make it.
  void putClusterSection(const std::vector<uint8_t>& packed, DataSections& sections) const;

  unsigned short handle_ = ZEB_NO_HANDLE;
  DataHeader header_;
  DataSections sections_;
  std::vector<FilmStats> stats_;
  int32_t frameCounter_ = 0;
  int currentFilm_ = 0;

  FrameMatcher matcher_{cv::Rect(kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height)};
  // Searching: the frames tried mirrored, and where the run stands.
  FrameMatcher mirrorMatcher_{cv::Rect(kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height)};
  cv::Mat flipped_;
  bool mirrorSearch_ = true;
  bool mirrorRun_ = false;
  int mirrorCountdown_ = 1;
  ReshapedCopySearch reshaped_{cv::Rect(kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height),
                               cv::Size(kDisplayWidth, kDisplayHeight)};
  bool reshapedSearch_ = true;
  FilmPlacer placer_;
  std::vector<SignatureTrack> tracks_;         // one per film, same order as the table
  std::vector<int32_t> keyLeadMs_;             // per film: keyLead()
  std::vector<FrameMatch> runFrames_;          // the current run, frame by frame
  std::vector<FrameSignature> runSignatures_;  // searching: per frame of runFrames_
  std::vector<FrameMatch> resolvedFrames_;
  std::vector<MatchRange> ranges_;
};

}  // namespace avi2zeb
