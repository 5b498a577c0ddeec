// Exports of the packed data image and of the memory file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "frame/Export.h"
#include "frame/KeyTypes.h"
#include "persist/FileReplace.h"
#include "persist/Packed.h"
#include "persist/PackedFormat.h"
#include "tree/Tree.h"

using namespace zeb;

namespace {

int64_t lengthArgument(size_t length) {
  return length > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(length);
}

// The optimisation before saving: the pruning pass over the active root for
// every key type of the table but 192U, which takes the whole-tree pass of
// zebOptimizeAssociativeTree.
template <size_t D>
void optimiseBeforeSave(Memory<D>& m) {
  if constexpr (D == ZEB_KEY_192U) {
    m.optimizeTree();
  } else {
    int64_t counter = 0;
    m.optimise(m.activeRootId(), false, counter, m.active().basesTotal);
  }
}

// The bytes of a file, read where they are asked for: in place for a
// regular file, for anything else (a pipe) from what has been read of it so
// far, so that a stream is read only as far as it is needed.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const char* name) {
    fd_ = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) return false;
    stream_ = !S_ISREG(st.st_mode);
    if (!stream_) size_ = st.st_size;
    return true;
  }

  // Bytes in the file, or -1 for a stream that has not ended yet.
  int64_t size() const { return size_; }

  // True when the file holds at least `bytes` bytes (a stream is read that far).
  bool holds(int64_t bytes) {
    if (size_ < 0) fill(bytes);
    return size_ < 0 ? static_cast<int64_t>(buffered_.size()) >= bytes : size_ >= bytes;
  }

  // Reads up to n bytes at `offset`; returns how many there were.
  size_t read(int64_t offset, uint8_t* out, size_t n) {
    if (offset < 0 || !holds(offset)) return 0;
    if (!stream_) {
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - offset));
      size_t done = 0;
      while (done < n) {
        const ssize_t got = ::pread(fd_, out + done, n - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
      }
      return done;
    }
    fill(offset + static_cast<int64_t>(n));
    n = std::min(n, buffered_.size() - static_cast<size_t>(offset));
    std::memcpy(out, buffered_.data() + offset, n);
    return n;
  }

 private:
  // Reads a stream on until `bytes` are buffered or it ends.
  void fill(int64_t bytes) {
    while (size_ < 0 && static_cast<int64_t>(buffered_.size()) < bytes) {
      const size_t have = buffered_.size();
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(bytes - static_cast<int64_t>(have), int64_t{1} << 16));
      buffered_.resize(have + want);
      const ssize_t got = ::read(fd_, buffered_.data() + have, want);
      buffered_.resize(have + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) size_ = static_cast<int64_t>(buffered_.size());
    }
  }

  int fd_ = -1;
  int64_t size_ = -1;
  bool stream_ = false;
  std::vector<uint8_t> buffered_;
};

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

uint64_t hash(const uint8_t* bytes, size_t size) { return XXH3_64bits(bytes, size); }
uint32_t hashedHeaderHash(const uint8_t* header) {
  return static_cast<uint32_t>(hash(header, packed::kFileOffHeaderHash));
}

// A damaged version digit can make a file of version 7 read as one of the
// versions before it (a '7' that lost a bit reads as '6', '5' or '3'). Tells
// such a file by its header checksum, which holds for the tag "AMv0.7": the
// chance that another file matches it is 2^-32.
bool hashedTagDamaged(const uint8_t* header) {
  uint8_t current[packed::kFileHashedHeaderBytes] = {};
  std::memcpy(current, header, packed::kFileHashedHeaderBytes);
  std::memset(current, 0, packed::kFileTagBytes);
  std::snprintf(reinterpret_cast<char*>(current), packed::kFileTagBytes, "AMv0.%u",
                packed::kFileVersionHashedHeader);
  return packed::get32(current + packed::kFileOffHeaderHash) == hashedHeaderHash(current);
}

