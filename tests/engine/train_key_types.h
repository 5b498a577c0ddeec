// The four key types as one table for typed tests: the per-type exports, a
// distinct data value per number, and the engine type behind a handle.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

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

#define ZEBTEST_KEY_TYPE(NAME, S, T, CODE)                              \
  struct NAME : KeyTypeBase<T, CODE> {                                  \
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

ZEBTEST_KEY_TYPE(Key32S, 32S, zeb32S, 4)
ZEBTEST_KEY_TYPE(Key64S, 64S, zeb64S, 8)
ZEBTEST_KEY_TYPE(Key160U, 160U, zeb160U, 20)
ZEBTEST_KEY_TYPE(Key192U, 192U, zeb192U, 24)
#undef ZEBTEST_KEY_TYPE

using AllKeyTypes = ::testing::Types<Key32S, Key64S, Key160U, Key192U>;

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
