// The head every export shares: resolve the handle, run the engine inside one
// catch-all, report, return the neutral result.
#pragma once

#include <new>

#include "frame/Errors.h"
#include "frame/Memory.h"

namespace zeb {

template <class R, class F>
R guarded(const char* function, R neutral, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    report(kStsNoMem, "cvAlloc", "Out of memory", 0);
  } catch (...) {
    report(kStsBackTrace, function, "Inner function failed.", 0);
  }
  return neutral;
}

// Runs body(memory) for a handle that resolves to an open memory of any type.
template <class R, class F>
R withMemory(int handle, const char* function, R neutral, F&& body) noexcept {
  CvAssociativeMemory* m = resolve(handle);
  if (!m) return neutral;
  return guarded(function, neutral, [&]() -> R { return body(*m); });
}

// The same for a memory of one key type; other types return the neutral result.
template <class M, class R, class F>
R withTyped(int handle, const char* function, R neutral, F&& body) noexcept {
  CvAssociativeMemory* m = resolve(handle);
  if (!m || m->keyType != M::kKeyType) return neutral;
  return guarded(function, neutral, [&]() -> R { return body(static_cast<M&>(*m)); });
}

}  // namespace zeb
