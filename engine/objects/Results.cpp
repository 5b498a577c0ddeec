/*
 * Turns notifications into result records for the _sq exports. collect is installed as the
 * RcgAMFunc with the collector as userParam; it copies each notification in range into a zeroed
 * record and, for object and followed notifications carrying a TrajectorySlot, advances a
 * trajectory that the slot owns. publish copies the records into one malloc'd array held by the
 * handle's Slot, and releaseResults frees that array. ZEB_EVENT_LOST is the only event that frees
 * a trajectory.
 */
#include "objects/Results.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frame/KeyTypes.h"
#include "objects/Tracking.h"

namespace zeb {

namespace {

// The point of a notification goes into an existing trajectory; the first
// notification of an object only creates it, empty. A slot in which a
// caller's own callback left something else is not touched (nullptr).
ZebTrajectory* advanceTrajectory(TrajectorySlot* slot, const RecognitionResult& r) {
  if (slot->pointer && !slot->collectorOwned) return nullptr;
  auto* t = static_cast<ZebTrajectory*>(slot->pointer);
  if (!t) {
    // calloc gives the new trajectory zero points and a zero count; the first notification adds no
    // point to it.
    t = static_cast<ZebTrajectory*>(std::calloc(1, sizeof(ZebTrajectory)));
    if (!t) throw std::bad_alloc();
    slot->pointer = t;
    slot->collectorOwned = true;
    return t;
  }
  // Shifts points 1..99 down one place, dropping the oldest, so the newest centre always sits at
  // index 99.
  std::memmove(t->points[0], t->points[1], sizeof(t->points) - sizeof(t->points[0]));
  t->points[99][0] = r.x + (r.width >> 1);
  t->points[99][1] = r.y + (r.height >> 1);
  // count stops at 100, and from then on each point pushes out the oldest.
  if (t->count < 100) t->count += 1;
  return t;
}

}  // namespace

template <size_t D>
void ResultCollector<D>::collect(int type, void* data, RecognitionResult* result, void* collector) {
  if (type == ZEB_EVENT_LOST) {
    if (result && result->trajectory) {
      auto* slot = static_cast<TrajectorySlot*>(result->trajectory);
      // Only a trajectory the collector allocated is freed; the slot is reset either way.
      if (slot->collectorOwned) std::free(slot->pointer);
      *slot = TrajectorySlot{};
    }
    return;
  }
  if (type < ZEB_EVENT_WINDOW_HIT || type > ZEB_EVENT_TRAINED || !result || !collector) return;
  Record rec;
  // Zeroing first leaves the data, the trajectory and any padding zero when a notification does
  // not fill them.
  std::memset(&rec, 0, sizeof rec);
  rec.type = type;
  rec.x = result->x;
  rec.y = result->y;
  rec.width = result->width;
  rec.height = result->height;
  rec.similarity = static_cast<float>(result->similarity);
  // A notification without data, such as a window miss before any search, keeps zero data.
  if (data) std::memcpy(&rec.data, data, D);
  if ((type == ZEB_EVENT_OBJECT || type == ZEB_EVENT_FOLLOWED) && result->trajectory) {
    if (const ZebTrajectory* t =
            advanceTrajectory(static_cast<TrajectorySlot*>(result->trajectory), *result))
      rec.trajectory = *t;
  }
  static_cast<ResultCollector*>(collector)->records_.push_back(rec);
}

template <size_t D>
typename ResultCollector<D>::Record* ResultCollector<D>::publish(Slot& slot, int* count) {
  // Without records the slot is left as it is; the exports have already released the previous
  // array by then.
  if (records_.empty()) return nullptr;
  auto* array = static_cast<Record*>(std::malloc(records_.size() * sizeof(Record)));
  if (!array) throw std::bad_alloc();
  std::memcpy(array, records_.data(), records_.size() * sizeof(Record));
  // Frees any earlier array before storing the new one, so the handle holds at most one array.
  releaseResults(slot);
  slot.lastResults = array;
  if (count) *count = static_cast<int>(records_.size());
  return array;
}

void releaseResults(Slot& slot) {
  // free(nullptr) does nothing, so releasing twice or releasing an empty slot has no effect.
  std::free(slot.lastResults);
  slot.lastResults = nullptr;
}

#define ZEB_INSTANTIATE(D, S, T) template class ResultCollector<D>;
ZEB_KEY_TYPES(ZEB_INSTANTIATE)
#undef ZEB_INSTANTIATE

}  // namespace zeb
