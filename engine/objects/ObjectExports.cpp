// Exports of whole-frame object recognition and of object tracking, each
// with a callback and as an array.
#include "frame/Export.h"
#include "frame/KeyTypes.h"
#include "objects/Recognition.h"
#include "objects/Results.h"
#include "objects/Tracking.h"

using namespace zeb;

namespace {

// The name handed to withTyped and refusedWhileHeld by both recognition exports.
constexpr const char* kRecognition = "CvAssociativeMemory::ObjectRecognition";

// Hands the records to the handle, unless a callback (the threshold
// callback can run caller code) closed the memory: the array would be freed
// with it as the call returns.
template <size_t D>
typename ResultCollector<D>::Record* publishUnlessClosing(CvAssociativeMemory& m, int handle,
                                                          ResultCollector<D>& collector,
                                                          int* count) {
  // Checked before the slot is touched: once a callback has deferred a close, the collector's
  // records are dropped and the caller gets NULL.
  if (m.deferred & kDeferClose) return nullptr;
  Slot* slot = slotOf(handle);
  // A handle without a slot also yields NULL and leaves *count unchanged.
  return slot ? collector.publish(*slot, count) : nullptr;
}

template <size_t D>
int recognitionExport(int handle, RcgAMFunc callback, void* userParam) {
  // Every path in the lambda returns 0, and 0 is also the value given to withTyped, so the result
  // carries no status.
  return withTyped<Memory<D>>(handle, kRecognition, 0, [&](Memory<D>& m) {
    if (refusedWhileHeld(m, kRecognition)) return 0;
    // The comma expression reports the error and yields 0; nothing is scanned and no notification
    // is sent.
    if (!callback) return report(err::RecognitionNullCallback), 0;
    recognise(m, Notifier{callback, userParam});
    return 0;
  });
}

template <size_t D>
typename ResultCollector<D>::Record* recognitionArrayExport(int handle, int* count) {
  using Record = typename ResultCollector<D>::Record;
  // The fallback is cast to Record* so that it has the same type as the lambda's result.
  return withTyped<Memory<D>>(handle, kRecognition, static_cast<Record*>(nullptr),
                              [&](Memory<D>& m) -> Record* {
                                if (refusedWhileHeld(m, kRecognition)) return nullptr;
                                // Frees the array of the previous _sq call before scanning. A call
                                // that then yields no records leaves the handle with no array.
                                releaseResults(*slotOf(handle));
                                ResultCollector<D> collector;
                                // The collector's notifier takes the place of a caller callback,
                                // so every notification of the scan becomes a record.
                                recognise(m, collector.notifier());
                                // The collector is local and goes out of scope on return; only the
                                // malloc'd copy made by publish survives.
                                return publishUnlessClosing(m, handle, collector, count);
                              });
}

constexpr const char* kTracking = "CvAssociativeMemory::ObjectTracking";

template <size_t D>
int trackingExport(int handle, RcgAMFunc callback, void* userParam, int autoTrain,
                   double candidateSimilarityLimit, double similarityLimit) {
  return withTyped<Memory<D>>(handle, kTracking, 0, [&](Memory<D>& m) {
    if (refusedWhileHeld(m, kTracking)) return 0;
    if (!callback) return report(err::TrackingNullCallback), 0;
    // Only the low byte of autoTrain counts: 0x100 disables auto-training, and 0x101 enables it.
    track(m, Notifier{callback, userParam},
          TrackingOptions{(autoTrain & 0xFF) != 0, candidateSimilarityLimit, similarityLimit});
    return 0;
  });
}

template <size_t D>
typename ResultCollector<D>::Record* trackingArrayExport(int handle, int* count, int autoTrain,
                                                         double candidateSimilarityLimit,
                                                         double similarityLimit) {
  using Record = typename ResultCollector<D>::Record;
  return withTyped<Memory<D>>(
      handle, kTracking, static_cast<Record*>(nullptr), [&](Memory<D>& m) -> Record* {
        if (refusedWhileHeld(m, kTracking)) return nullptr;
        // As in the recognition array export, the previous array is freed first, so an empty
        // tracking result leaves no array on the handle.
        releaseResults(*slotOf(handle));
        ResultCollector<D> collector;
        track(m, collector.notifier(),
              TrackingOptions{(autoTrain & 0xFF) != 0, candidateSimilarityLimit, similarityLimit});
        return publishUnlessClosing(m, handle, collector, count);
      });
}

}  // namespace

// Defines four C exports per key type, with S as the name suffix and D as the template argument:
// callback and array forms of recognition and of tracking.
#define ZEB_OBJECT_FAMILY(D, S, T)                                                             \
  ZEB_API int zebObjectRecognition_##S(int handle, RcgAMFunc callback, void* userParam) {      \
    return recognitionExport<D>(handle, callback, userParam);                                  \
  }                                                                                            \
  ZEB_API ZebResultRecord_##S* zebObjectRecognition_sq_##S(int handle, int* count) {           \
    return recognitionArrayExport<D>(handle, count);                                           \
  }                                                                                            \
  ZEB_API int zebObjectTracking_##S(int handle, RcgAMFunc callback, void* userParam,           \
                                    int autoTrain, double candidateSimilarityLimit,            \
                                    double similarityLimit) {                                  \
    return trackingExport<D>(handle, callback, userParam, autoTrain, candidateSimilarityLimit, \
                             similarityLimit);                                                 \
  }                                                                                            \
  ZEB_API ZebResultRecord_##S* zebObjectTracking_sq_##S(int handle, int* count, int autoTrain, \
                                                        double candidateSimilarityLimit,       \
                                                        double similarityLimit) {              \
    return trackingArrayExport<D>(handle, count, autoTrain, candidateSimilarityLimit,          \
                                  similarityLimit);                                            \
  }

extern "C" {
// Expands the family once per key type inside extern "C", so the export names are not mangled.
ZEB_KEY_TYPES(ZEB_OBJECT_FAMILY)
}
