// Exports of whole-frame object recognition, with callback and as an array.
#include "frame/Export.h"
#include "objects/Recognition.h"
#include "objects/Results.h"

using namespace zeb;

namespace {

constexpr const char* kRecognition = "CvAssociativeMemory::ObjectRecognition";

template <size_t D>
int recognitionExport(int handle, RcgAMFunc callback, void* userParam) {
  return withTyped<Memory<D>>(handle, kRecognition, 0, [&](Memory<D>& m) {
    if (!callback) return report(err::RecognitionNullCallback), 0;
    recognise(m, Notifier{callback, userParam});
    return 0;
  });
}

template <size_t D>
typename ResultCollector<D>::Record* recognitionArrayExport(int handle, int* count) {
  using Record = typename ResultCollector<D>::Record;
  return withTyped<Memory<D>>(handle, kRecognition, static_cast<Record*>(nullptr),
                              [&](Memory<D>& m) -> Record* {
                                releaseResults(*slotOf(handle));
                                ResultCollector<D> collector;
                                recognise(m, collector.notifier());
                                Slot* slot = slotOf(handle);
                                return slot ? collector.publish(*slot, count) : nullptr;
                              });
}

}  // namespace

#define ZEB_OBJECT_FAMILY(S, D)                                                           \
  ZEB_API int zebObjectRecognition_##S(int handle, RcgAMFunc callback, void* userParam) { \
    return recognitionExport<D>(handle, callback, userParam);                             \
  }                                                                                       \
  ZEB_API ZebResultRecord_##S* zebObjectRecognition_sq_##S(int handle, int* count) {      \
    return recognitionArrayExport<D>(handle, count);                                      \
  }

extern "C" {
ZEB_OBJECT_FAMILY(32S, 4)
ZEB_OBJECT_FAMILY(64S, 8)
ZEB_OBJECT_FAMILY(160U, 20)
ZEB_OBJECT_FAMILY(192U, 24)
}
