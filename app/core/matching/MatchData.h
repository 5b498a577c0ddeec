// The 8-byte data value the indexer stores with every key image.
#pragma once

#include <cstdint>
#include <cstring>

#include "zeb062/AssociativeMemory.h"

namespace avi2zeb {

// {film index (0-based), position of the frame in its film in milliseconds},
// little-endian in the engine's 64-bit data value.
struct MatchData {
  int32_t film = 0;
  int32_t ms = 0;

  zeb64S toValue() const {
    const uint64_t low = static_cast<uint32_t>(film);
    const uint64_t high = static_cast<uint32_t>(ms);
    return static_cast<zeb64S>(low | (high << 32));
  }
  static MatchData fromValue(zeb64S value) {
    const auto bits = static_cast<uint64_t>(value);
    return {static_cast<int32_t>(static_cast<uint32_t>(bits)),
            static_cast<int32_t>(static_cast<uint32_t>(bits >> 32))};
  }
  // Reads the 8 bytes at `data` (the engine's data pointer of a match).
  static MatchData fromBytes(const void* data) {
    const auto* b = static_cast<const uint8_t*>(data);
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
    return fromValue(static_cast<zeb64S>(bits));
  }
};

}  // namespace avi2zeb
