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

// Runs body on the memory as one call: counted in callDepth while it runs,
// so that a callback's calls into the same memory can tell; releases the
// callback asked for run when the outermost call ends.
template <class R, class F>
R asCall(int handle, CvAssociativeMemory& m, const char* function, R neutral, F&& body) noexcept {
  CvAssociativeMemory* const outer = t_runningMemory;
  t_runningMemory = &m;
  ++m.callDepth;
  R result = guarded(function, neutral, body);
  t_runningMemory = outer;
  if (--m.callDepth == 0 && m.deferred)
    guarded(function, 0, [&] {
      finishDeferred(handle, m);
      return 0;
    });
  return result;
}

// Runs body(memory) for a handle that resolves to an open memory of any type.
template <class R, class F>
R withMemory(int handle, const char* function, R neutral, F&& body) noexcept {
  CvAssociativeMemory* m = resolve(handle);
  if (!m) return neutral;
  return asCall(handle, *m, function, neutral, [&]() -> R { return body(*m); });
}

// The same for a getter that another thread may call while a call runs on
// the memory (zebGetProgress): it reads one value and is not counted as a
// call, so it never races on callDepth.
template <class R, class F>
R withMemoryUncounted(int handle, const char* function, R neutral, F&& body) noexcept {
  CvAssociativeMemory* m = resolve(handle);
  if (!m) return neutral;
  return guarded(function, neutral, [&]() -> R { return body(*m); });
}

// The same for a memory of one key type; other types return the neutral result.
template <class M, class R, class F>
R withTyped(int handle, const char* function, R neutral, F&& body) noexcept {
  CvAssociativeMemory* m = resolve(handle);
  if (!m || m->keyType != M::kKeyType) return neutral;
  return asCall(handle, *m, function, neutral, [&]() -> R { return body(static_cast<M&>(*m)); });
}

// What callbacks may do with the memory whose call runs them:
// - close, destroy and clear are deferred to the end of the outermost call
//   (deferIfBusy);
// - exports that replace, remove or reconfigure (create, frames, parameters,
//   the active tree, removal, optimisation, packed reads, loads, saves) are
//   refused from every callback (refusedWhileBusy);
// - a visitor of a walk and the threshold callback run while the walk or
//   search holds places in the tree, its hole lists and the key scratch:
//   from there, searching, training, walking and packing are refused too
//   (refusedWhileHeld), and only looking (getters, sizes, checks) is left;
// - from recognition and tracking notifications, searching and training are
//   allowed: the scan holds the tree's pruning until it ends.

// Inside an export's body: true (after a report naming `function`) when the
// export was called from a callback of another call running on the memory
// and would free or replace what that call is using.
inline bool refusedWhileBusy(const CvAssociativeMemory& m, const char* function) {
  if (m.callDepth <= 1) return false;
  report(kStsBadArg, function, err::kBusyMessage, err::kBusyLine);
  return true;
}

// The same for exports that search, train, walk or pack: refused only from
// a visitor or the threshold callback.
inline bool refusedWhileHeld(const CvAssociativeMemory& m, const char* function) {
  if (m.callDepth <= 1 || m.treeHeld == 0) return false;
  report(kStsBadArg, function, err::kBusyMessage, err::kBusyLine);
  return true;
}

// Holds the tree while a walk runs the caller's visitors.
class TreeHold {
 public:
  explicit TreeHold(CvAssociativeMemory& m) : m_(m) { ++m_.treeHeld; }
  ~TreeHold() { --m_.treeHeld; }
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;

 private:
  CvAssociativeMemory& m_;
};

}  // namespace zeb
