// The data file's "CLUS" section: the engine's cluster image of the engine
// block (zebWriteClusterData), so that loading restores the cluster
// hierarchy as stored instead of filing every base again.
//
// Payload, little-endian:
//    0   4  CRC-32C of the engine block it was made from
//    4   8  length of that engine block
//   12      the cluster image
//
// The section is derived (DataSections.h): a reader that finds it missing,
// damaged, made from another engine block (left behind by a writer that
// kept sections it did not know) or of a version it does not know files the
// bases as ever. The engine checks the image itself before it uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DataHeader.h"

namespace avi2zeb {

inline constexpr uint32_t kClusterSectionVersion = 1;
inline constexpr size_t kClusterSectionHeadSize = 12;

// Writes the section's head for an engine block of `engineLength` bytes
// whose CRC-32C is `engineCrc` at `at` (kClusterSectionHeadSize bytes).
void PutClusterSectionHead(uint8_t* at, uint32_t engineCrc, uint64_t engineLength);

// The cluster image that `file`'s section holds for its engine block.
struct ClusterImageBytes {
  const uint8_t* data = nullptr;  // null: none for this engine block
  size_t size = 0;
};
ClusterImageBytes ClusterImageOf(const ParsedDataFile& file);

}  // namespace avi2zeb
