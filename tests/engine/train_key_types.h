// The key types of the library's table for typed tests: the per-type
// exports, a distinct data value per number, and the engine type behind a
// handle.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "frame/KeyTypes.h"
#include "frame/Memory.h"
#include "tree/Tree.h"
#include "zeb062/AssociativeMemory.h"

namespace zebtest {

template <class V, short Code>
struct KeyTypeBase {
  using Value = V;
  static constexpr short kCode = Code;
  using Engine = zeb::Memory<static_cast<size_t>(Code)>;
  // A value that differs from value(m) for every m != n, in every byte width.
  static Value value(int n) {
    Value v;
    std::memset(&v, 0, sizeof v);
    auto* bytes = reinterpret_cast<unsigned char*>(&v);
    for (size_t i = 0; i < sizeof v; ++i) bytes[i] = static_cast<unsigned char>(n * 31 + i * 7 + 1);
    return v;
  }
  static bool same(const Value& a, const Value& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  static bool same(const void* a, const Value& b) { return std::memcmp(a, &b, sizeof b) == 0; }
};

// Key<suffix> for every line of the key-type table (frame/KeyTypes.h).
#define ZEBTEST_KEY_TYPE(CODE, S, T)                                    \
  struct Key##S : KeyTypeBase<T, CODE> {                                \
    static constexpr const char* kSuffix = #S;                          \
    static constexpr auto write = zebWrite_##S;                         \
    static constexpr auto read = zebRead_##S;                           \
    static constexpr auto remove = zebRemoveWithId_##S;                 \
    static constexpr auto removeMasked = zebRemoveWithMask_##S;         \
    static constexpr auto forEach = zebDoForEach_##S;                   \
    static constexpr auto setThresholdFunc = zebSetRcgTrdFunc_##S;      \
    static constexpr auto recognise = zebObjectRecognition_##S;         \
    static constexpr auto recogniseArray = zebObjectRecognition_sq_##S; \
    static constexpr auto track = zebObjectTracking_##S;                \
    static constexpr auto trackArray = zebObjectTracking_sq_##S;        \
  };
ZEB_KEY_TYPES(ZEBTEST_KEY_TYPE)
#undef ZEBTEST_KEY_TYPE

// The Key<suffix> types in the table's order, as a list of types for typed
// tests and for forEachKeyType.
template <class... K>
struct KeyTypeList {
  using Types = ::testing::Types<K...>;
  template <class F>
  static void forEach(F&& f) {
    (f(K{}), ...);
  }
};
template <class Ignored, class... K>
struct KeyTypeListAfter {
  using type = KeyTypeList<K...>;
};
#define ZEBTEST_KEY_TYPE_NAME(CODE, S, T) , Key##S
using KeyTypes = KeyTypeListAfter<void ZEB_KEY_TYPES(ZEBTEST_KEY_TYPE_NAME)>::type;
#undef ZEBTEST_KEY_TYPE_NAME

using AllKeyTypes = KeyTypes::Types;

// The Key<suffix> of the key type whose data value is D bytes wide.
template <size_t D>
struct KeyOfWidthEntry;
#define ZEBTEST_KEY_OF_WIDTH(CODE, S, T) \
  template <>                            \
  struct KeyOfWidthEntry<CODE> {         \
    using type = Key##S;                 \
  };
ZEB_KEY_TYPES(ZEBTEST_KEY_OF_WIDTH)
#undef ZEBTEST_KEY_OF_WIDTH
template <size_t D>
using KeyOfWidth = typename KeyOfWidthEntry<D>::type;

// Calls f(K{}) for every key type K, in the table's order.
template <class F>
void forEachKeyType(F&& f) {
  KeyTypes::forEach(f);
}

struct KeyTypeNames {
  template <class K>
  static std::string GetName(int) {
    return "type" + std::to_string(K::kCode);
  }
};

// The engine behind an open handle of key type K.
template <class K>
typename K::Engine& engineOf(int handle) {
  return static_cast<typename K::Engine&>(*zeb::resolve(handle));
}

}  // namespace zebtest
