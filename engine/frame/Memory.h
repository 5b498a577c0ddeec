// The memory object behind a handle, and the handle table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "frame/Geometry.h"
#include "frame/KeyImage.h"
#include "zeb062/AssociativeMemory.h"

namespace zeb {

// Per-tree descriptor: parameters and counters of one tree. The geometry
// tables are shared by all trees of a memory and live in the memory.
struct TreeDesc {
  bool clustersEnabled = false;
  int32_t clustersTotal = 0;
  int32_t clusterKeyBytes = 0;
  int32_t basesTotal = 0;
  int16_t deepestLevel = 0;
  int32_t baseKeyBytes = 0;
  int64_t currentIndex = 0;
  int64_t wrRdCounter = 0;
  double optimizationInterval = 45000.0;
  double matchThresholdBase = 20000.0;
  int64_t optimizationCountLimit = 40;
  float scaleStep = 0.25f;
  int32_t scanStepX = 0, scanStepY = 0, mergeRadius2 = 0;
  bool found = false;
  // What the search calls: callerThresholdFunc's guard (callThresholdFunc),
  // or nullptr when the caller installed none.
  RcgTrdFunc thresholdFunc = nullptr;
  RcgTrdFunc callerThresholdFunc = nullptr;
};

struct TrackedObject;

// Milliseconds clock of the optimisation interval.
double tickCount();
inline constexpr double kTicksPerMs = 1.0e6;  // tickCount() counts nanoseconds

class CvAssociativeMemory {
 public:
  explicit CvAssociativeMemory(int keyType);
  virtual ~CvAssociativeMemory();
  CvAssociativeMemory(const CvAssociativeMemory&) = delete;
  CvAssociativeMemory& operator=(const CvAssociativeMemory&) = delete;

  const int keyType;

  // --- trees (type-specific work is behind the virtuals) ---
  bool created() const { return !descs.empty(); }
  TreeDesc& active() { return descs[activeTree]; }
  const TreeDesc& active() const { return descs[activeTree]; }
  std::vector<TreeDesc> descs;  // one per tree; empty when not created
  int activeTree = 0;
  Geometry geometry;  // shared by all trees

  // zebCreate: releases what was there, then builds `trees` trees.
  void create(int width, int height, int levels, int trees, bool clusters);
  // zebDestroy: releases trees, tables and the frame; the handle stays open.
  void destroy();
  void selectTree(int n);
  virtual void clearActiveTree() = 0;

  // --- memory-level parameters ---
  int64_t lostFrameLimit = 0;
  int32_t trackingDistanceLimit = 0;
  int32_t rangeX = 0, rangeY = 0;
  float rangeX2 = 0, rangeY2 = 0;
  float lowerBound[2] = {0, 0}, upperBound[2] = {0, 0};
  void setParam(unsigned id, double value);

  // --- frame ---
  int imageWidth = 0, imageHeight = 0;
  bool sourceSet = false;
  std::vector<int32_t> integral;  // (imageHeight + 1) x (imageWidth + 1)
  IntegralView integralView() const {
    return IntegralView{integral.data(), imageWidth, imageHeight};
  }
  // Accepts an 8-bit one-channel frame of `rows` rows; `step` bytes apart.
  // The frame has at most ZEB_MAX_FRAME_PIXELS pixels, so that its sums fit
  // the 32-bit integral image.
  void setFrame(const uint8_t* pixels, int cols, int rows, size_t step);
  void releaseFrame();
  // A rectangle of interest: not empty and inside the frame.
  bool rectInsideImage(int x, int y, int w, int h) const {
    return w > 0 && h > 0 && x >= 0 && y >= 0 && static_cast<int64_t>(x) + w <= imageWidth &&
           static_cast<int64_t>(y) + h <= imageHeight;
  }

  // --- optimisation bookkeeping and progress ---
  int32_t basesAtLastOptimization = 0;
  double timerStart = 0;
  std::atomic<int32_t> progress{0};
  double smoothedSimilarity = 0;

  // --- tracking (objects/Tracking.cpp) ---
  // Followed objects; a lost one stays as a free slot for the next new one.
  std::vector<std::unique_ptr<TrackedObject>> trackedObjects;
  uint64_t trackingFrameCounter = 0;     // tracking calls so far
  RcgAMFunc trackingCallback = nullptr;  // of the last tracking call; gets the releases

  // --- calls in progress ---
  // Exports running on this memory, nested ones included: an export entered
  // while callDepth > 0 was called from a callback of the running one.
  int callDepth = 0;
  // Releases asked for from inside a callback, run when the outermost call
  // ends (kDeferClose, kDeferDestroy, kDeferClear).
  unsigned deferred = 0;
  // Set with `deferred`: the running scan stops at its next step.
  bool stopScan = false;
  // While positive (a scan holds pointers to bases), training does not
  // prune the tree; the due pruning runs at a later write.
  int optimisationHeld = 0;
  // While positive, a walk or a search step runs the caller's code (a
  // visitor, the threshold callback) with places in the tree, its hole
  // lists and the key scratch in hand: calls from that code may only look.
  int treeHeld = 0;
  // The caller's visitors of the running walk (walks cannot nest on one
  // memory); the walk calls them through the export's guards.
  ZebBaseVisitor walkBaseVisitor = nullptr;
  ZebNodeVisitor walkNodeVisitor = nullptr;

  // Mean absolute contrast of the finest key of a rectangle (0 when the
  // rectangle, the trees or the frame are missing).
  double estimateOpportunity(int x, int y, int w, int h);

 protected:
  virtual void buildTrees(int count, bool clusters) = 0;
  virtual void releaseTrees() = 0;
};

// Creates the memory of a key type of the table (frame/KeyTypes.h); nullptr
// for other codes.
CvAssociativeMemory* newMemory(int keyType);

// --- handle table ---
struct Slot {
  int16_t keyType = 0;
  CvAssociativeMemory* memory = nullptr;
  void* lastResults = nullptr;  // array of the last _sq call
};
Slot* slotOf(int handle);  // nullptr unless the handle resolves to an open memory
CvAssociativeMemory* resolve(int handle);
// Releases the slot's memory and result array; the slot becomes free.
void closeSlot(Slot& slot);

inline constexpr unsigned kDeferClose = 1, kDeferDestroy = 2, kDeferClear = 4;
// Asks for a release from inside a callback of a running call on `m`: it is
// remembered, and the running scan stops. Returns false (nothing deferred)
// when no call is running, i.e. when callDepth <= `ownDepth`.
bool deferIfBusy(CvAssociativeMemory& m, unsigned what, int ownDepth);
// Runs the releases deferred on the memory of `handle` once no call runs on
// it any more.
void finishDeferred(int handle, CvAssociativeMemory& m);

// The memory of the innermost export running on this thread; nullptr
// outside the library's calls.
inline thread_local CvAssociativeMemory* t_runningMemory = nullptr;

// The RcgTrdFunc a tree's search calls in place of the caller's: runs the
// caller's function of the running memory's active tree with the tree held.
int callThresholdFunc(int kw, int kh, const short* key, void* data, int distance, int* rect);

}  // namespace zeb
