// The array form of recognition and tracking: a collector that stands in for
// the caller's RcgAMFunc and turns the notifications into result records,
// and the handle's result array that the caller reads.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/KeyTypes.h"
#include "frame/Memory.h"
#include "objects/Recognition.h"
#include "zeb062/AssociativeMemory.h"

namespace zeb {

// The result record of each key type, ZebResultRecord_<suffix>.
template <size_t D>
struct ResultRecordOf;
#define ZEB_RESULT_RECORD_OF_(CODE, SUFFIX, TYPE) \
  template <>                                     \
  struct ResultRecordOf<CODE> {                   \
    using type = ZebResultRecord_##SUFFIX;        \
  };
ZEB_KEY_TYPES(ZEB_RESULT_RECORD_OF_)
#undef ZEB_RESULT_RECORD_OF_

// Collects the records of one _sq call. ZEB_EVENT_WINDOW_HIT to
// ZEB_EVENT_TRAINED become records; ZEB_EVENT_OBJECT and ZEB_EVENT_FOLLOWED
// also keep the object's trajectory when the notification carries a
// trajectory slot (a TrajectorySlot, whose pointer the collector fills with
// a ZebTrajectory it owns); ZEB_EVENT_LOST frees that trajectory. Other types are
// ignored.
template <size_t D>
class ResultCollector {
 public:
  using Record = typename ResultRecordOf<D>::type;

  // The RcgAMFunc; `collector` is the ResultCollector, or NULL when only
  // trajectories are to be released (ZEB_EVENT_LOST).
  static void collect(int type, void* data, RecognitionResult* result, void* collector);
  Notifier notifier() { return Notifier{&collect, this}; }

  const std::vector<Record>& records() const { return records_; }

  // Hands the records to the handle's slot as one array allocated with
  // malloc and returns it, with their number in *count (when count is
  // given). With no records: NULL and *count unchanged.
  Record* publish(Slot& slot, int* count);

 private:
  std::vector<Record> records_;
};

// Frees the handle's result array of the last _sq call.
void releaseResults(Slot& slot);

}  // namespace zeb
