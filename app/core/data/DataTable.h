// Reading a data file's film table without building, or reading, its
// engine block: what listing, identity checks and finding a film need. Also
// the shard section that places a data file in a collection of them
// (Collection.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "DataHeader.h"

namespace avi2zeb {

inline constexpr const char* kShardTag = "SHRD";
inline constexpr uint32_t kShardVersion = 1;

// Where a shard stands in its collection: its number and the collection's
// 0-based number of its first film.
struct ShardPlace {
  uint32_t shard = 1;
  uint32_t firstFilm = 0;
};
// The place a shard's sections give; a file without the section is the
// first shard. False for a section that is not sound.
bool ReadShardPlace(const DataSections& sections, ShardPlace& place);
void StoreShardPlace(DataSections& sections, const ShardPlace& place);

// The figures of an engine block that its header gives (Part of the packed
// image's fixed 40-byte head), without building anything.
struct PackedSummary {
  bool valid = false;
  int32_t bases = 0;
  int16_t deepestLevel = 0;
  int64_t curIndex = 0;
  int64_t wrRdCounter = 0;
};
PackedSummary ReadPackedSummary(const uint8_t* packed, size_t size);

// Reads a data file's film table and versioned part without its engine
// block: every check of readDataFile but the engine block's checksum (its
// length is checked). `summary` (optional) gets the engine block's summary.
ParsedDataFile readDataFileTable(const std::string& path, PackedSummary* summary = nullptr);

}  // namespace avi2zeb
