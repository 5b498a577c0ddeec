// Exports of the tree engine: training, recognition search, removal and
// enumeration for the four key types, plus the type-independent walks.
#include "frame/Export.h"
#include "frame/KeyTypes.h"
#include "tree/Tree.h"

using namespace zeb;

namespace {

// The visitors a walk calls in place of the caller's: once a callback asked
// for a release of the memory, the walk stops (no further visit).
bool visitBase(int kw, int kh, const short* key, void* data, int idLow, int idHigh, int useLow,
               int useHigh, int live, short level, int userData) {
  // Reads the running memory through t_runningMemory. stopScan is tested before the caller's
  // visitor, so nothing is visited once a stop was asked for. It is tested again after the
  // visitor, so a stop set during that visit ends the walk even when the visitor itself returned
  // true.
  CvAssociativeMemory& m = *t_runningMemory;
  if (m.stopScan) return false;
  return m.walkBaseVisitor(kw, kh, key, data, idLow, idHigh, useLow, useHigh, live, level,
                           userData) &&
         !m.stopScan;
}

// The node twin of visitBase, with the same stop test before and after the caller's visitor. The
// node's use total is handed on as the pointer the walk gives.
bool visitNode(int kw, int kh, const short* key, int idLow, int idHigh, int64_t* useTotal, int live,
               short level, int userData) {
  CvAssociativeMemory& m = *t_runningMemory;
  if (m.stopScan) return false;
  return m.walkNodeVisitor(kw, kh, key, idLow, idHigh, useTotal, live, level, userData) &&
         !m.stopScan;
}

// Each test reports its own error and returns before anything is written. The 0 the lambda returns
// is only a value for withTyped. The area is tested before creation, so a bad rectangle on a
// memory that is not created reports the area error.
template <size_t D, class T>
void writeExport(int handle, int x, int y, int w, int h, const T* apData, bool scan) {
  withTyped<Memory<D>>(handle, "CvAssociativeMemory::Write", 0, [&](Memory<D>& m) {
    if (refusedWhileHeld(m, "CvAssociativeMemory::Write")) return 0;
    if (!m.rectInsideImage(x, y, w, h)) return report(err::WriteArea), 0;
    if (!m.created()) return report(err::WriteNotCreated), 0;
    if (!m.sourceSet) return report(err::WriteNoSource), 0;
    if (!apData) return report(err::WriteNullData), 0;
    // The value goes to write as raw bytes, whatever the key type T.
    m.write(x, y, w, h, reinterpret_cast<const uint8_t*>(apData), scan);
    return 0;
  });
}

template <size_t D, class T>
bool readExport(int handle, int x, int y, int w, int h, int* outRect, T** ppData, int64_t* pId,
                int64_t* pUseCount, double* pSimilarity, bool continuePastMiss) {
  return withTyped<Memory<D>>(handle, "CvAssociativeMemory::Read", false, [&](Memory<D>& m) {
    // Taken before any test, so every refusal below returns the found flag of the active tree's
    // previous search instead of false. A memory that is not created gives false.
    const bool stale = m.created() ? m.active().found : false;
    if (refusedWhileHeld(m, "CvAssociativeMemory::Read")) return stale;
    if (!m.rectInsideImage(x, y, w, h)) return report(err::ReadArea), stale;
    if (!m.created()) return report(err::ReadNotCreated), stale;
    if (!m.sourceSet) return report(err::ReadNoSource), stale;
    Geometry& g = m.geometry;
    // The interest size is reset only when the rectangle's size differs from it.
    if (g.interestSizeDiffers(w, h)) g.setInterestSize(w, h);
    Rect rect{x, y, w, h};
    typename Memory<D>::ReadOutput out;
    // Similarity is computed only when the caller asked for it. search takes rect by reference,
    // and outRect later gets rect as search leaves it, not as the caller passed it.
    const bool found = m.search(rect, out, pSimilarity != nullptr, continuePastMiss);
    // These outputs are filled from out.last whether or not search reported a find.
    if (pId) *pId = out.last->record.id;
    if (pUseCount) *pUseCount = out.last->record.useCount;
    if (ppData) *ppData = reinterpret_cast<T*>(out.last->record.data);
    // Scales by 2^31: an out.similarity of 1073741824 gives 0.5.
    if (pSimilarity) *pSimilarity = out.similarity / 2147483648.0;
    // Counts only reads that passed every test.
    m.active().wrRdCounter += 1;
    if (outRect) {
      outRect[0] = rect.x;
      outRect[1] = rect.y;
      outRect[2] = rect.width;
      outRect[3] = rect.height;
    }
    return found;
  });
}

template <size_t D, class T>
void removeExport(int handle, const T* apData) {
  withTyped<Memory<D>>(handle, "CvAssociativeMemory::RemoveWithId", 0, [&](Memory<D>& m) {
    // Removal checks with refusedWhileBusy, as the optimisation does, where write, read and the
    // walks use refusedWhileHeld.
    if (refusedWhileBusy(m, "CvAssociativeMemory::RemoveWithId")) return 0;
    if (!m.created()) return report(err::RemoveNotCreated), 0;
    if (!apData) return report(err::RemoveNullData), 0;
    m.removeWithData(reinterpret_cast<const uint8_t*>(apData));
    return 0;
  });
}

template <size_t D, class T>
int removeMaskedExport(int handle, const T* apData, const T* apMask) {
  static constexpr const char* kName = "CvAssociativeMemory::RemoveWithMask";
  return withTyped<Memory<D>>(handle, kName, 0, [&](Memory<D>& m) {
    if (refusedWhileBusy(m, kName)) return 0;
    if (!m.created()) return report(err::RemoveMaskNotCreated), 0;
    if (!apData || !apMask) return report(err::RemoveMaskNullData), 0;
    // Returns the count removeMatching reports. Every refusal also returns 0, so 0 alone does not
    // tell a refusal from a removal that matched nothing.
    return static_cast<int>(m.removeMatching(reinterpret_cast<const uint8_t*>(apData),
                                             reinterpret_cast<const uint8_t*>(apMask)));
  });
}

template <size_t D>
bool forEachExport(int handle, ZebBaseVisitor callback, int userData) {
  return withTyped<Memory<D>>(handle, "CvAssociativeMemory::DoForEach", false, [&](Memory<D>& m) {
    // A null callback or an uncreated memory returns false without reporting an error, and before
    // the hold test.
    if (!callback || !m.created()) return false;
    if (refusedWhileHeld(m, "CvAssociativeMemory::DoForEach")) return false;
    // The hold lasts for the whole walk. The caller's callback is stored in the memory because
    // visitBase, with its fixed signature, can reach it only there.
    TreeHold hold(m);
    m.walkBaseVisitor = callback;
    return m.forEachBase(visitBase, userData);
  });
}

template <size_t D>
void setThresholdFuncExport(int handle, RcgTrdFunc function) {
  withTyped<Memory<D>>(handle, "CvAssociativeMemory::SetRcgTrdFunc", 0, [&](Memory<D>& m) {
    // On a memory that is not created, the call changes nothing and reports nothing.
    if (!m.created()) return 0;
    m.active().callerThresholdFunc = function;
    // A non-null function is called through callThresholdFunc. A null one clears both fields, so
    // no threshold callback is left.
    m.active().thresholdFunc = function ? callThresholdFunc : nullptr;
    return 0;
  });
}

}  // namespace

