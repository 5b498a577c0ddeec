// Whole-frame object recognition: the scan passes over a frame, the visit of
// one window, the merge of recognised windows into object candidates, the
// reports of a scan and the adaptation of the position corrections. The
// tracker runs the same passes, visits and merge and then uses the
// candidates in its own way.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tree/Tree.h"
#include "zeb062/AssociativeMemory.h"

namespace zeb {

// Entries a candidate keeps; see ObjectCandidate::add for the hits beyond.
inline constexpr int kCandidateEntries = 30;

// One recognised window as a candidate keeps it.
struct CandidateEntry {
  int32_t x = 0, y = 0;            // voted centre
  int32_t sx = 0, sy = 0;          // margins (Sx, Sy) in force when the window was searched
  int64_t useCount = 0;            // use count of the matched base after the search
  int16_t* correctionX = nullptr;  // the matched base's position correction
  int16_t* correctionY = nullptr;
};

// What the merge needs of a recognised window.
struct Hit {
  CandidateEntry entry;
  int32_t windowWidth = 0, windowHeight = 0;  // the scan window, not the matched rectangle
  double similarity = 0;
  const uint8_t* data = nullptr;
};

// The recognised windows of one object: same data value, votes close together.
template <size_t D>
struct ObjectCandidate {
  int64_t sumX, sumY, sumWidth, sumHeight;
  double sumSimilarity;
  int32_t hitCount;    // hits in the sums: the divisor of every mean
  int32_t entryCount;  // entries kept, 1..kCandidateEntries
  uint8_t data[D];
  CandidateEntry entries[kCandidateEntries];

  void start(const Hit& hit);
  // A hit on a full candidate still goes into the sums and hitCount, so the
  // means stay the averages of every hit merged; only its entry is not kept,
  // and the corrections adapt from the first kCandidateEntries hits.
  void add(const Hit& hit);

  int32_t meanX() const { return static_cast<int32_t>(sumX / hitCount); }
  int32_t meanY() const { return static_cast<int32_t>(sumY / hitCount); }
  int32_t meanWidth() const { return static_cast<int32_t>(sumWidth / hitCount); }
  int32_t meanHeight() const { return static_cast<int32_t>(sumHeight / hitCount); }
  double meanSimilarity() const { return sumSimilarity / hitCount; }
  // Sum of the kept entries' use counts over their number.
  uint64_t meanUseCount() const;
};

// The candidates of one scan in creation order. Candidates are fixed-size
// records, so a merge never allocates; only a new candidate may grow the list.
template <size_t D>
class CandidateList {
 public:
  CandidateList() { items_.reserve(16); }
  // The first candidate with the hit's data value whose mean centre lies
  // strictly within the merge radius takes the hit; otherwise a new
  // candidate is appended.
  void merge(const Hit& hit, int32_t mergeRadius2);
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  ObjectCandidate<D>& operator[](size_t i) { return items_[i]; }
  const ObjectCandidate<D>& operator[](size_t i) const { return items_[i]; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::vector<ObjectCandidate<D>> items_;
};

// Where notifications go: the caller's RcgAMFunc and userParam.
struct Notifier {
  RcgAMFunc callback = nullptr;
  void* userParam = nullptr;
  void operator()(int type, void* data, RecognitionResult* result) const {
    callback(type, data, result, userParam);
  }
};

// Keeps training from pruning the tree while it lives.
class HeldOptimisation {
 public:
  explicit HeldOptimisation(CvAssociativeMemory& m) : m_(m) { ++m_.optimisationHeld; }
  ~HeldOptimisation() { --m_.optimisationHeld; }
  HeldOptimisation(const HeldOptimisation&) = delete;
  HeldOptimisation& operator=(const HeldOptimisation&) = delete;

 private:
  CvAssociativeMemory& m_;
};

// One scale of a scan: window size, steps and merge radius squared.
struct ScanPass {
  int width = 0, height = 0;
  int stepX = 0, stepY = 0;
  int32_t mergeRadius2 = 0;
};

// Pass k of a scan of an imageWidth x imageHeight frame; false when the
// window of pass k no longer fits, which ends the scan.
bool scanPass(const Geometry& g, float scaleStep, int k, int imageWidth, int imageHeight,
              ScanPass* pass);

// The scale step a scan uses: ScaleStep, but at least the step that grows
// the window by one pixel per pass in its smaller dimension, since smaller
// steps only repeat windows (and a tiny one would run a scan for minutes).
// A scan thus has at most about (frame height - 3/4 key height) passes.
float scanScaleStep(const Geometry& g, float scaleStep);

// Runs the passes of a scan: per pass, sets the interest size, stores the
// steps and merge radius in the active tree and calls visit(x, y, w, h) for
// every window, rows top to bottom, each row left to right. Stops early when
// a callback asked the memory to stop (stopScan).
template <size_t D, class Visit>
void forEachWindow(Memory<D>& m, Visit&& visit) {
  const float scaleStep = scanScaleStep(m.geometry, m.active().scaleStep);
  for (int k = 0;; ++k) {
    ScanPass p;
    if (!scanPass(m.geometry, scaleStep, k, m.imageWidth, m.imageHeight, &p)) return;
    m.geometry.setInterestSize(p.width, p.height);
    TreeDesc& desc = m.active();
    desc.scanStepX = p.stepX;
    desc.scanStepY = p.stepY;
    desc.mergeRadius2 = p.mergeRadius2;
    for (int y = 0; y < m.imageHeight - p.height; y += p.stepY)
      for (int x = 0; x < m.imageWidth - p.width; x += p.stepX) {
        visit(x, y, p.width, p.height);
        if (m.stopScan) return;
      }
    // A scale step that does not grow the window would repeat this pass forever.
    if (!(scaleStep > 0)) return;
  }
}

// Searches one window, notifies ZEB_EVENT_WINDOW_MISS or ZEB_EVENT_WINDOW_HIT
// and merges a recognised window
// into `candidates` with the active tree's merge radius. Returns whether the
// window was recognised.
template <size_t D>
bool visitWindow(Memory<D>& m, int x, int y, int w, int h, const Notifier& notify,
                 CandidateList<D>& candidates);

// Moves the position corrections of a candidate's entries toward the
// consensus centre (a, b): each base's future vote moves part of the way.
void adaptCorrections(const CandidateEntry* entries, int count, int32_t a, int32_t b);

// Reports every candidate (ZEB_EVENT_OBJECT), adapting the corrections and updating
// SmoothedSimilarity; SmoothedSimilarity becomes 0 when there is none.
template <size_t D>
void reportCandidates(CvAssociativeMemory& m, CandidateList<D>& candidates, const Notifier& notify);

// The end notification (ZEB_EVENT_END).
void notifyEnd(CvAssociativeMemory& m, const Notifier& notify);

// One whole recognition call after its checks: ZEB_EVENT_START, a window
// event per window, ZEB_EVENT_OBJECT per object, ZEB_EVENT_END.
template <size_t D>
void recognise(Memory<D>& m, const Notifier& notify);

}  // namespace zeb
