// The cluster image of a packed image: the cluster hierarchy that reading
// the packed image builds, kept beside it so that a later read restores the
// hierarchy as stored instead of filing every base again.
//
// It is a function of the packed image alone (and of the levels of the
// memory it is read into): the writer reads the image into a memory of its
// own and stores what that built. A reader that is given it with the image
// checks that it belongs to that image and is sound before it uses it, and
// otherwise files the bases as ever.
//
// Layout, little-endian:
//   header (48 bytes): "ZEBCLUS1", format version (32-bit), key type code,
//   XXH3-64 hash of the packed image, the packed image's length (64-bit),
//   record count n, levels (16-bit), 0 (16-bit), cluster count, own key
//   count;
//   then, for each record of the packed image in order whose base lies
//   above the last level: the cluster ids it has given out (32-bit), its
//   root cluster's use total (64-bit), and its root cluster's member list;
//   a member list: its length L including holes and its known hole (-1 or
//   an index below L), then L entries (32-bit): kHole, or at the deepest
//   cluster level the member's place in the owner's child list, or above it
//   kLive followed by the sub-cluster: its serial (32-bit), threshold
//   (32-bit), use total (64-bit), key reference (32-bit) and member list.
//   A key reference is kOwnKey followed by the key's elements (16-bit, row
//   order), kBaseKey | record index, or kClusterKey | the ordinal of an
//   earlier cluster in this image (counted in the order written).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/Tree.h"

namespace zeb {

namespace clusterimage {
inline constexpr char kMagic[8] = {'Z', 'E', 'B', 'C', 'L', 'U', 'S', '1'};
inline constexpr uint32_t kVersion = 1;
inline constexpr int64_t kHeaderBytes = 48;
inline constexpr uint32_t kHole = 0xFFFFFFFFu;
inline constexpr uint32_t kLive = 0xFFFFFFFEu;
inline constexpr uint32_t kKindMask = 0xC0000000u;
inline constexpr uint32_t kOwnKey = 0x00000000u;
inline constexpr uint32_t kBaseKey = 0x40000000u;
inline constexpr uint32_t kClusterKey = 0x80000000u;
}  // namespace clusterimage

// The cluster image of a packed image of `length` bytes, for a memory whose
// key type is D. Empty when the packed image is refused (with a report).
template <size_t D>
std::vector<uint8_t> makeClusterImage(const uint8_t* packed, int64_t length);

// Reads a packed image as readPacked does and, when `clusters` is the sound
// cluster image of that packed image for the memory's levels, restores its
// hierarchy instead of filing the bases. *restored (when given) tells which
// happened. Returns false, with a report and the memory unchanged, when the
// packed image is refused.
template <size_t D>
bool readPackedClustered(Memory<D>& m, const uint8_t* packed, int64_t length,
                         const uint8_t* clusters, int64_t clustersLength, bool* restored);

}  // namespace zeb
