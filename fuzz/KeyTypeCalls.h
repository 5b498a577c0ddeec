// The per-type exports the fuzz targets call, chosen by a key type code at
// run time, for every type of the key-type table.
#pragma once

#include <cstdint>

#include "frame/KeyTypes.h"
#include "zeb062/AssociativeMemory.h"

namespace zebfuzz {

// Bytes enough for the data value of every key type.
using DataBytes = uint8_t[zeb::kWidestKeyValue];

// zebWrite_<suffix> of key type `type` with the first bytes of `value`; a
// code outside the table calls nothing.
inline void writeAs(short type, int h, int x, int y, int w, int hh, const uint8_t* value,
                    bool scan) {
#define ZEBFUZZ_WRITE_(CODE, S, T) \
  if (type == (CODE)) return zebWrite_##S(h, x, y, w, hh, reinterpret_cast<const T*>(value), scan);
  ZEB_KEY_TYPES(ZEBFUZZ_WRITE_)
#undef ZEBFUZZ_WRITE_
}

// zebRemoveWithId_<suffix> of key type `type`.
inline void removeAs(short type, int h, const uint8_t* value) {
#define ZEBFUZZ_REMOVE_(CODE, S, T) \
  if (type == (CODE)) return zebRemoveWithId_##S(h, reinterpret_cast<const T*>(value));
  ZEB_KEY_TYPES(ZEBFUZZ_REMOVE_)
#undef ZEBFUZZ_REMOVE_
}

// The key type stored in a header field, or 64S for a code outside the table.
inline int keyTypeOrDefault(uint32_t code) {
  return code <= INT16_MAX && zeb::isKeyType(static_cast<int>(code)) ? static_cast<int>(code)
                                                                     : ZEB_KEY_64S;
}

}  // namespace zebfuzz