void writeTrailer(uint8_t* trailer, const uint8_t* header, const std::vector<uint8_t>& image) {
  using namespace packed;
  std::memcpy(trailer, kTrailerMagic, sizeof kTrailerMagic);
  put32(trailer + kTrailerOffLength, kTrailerBytes);
  put32(trailer + kTrailerOffVersion, kTrailerVersion);
  put64(trailer + kTrailerOffHeaderHash, hash(header, kFileHeaderBytes));
  put64(trailer + kTrailerOffImageHash, hash(image.data(), image.size()));
  put64(trailer + kTrailerBytes - kTrailerTailHash,
        hash(trailer, kTrailerBytes - kTrailerTailHash));
  put32(trailer + kTrailerBytes - kTrailerTailLength, kTrailerBytes);
}

// Where the bytes after a memory file's image claim a trailer.
struct TrailerClaim {
  enum { None, At, Damaged } kind = None;
  int64_t offset = 0;  // of the trailer in the file
  uint32_t length = 0;
};

// A trailer is looked for directly after the image (its magic there), then
// from the end of the file (its length in the last 4 bytes and its magic
// that far back), so that it is found when the image size in the header is
// damaged. Bytes after the image that are neither claim nothing: a reader of
// the tag, S and the image ignores them, and so does this one, unless they
// are a cut trailer's start or exactly as long as their last 4 bytes say.
TrailerClaim findTrailer(FileBytes& file, int64_t imageEnd) {
  using namespace packed;
  TrailerClaim claim;
  uint8_t start[12] = {};
  const size_t atEnd = file.read(imageEnd, start, sizeof start);
  if (atEnd == 0) return claim;
  if (atEnd >= sizeof kTrailerMagic &&
      std::memcmp(start, kTrailerMagic, sizeof kTrailerMagic) == 0) {
    claim.kind = TrailerClaim::Damaged;
    if (atEnd < sizeof start) return claim;
    claim.length = get32(start + kTrailerOffLength);
    if (claim.length < kTrailerBytes || claim.length > kTrailerMaxBytes) return claim;
    claim.kind = TrailerClaim::At;
    claim.offset = imageEnd;
    return claim;
  }
  // Bytes after the image that must be what its reader reads a trailer from.
  file.holds(imageEnd + kTrailerMaxBytes + 1);
  const int64_t total = file.size();
  if (total < 0) return claim;  // a stream that goes on: nothing to find from its end
  if (total - imageEnd < static_cast<int64_t>(sizeof kTrailerMagic) &&
      std::memcmp(start, kTrailerMagic, atEnd) == 0) {
    claim.kind = TrailerClaim::Damaged;  // cut inside the magic
    return claim;
  }
  uint8_t last[4] = {};
  if (file.read(total - 4, last, sizeof last) != sizeof last) return claim;
  const uint32_t length = get32(last);
  if (length >= kTrailerBytes && length <= kTrailerMaxBytes && length <= total - kFileHeaderBytes) {
    uint8_t magic[sizeof kTrailerMagic] = {};
    if (file.read(total - length, magic, sizeof magic) == sizeof magic &&
        std::memcmp(magic, kTrailerMagic, sizeof magic) == 0) {
      claim.kind = TrailerClaim::At;
      claim.offset = total - length;
      claim.length = length;
      return claim;
    }
  }
  if (length >= kTrailerBytes && length == total - imageEnd) claim.kind = TrailerClaim::Damaged;
  return claim;
}

