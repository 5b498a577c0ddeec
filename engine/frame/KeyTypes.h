// The key types of the library as one table. Every per-type export family,
// every explicit instantiation and every run-time dispatch from a key type
// code to its engine is generated from ZEB_KEY_TYPES; adding a key type means
// adding one line here (and its declarations in the public header).
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

#include "zeb062/AssociativeMemory.h"

// X(code, export suffix, data value type). The code is the width in bytes of
// the data value and the template argument D of the engine.
#define ZEB_KEY_TYPES(X)         \
  X(ZEB_KEY_32S, 32S, zeb32S)    \
  X(ZEB_KEY_64S, 64S, zeb64S)    \
  X(ZEB_KEY_160U, 160U, zeb160U) \
  X(ZEB_KEY_192U, 192U, zeb192U)

// A file instantiates its templates for every key type by expanding the
// table with a macro of its own:
//   #define ZEB_INSTANTIATE(D, S, T) template class ResultCollector<D>;
//   ZEB_KEY_TYPES(ZEB_INSTANTIATE)
//   #undef ZEB_INSTANTIATE

namespace zeb {

// The codes of the table, in its order.
#define ZEB_KEY_TYPE_CODE_(CODE, SUFFIX, TYPE) CODE,
inline constexpr std::size_t kKeyTypeCodes[] = {ZEB_KEY_TYPES(ZEB_KEY_TYPE_CODE_)};
#undef ZEB_KEY_TYPE_CODE_

// The width of the widest data value of the table.
inline constexpr std::size_t kWidestKeyValue = [] {
  std::size_t widest = 0;
  for (std::size_t code : kKeyTypeCodes) widest = code > widest ? code : widest;
  return widest;
}();

#define ZEB_CHECK_KEY_TYPE_(CODE, SUFFIX, TYPE) \
  static_assert(sizeof(TYPE) == (CODE), "the code of a key type is its data value's width");
ZEB_KEY_TYPES(ZEB_CHECK_KEY_TYPE_)
#undef ZEB_CHECK_KEY_TYPE_

// The width D of a key type as a value a generic lambda can take apart:
// decltype(width)::value.
template <std::size_t D>
using KeyWidth = std::integral_constant<std::size_t, D>;

constexpr bool isKeyType(int code) {
  for (std::size_t known : kKeyTypeCodes)
    if (code >= 0 && static_cast<std::size_t>(code) == known) return true;
  return false;
}

// Calls body(KeyWidth<D>{}) for the key type `code` and returns its result,
// or `otherwise` for a code that is not in the table.
template <class R, class F>
R onKeyType(int code, R otherwise, F&& body) {
  R result = otherwise;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((code >= 0 && static_cast<std::size_t>(code) == kKeyTypeCodes[I] &&
            (result = body(KeyWidth<kKeyTypeCodes[I]>{}), true)) ||
           ...);
  }
  (std::make_index_sequence<std::size(kKeyTypeCodes)>{});
  return result;
}

}  // namespace zeb
