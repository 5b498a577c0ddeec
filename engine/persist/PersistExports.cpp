// Exports of the packed data image and of the memory file.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "frame/Export.h"
#include "frame/KeyTypes.h"
#include "persist/Packed.h"
#include "persist/PackedFormat.h"
#include "tree/Tree.h"

using namespace zeb;

namespace {

int64_t lengthArgument(size_t length) {
  return length > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(length);
}

// The optimisation before saving: the pruning pass over the active root for
// the three narrower types, the whole-tree pass for 192U.
template <size_t D>
void optimiseBeforeSave(Memory<D>& m) {
  if constexpr (D == 24) {
    m.optimizeTree();
  } else {
    int64_t counter = 0;
    m.optimise(m.activeRoot(), false, counter, m.active().basesTotal);
  }
}

class File {
 public:
  File(const char* name, const char* mode) : f_(std::fopen(name, mode)) {}
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  explicit operator bool() const { return f_ != nullptr; }
  std::FILE* get() const { return f_; }
  // Closes the stream; false when buffered bytes could not be written.
  bool close() {
    if (!f_) return true;
    const bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  std::FILE* f_;
};

// Bytes left from the current position to the end, or -1 when unknown.
int64_t bytesLeft(std::FILE* f) {
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (std::fseek(f, here, SEEK_SET) != 0) return -1;
  return end < here ? -1 : static_cast<int64_t>(end - here);
}

// The version of a memory file's tag, or -1 when the tag is unreadable; the
// number is compared as a signed 32-bit value ("AMv0.4294967295" is -1 and
// counts as an old version).
bool tagVersion(const uint8_t* header, int32_t& version) {
  char tag[packed::kFileTagBytes + 1] = {};
  std::memcpy(tag, header, packed::kFileTagBytes);
  unsigned number = 0;
  if (std::sscanf(tag, "AMv0.%u", &number) != 1) return false;
  version = static_cast<int32_t>(number);
  return true;
}

uint64_t imageHash(const uint8_t* image, size_t size) { return XXH3_64bits(image, size); }
uint32_t headerHash(const uint8_t* header) {
  return static_cast<uint32_t>(XXH3_64bits(header, packed::kFileOffHeaderHash));
}

// A damaged version digit can make a file of the current version read as
// one of the versions without checksums (a '7' that lost a bit reads as '6',
// '5' or '3'). Tells such a file by its header checksum, which holds for the
// current tag: the chance that an older file matches it is 2^-32.
bool hashedTagDamaged(const uint8_t* header) {
  uint8_t current[packed::kFileHeaderBytes] = {};
  std::memcpy(current, header, packed::kFileHeaderBytes);
  std::memset(current, 0, packed::kFileTagBytes);
  std::snprintf(reinterpret_cast<char*>(current), packed::kFileTagBytes, "AMv0.%u",
                packed::kFileVersion);
  return packed::get32(current + packed::kFileOffHeaderHash) == headerHash(current);
}

// Reads exactly `size` bytes; false when the file ends before.
bool readExactly(std::FILE* f, uint8_t* out, size_t size) {
  return std::fread(out, 1, size, f) == size;
}

}  // namespace

extern "C" {

ZEB_API int zebGetPackedDataSize(int handle) {
  return withMemory(handle, "CvAssociativeMemory::GetPackedDataSize", 0,
                    [&](CvAssociativeMemory& m) {
                      const int64_t size =
                          withKeyType(m, int64_t{0}, [](auto& typed) { return packedSize(typed); });
                      return size > INT_MAX ? 0 : static_cast<int>(size);
                    });
}

ZEB_API void zebWritePackedData(int handle, void* data) {
  withMemory(handle, "CvAssociativeMemory::WritePackedData", 0, [&](CvAssociativeMemory& m) {
    if (!data) return report(err::WritePackedNull), 0;
    if (!m.created()) return report(err::WritePackedNotCreated), 0;
    return withKeyType(m, 0, [&](auto& typed) {
      writePacked(typed, static_cast<uint8_t*>(data));
      return 0;
    });
  });
}

ZEB_API void zebReadPackedData(int handle, const void* data) {
  withMemory(handle, "CvAssociativeMemory::ReadPackedData", 0, [&](CvAssociativeMemory& m) {
    if (refusedWhileBusy(m, "CvAssociativeMemory::ReadPackedData")) return 0;
    return withKeyType(m, 0, [&](auto& typed) {
      readPacked(typed, static_cast<const uint8_t*>(data), -1);
      return 0;
    });
  });
}

ZEB_API bool zebReadPackedDataSized(int handle, const void* data, size_t length) {
  return withMemory(
      handle, "CvAssociativeMemory::ReadPackedData", false, [&](CvAssociativeMemory& m) {
        if (refusedWhileBusy(m, "CvAssociativeMemory::ReadPackedData")) return false;
        return withKeyType(m, false, [&](auto& typed) {
          return readPacked(typed, static_cast<const uint8_t*>(data), lengthArgument(length));
        });
      });
}

ZEB_API bool zebCheckPackedData(int handle, const void* data, size_t length) {
  return withMemory(handle, "CvAssociativeMemory::CheckPackedData", false,
                    [&](CvAssociativeMemory& m) {
                      return withKeyType(m, false, [&](auto& typed) {
                        return checkPacked(typed, static_cast<const uint8_t*>(data),
                                           lengthArgument(length), false);
                      });
                    });
}

ZEB_API bool zebSave(int handle, const char* fileName, bool skipOptimization) {
  return withMemory(handle, "CvAssociativeMemory::Save", false, [&](CvAssociativeMemory& m) {
    if (!fileName) return false;
    if (refusedWhileBusy(m, "CvAssociativeMemory::Save")) return false;
    if (!m.created()) return report(err::WritePackedNotCreated), false;
    std::vector<uint8_t> image;
    const bool packed = withKeyType(m, false, [&](auto& typed) {
      if (!skipOptimization) optimiseBeforeSave(typed);
      const int64_t size = packedSize(typed);
      if (size > INT32_MAX) return false;
      image.resize(static_cast<size_t>(size));
      writePacked(typed, image.data());
      return true;
    });
    if (!packed) return false;
    const int64_t size = static_cast<int64_t>(image.size());

    uint8_t header[packed::kFileHeaderBytes] = {};
    std::snprintf(reinterpret_cast<char*>(header), packed::kFileTagBytes, "AMv0.%u",
                  packed::kFileVersion);
    packed::put32(header + packed::kFileOffSize, static_cast<uint32_t>(size));
    packed::put64(header + packed::kFileOffImageHash, imageHash(image.data(), image.size()));
    packed::put32(header + packed::kFileOffHeaderHash, headerHash(header));

    File file(fileName, "wb");
    if (!file) return false;
    bool complete = std::fwrite(header, 1, sizeof header, file.get()) == sizeof header;
    complete = std::fwrite(image.data(), 1, image.size(), file.get()) == image.size() && complete;
    return file.close() && complete;
  });
}

ZEB_API bool zebLoad(int handle, const char* fileName) {
  return withMemory(handle, "CvAssociativeMemory::Load", false, [&](CvAssociativeMemory& m) {
    namespace bad = packed::damagedFile;
    if (!fileName) return false;
    if (refusedWhileBusy(m, "CvAssociativeMemory::Load")) return false;
    File file(fileName, "rb");
    if (!file) return false;
    // The longest header; a file of an older version may have its first
    // image bytes in it.
    uint8_t header[packed::kFileHeaderBytes] = {};
    const size_t got = std::fread(header, 1, sizeof header, file.get());
    if (got < static_cast<size_t>(packed::kFileHeaderBytesUnhashed))
      return report(bad::ShortHeader), false;
    int32_t version = 0;
    if (!tagVersion(header, version)) return report(bad::BadTag), false;
    if (version > static_cast<int32_t>(packed::kFileVersion))
      return report(bad::NewerVersion), false;
    const bool hashed = version >= static_cast<int32_t>(packed::kFileVersionHashed);
    if (hashed) {
      if (got < sizeof header) return report(bad::ShortHeader), false;
      if (packed::get32(header + packed::kFileOffHeaderHash) != headerHash(header))
        return report(bad::HeaderHash), false;
    } else if (got == sizeof header && hashedTagDamaged(header)) {
      return report(bad::HeaderHash), false;
    }
    const int32_t size = static_cast<int32_t>(packed::get32(header + packed::kFileOffSize));
    if (size < 0) return report(bad::BadSize), false;
    // Image bytes already read with the header.
    const size_t headerBytes = hashed ? packed::kFileHeaderBytes : packed::kFileHeaderBytesUnhashed;
    const size_t early = std::min(got - headerBytes, static_cast<size_t>(size));
    // A damaged size must not make us allocate more than the file holds.
    const int64_t left = bytesLeft(file.get());
    if (got == sizeof header && left >= 0 && left + static_cast<int64_t>(got - headerBytes) < size)
      return report(bad::ShortImage), false;
    if (got < sizeof header && early < static_cast<size_t>(size))
      return report(bad::ShortImage), false;
    std::vector<uint8_t> image(std::max<size_t>(static_cast<size_t>(size), 1));
    std::memcpy(image.data(), header + headerBytes, early);
    if (!readExactly(file.get(), image.data() + early, static_cast<size_t>(size) - early))
      return report(bad::ShortImage), false;
    if (hashed && packed::get64(header + packed::kFileOffImageHash) !=
                      imageHash(image.data(), static_cast<size_t>(size)))
      return report(bad::ImageHash), false;
    withKeyType(m, false, [&](auto& typed) { return readPacked(typed, image.data(), size); });
    return true;
  });
}

}  // extern "C"