// For one key type: D is the memory's template argument, S the export name suffix and T the value
// type. Each export only forwards to the templates above.
#define ZEB_TREE_FAMILY(D, S, T)                                                              \
  ZEB_API void zebWrite_##S(int handle, int x, int y, int width, int height, const T* apData, \
                            bool scan) {                                                      \
    writeExport<D>(handle, x, y, width, height, apData, scan);                                \
  }                                                                                           \
  ZEB_API bool zebRead_##S(int handle, int x, int y, int width, int height, int* outRect,     \
                           T** ppData, int64_t* pId, int64_t* pUseCount, double* pSimilarity, \
                           bool continuePastMiss) {                                           \
    return readExport<D>(handle, x, y, width, height, outRect, ppData, pId, pUseCount,        \
                         pSimilarity, continuePastMiss);                                      \
  }                                                                                           \
  ZEB_API void zebRemoveWithId_##S(int handle, const T* apData) {                             \
    removeExport<D>(handle, apData);                                                          \
  }                                                                                           \
  ZEB_API int zebRemoveWithMask_##S(int handle, const T* apData, const T* apMask) {           \
    return removeMaskedExport<D>(handle, apData, apMask);                                     \
  }                                                                                           \
  ZEB_API bool zebDoForEach_##S(int handle, ZebBaseVisitor callback, int userData) {          \
    return forEachExport<D>(handle, callback, userData);                                      \
  }                                                                                           \
  ZEB_API void zebSetRcgTrdFunc_##S(int handle, RcgTrdFunc function) {                        \
    setThresholdFuncExport<D>(handle, function);                                              \
  }

extern "C" {

// Expands ZEB_TREE_FAMILY once for each entry of the key-type table.
ZEB_KEY_TYPES(ZEB_TREE_FAMILY)

ZEB_API bool zebDoForEachNode(int handle, ZebNodeVisitor callback, int userData) {
  return withMemory(
      handle, "CvAssociativeMemory::DoForEachNode", false, [&](CvAssociativeMemory& m) {
        if (!callback || !m.created()) return false;
        if (refusedWhileHeld(m, "CvAssociativeMemory::DoForEachNode")) return false;
        TreeHold hold(m);
        m.walkNodeVisitor = callback;
        // The node walk has no typed export; withKeyType picks the typed memory for the handle's
        // key type.
        return withKeyType(m, false,
                           [&](auto& typed) { return typed.forEachNode(visitNode, userData); });
      });
}

ZEB_API void zebOptimizeAssociativeTree(int handle) {
  withMemory(handle, "CvAssociativeMemory::OptimizeAssociativeTree", 0,
             [&](CvAssociativeMemory& m) {
               // Refused while busy; an uncreated memory is skipped silently.
               if (refusedWhileBusy(m, "CvAssociativeMemory::OptimizeAssociativeTree")) return 0;
               if (!m.created()) return 0;
               return withKeyType(m, 0, [](auto& typed) {
                 typed.optimizeTree();
                 return 0;
               });
             });
}

}  // extern "C"
