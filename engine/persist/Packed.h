// The packed data image of a memory's active tree (layout in
// persist/PackedFormat.h): functions over the tree of one key type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "persist/PackedFormat.h"
#include "tree/Tree.h"

namespace zeb {

// The base record at the start of a stored record.
template <size_t D>
BaseRecord<D> readRecord(const uint8_t* in) {
  using namespace packed;
  BaseRecord<D> r;
  r.id = static_cast<int64_t>(get64(in));
  r.useCount = static_cast<int32_t>(get32(in + 8));
  r.initialThreshold = static_cast<int32_t>(get32(in + 12));
  r.currentThreshold = static_cast<int32_t>(get32(in + 16));
  r.correctionX = static_cast<int16_t>(get16(in + 20));
  r.correctionY = static_cast<int16_t>(get16(in + 22));
  std::memcpy(r.data, in + 24, D);
  return r;
}

// Bytes of the active tree's image; 0 when the memory has no trees.
template <size_t D>
int64_t packedSize(const Memory<D>& m);

// Writes the active tree's image, packedSize(m) bytes, to `out`.
template <size_t D>
void writePacked(Memory<D>& m, uint8_t* out);

// Checks an image of `length` bytes (< 0: unknown, trust the caller) without
// changing anything; with reportErrors, reports why it was refused.
template <size_t D>
bool checkPacked(const Memory<D>& m, const uint8_t* data, int64_t length, bool reportErrors);

// Replaces the active tree (creating the memory when it has no trees) with
// an image of `length` bytes (< 0: unknown). Returns false, after reporting
// why and with the memory unchanged, when the image is refused.
template <size_t D>
bool readPacked(Memory<D>& m, const uint8_t* data, int64_t length);

}  // namespace zeb