// Reads and checks a claimed trailer against the header and image: null when
// sound, else the report that says what is damaged.
const ErrorSite* checkTrailer(FileBytes& file, const TrailerClaim& claim, const uint8_t* header,
                              const std::vector<uint8_t>& image, int64_t imageEnd) {
  using namespace packed;
  namespace bad = damagedFile;
  if (claim.kind == TrailerClaim::Damaged) return &bad::TrailerDamaged;
  uint8_t trailer[kTrailerMaxBytes];
  const uint32_t t = claim.length;
  if (file.read(claim.offset, trailer, t) != t || get32(trailer + kTrailerOffLength) != t ||
      get32(trailer + t - kTrailerTailLength) != t ||
      get32(trailer + kTrailerOffVersion) < kTrailerVersion ||
      get64(trailer + t - kTrailerTailHash) != hash(trailer, t - kTrailerTailHash))
    return &bad::TrailerDamaged;
  if (get64(trailer + kTrailerOffHeaderHash) != hash(header, kFileHeaderBytes))
    return &bad::HeaderHash;
  if (claim.offset != imageEnd) return &bad::TrailerDamaged;
  if (get64(trailer + kTrailerOffImageHash) != hash(image.data(), image.size()))
    return &bad::ImageHash;
  return nullptr;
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
    if (refusedWhileHeld(m, "CvAssociativeMemory::WritePackedData")) return 0;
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
    uint8_t trailer[packed::kTrailerBytes];
    writeTrailer(trailer, header, image);
    return persist::replaceFile(
        fileName,
        {{header, sizeof header}, {image.data(), image.size()}, {trailer, sizeof trailer}});
  });
}

ZEB_API bool zebLoad(int handle, const char* fileName) {
  return withMemory(handle, "CvAssociativeMemory::Load", false, [&](CvAssociativeMemory& m) {
    namespace bad = packed::damagedFile;
    if (!fileName) return false;
    if (refusedWhileBusy(m, "CvAssociativeMemory::Load")) return false;
    FileBytes file;
    if (!file.open(fileName)) return false;
    // The longest header, that of version 7; a file of another version may
    // have its first image bytes in it.
    uint8_t header[packed::kFileHashedHeaderBytes] = {};
    const size_t got = file.read(0, header, sizeof header);
    if (got < static_cast<size_t>(packed::kFileHeaderBytes)) return report(bad::ShortHeader), false;
    int32_t version = 0;
    if (!tagVersion(header, version)) return report(bad::BadTag), false;
    const bool hashedHeader = version == static_cast<int32_t>(packed::kFileVersionHashedHeader);
    if (version > static_cast<int32_t>(packed::kFileVersion) && !hashedHeader)
      return report(bad::NewerVersion), false;
    if (hashedHeader) {
      if (got < sizeof header) return report(bad::ShortHeader), false;
      if (packed::get32(header + packed::kFileOffHeaderHash) != hashedHeaderHash(header))
        return report(bad::HeaderHash), false;
    } else if (got == sizeof header && hashedTagDamaged(header)) {
      return report(bad::HeaderHash), false;
    }
    const int32_t size = static_cast<int32_t>(packed::get32(header + packed::kFileOffSize));
    if (size < 0) return report(bad::BadSize), false;
    const int64_t imageStart =
        hashedHeader ? packed::kFileHashedHeaderBytes : packed::kFileHeaderBytes;
    const int64_t imageEnd = imageStart + size;
    // Checked before the image is allocated: a damaged size must not make
    // us allocate more than the file holds.
    if (!file.holds(imageEnd)) return report(bad::ShortImage), false;
    std::vector<uint8_t> image(std::max<size_t>(static_cast<size_t>(size), 1));
    if (file.read(imageStart, image.data(), static_cast<size_t>(size)) != static_cast<size_t>(size))
      return report(bad::ShortImage), false;
    image.resize(static_cast<size_t>(size));
    if (hashedHeader) {
      if (packed::get64(header + packed::kFileOffImageHash) != hash(image.data(), image.size()))
        return report(bad::ImageHash), false;
    } else {
      const TrailerClaim claim = findTrailer(file, imageEnd);
      if (claim.kind != TrailerClaim::None)
        if (const ErrorSite* damage = checkTrailer(file, claim, header, image, imageEnd))
          return report(*damage), false;
    }
    withKeyType(m, false, [&](auto& typed) { return readPacked(typed, image.data(), size); });
    return true;
  });
}

}  // extern "C"
