// Object tracking: the objects followed from frame to frame, each with its
// own particle filter, matched against the candidates of a whole-frame scan,
// aged, lost, re-acquired and trained; and the release of the followed
// objects with their lost notifications.
#pragma once

#include <cstdint>

#include "frame/KeyTypes.h"
#include "objects/ParticleFilter.h"
#include "objects/Recognition.h"
#include "zeb062/AssociativeMemory.h"

namespace zeb {

// The slot whose address a notification carries as its trajectory. The
// caller may keep a pointer in it; the array form keeps a ZebTrajectory
// there and marks it as its own, so that the library can free it when the
// object goes and nobody else did.
struct TrajectorySlot {
  void* pointer = nullptr;
  bool collectorOwned = false;
};

// Motion below which an object counts as standing still (continued objects
// then adapt the corrections and may train).
inline constexpr float kStillMotion = 0.01f;

// Room for the data value of every key type of the table.
inline constexpr size_t kMaxDataBytes = kWidestKeyValue;

struct TrackedObject {
  bool active = false;
  int32_t centerX = 0, centerY = 0;
  float stateX = 0, stateY = 0;  // movement per update, base-key units
  float motion = 0;              // running mean of (stateX² + stateY²) / (width × height)
  int32_t width = 0, height = 0;
  double similarity = 0;
  uint8_t data[kMaxDataBytes] = {};
  uint64_t lastFrame = 0;  // trackingFrameCounter at the last update
  ParticleFilter filter;
  TrajectorySlot trajectory;

  // The rectangle of the last update.
  int32_t left() const { return centerX - (width >> 1); }
  int32_t top() const { return centerY - (height >> 1); }
};

// Confidence of a sample at (sx, sy) for the measurement (ux, uy), with the
// squared search ranges: exp(-(ux-sx)²/(4 rx²)) × exp(-(uy-sy)²/(4 ry²)).
// A zero range accepts only an exact match.
float sampleConfidence(float ux, float uy, float sx, float sy, float rangeX2, float rangeY2);

// The caller's arguments of a tracking call.
struct TrackingOptions {
  bool autoTrain = false;
  double candidateSimilarityLimit = 0;  // a continued object trains below this mean similarity
  double similarityLimit = 0;           // training needs SmoothedSimilarity below this
};

// One tracking call after its checks: ZEB_EVENT_START, a window event per
// window, then the steps of followCandidates, then ZEB_EVENT_END.
template <size_t D>
void track(Memory<D>& m, const Notifier& notify, const TrackingOptions& options);

// What a tracking call does with the candidates of its scan: ages the
// followed objects (ZEB_EVENT_FOLLOWED and ZEB_EVENT_LOST, re-acquisition
// with ZEB_EVENT_TRAINED), counts the call, continues or starts objects from
// the candidates (training with ZEB_EVENT_TRAINED).
// Returns whether it trained.
template <size_t D>
bool followCandidates(Memory<D>& m, CandidateList<D>& candidates, const Notifier& notify,
                      const TrackingOptions& options);

// Releases the followed objects: the remembered tracking callback gets a
// lost notification (ZEB_EVENT_LOST, userParam NULL) for every active object, then
// the objects and their filters are freed. Safe against a callback that
// calls back into the library.
void releaseTracking(CvAssociativeMemory& m);

}  // namespace zeb
