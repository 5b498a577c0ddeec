// Exports of the cluster image that accompanies a packed image.
#include <climits>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "frame/Export.h"
#include "frame/KeyTypes.h"
#include "persist/ClusterImage.h"

using namespace zeb;

namespace {

int64_t lengthOf(size_t length) {
  return length > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(length);
}

// The cluster image of a packed image, made once for the size query and
// the write that follows it.
template <size_t D>
const std::vector<uint8_t>& clusterImageOf(Memory<D>& m, const void* packed, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(packed);
  const uint64_t hash = XXH3_64bits(bytes, length);
  if (m.clusterImageLength != lengthOf(length) || m.clusterImageHash != hash) {
    m.clusterImage = makeClusterImage<D>(bytes, lengthOf(length));
    m.clusterImageHash = hash;
    m.clusterImageLength = lengthOf(length);
  }
  return m.clusterImage;
}

template <size_t D>
void forgetClusterImage(Memory<D>& m) {
  std::vector<uint8_t>().swap(m.clusterImage);
  m.clusterImageLength = -1;
}

constexpr const char* kReadPacked = "CvAssociativeMemory::ReadPackedData";

}  // namespace

extern "C" {

ZEB_API int64_t zebGetClusterDataSize(int handle, const void* packed, size_t packedLength) {
  return withMemory(handle, kReadPacked, int64_t{0}, [&](CvAssociativeMemory& m) {
    if (!packed) return report(err::ReadPackedNull), int64_t{0};
    return withKeyType(m, int64_t{0}, [&](auto& typed) {
      return static_cast<int64_t>(clusterImageOf(typed, packed, packedLength).size());
    });
  });
}

ZEB_API bool zebWriteClusterData(int handle, const void* packed, size_t packedLength, void* data,
                                 size_t length) {
  return withMemory(handle, kReadPacked, false, [&](CvAssociativeMemory& m) {
    if (!packed) return report(err::ReadPackedNull), false;
    if (!data) return false;
    return withKeyType(m, false, [&](auto& typed) {
      const std::vector<uint8_t>& image = clusterImageOf(typed, packed, packedLength);
      const bool fits = !image.empty() && image.size() <= length;
      if (fits) std::memcpy(data, image.data(), image.size());
      forgetClusterImage(typed);
      return fits;
    });
  });
}

ZEB_API bool zebReadPackedDataClustered(int handle, const void* packed, size_t packedLength,
                                        const void* clusters, size_t clustersLength) {
  return withMemory(handle, kReadPacked, false, [&](CvAssociativeMemory& m) {
    if (refusedWhileBusy(m, kReadPacked)) return false;
    const bool read = withKeyType(m, false, [&](auto& typed) {
      return readPackedClustered(typed, static_cast<const uint8_t*>(packed), lengthOf(packedLength),
                                 static_cast<const uint8_t*>(clusters),
                                 clusters ? lengthOf(clustersLength) : 0, nullptr);
    });
#ifdef __GLIBC__
    // The read's tables of ids and records are freed; glibc keeps freed
    // blocks in its heap (its threshold for mapping large blocks rises as
    // they are freed), where they stay resident beside the new tree: some
    // 90 MB after the 4-hour index. They go back to the system here.
    malloc_trim(0);
#endif
    return read;
  });
}

}  // extern "C"
