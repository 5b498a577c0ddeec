// A notification callback for the tests that records everything it is told.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "zeb062/AssociativeMemory.h"

namespace zebtest {

// One notification as the callback saw it.
struct Event {
  int type;
  RecognitionResult result;  // zeroed when the notification had none
  bool hasResult;
  std::vector<unsigned char> data;  // the data value's bytes; empty when NULL
  void* user;                       // the userParam of the notification

  bool hasData() const { return !data.empty(); }
  // The data value of a 64-bit memory (its first eight bytes, zero-filled).
  int64_t data64() const;
};

struct Recorder {
  size_t dataBytes = 8;  // the width of the memory's data value
  std::vector<Event> events;

  std::vector<int> types() const;
  std::vector<Event> ofType(int type) const;
};

// The RcgAMFunc that records into the Recorder passed as userParam;
// notifications with a NULL userParam (releases of tracking data) go to
// released().
inline Recorder& released();
inline void recordEvent(int type, void* data, RecognitionResult* result, void* user);

inline int64_t Event::data64() const {
  int64_t v = 0;
  std::memcpy(&v, data.data(), std::min(data.size(), sizeof v));
  return v;
}

inline std::vector<int> Recorder::types() const {
  std::vector<int> t;
  t.reserve(events.size());
  for (const Event& e : events) t.push_back(e.type);
  return t;
}

inline std::vector<Event> Recorder::ofType(int type) const {
  std::vector<Event> out;
  for (const Event& e : events)
    if (e.type == type) out.push_back(e);
  return out;
}

inline Recorder& released() {
  static Recorder recorder;
  return recorder;
}

inline void recordEvent(int type, void* data, RecognitionResult* result, void* user) {
  Recorder& rec = user ? *static_cast<Recorder*>(user) : released();
  Event e{type, {}, result != nullptr, {}, user};
  if (result) e.result = *result;
  if (data) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    e.data.assign(bytes, bytes + rec.dataBytes);
  }
  rec.events.push_back(std::move(e));
}

}  // namespace zebtest
