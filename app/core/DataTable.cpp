/*
 * Reads a data file's film table and its versioned part with positioned reads on one descriptor,
 * skipping the engine block between them. It then hands both to parseDataFileTable, which
 * therefore cannot check the engine block's checksum. The shard section's payload is read and
 * written here, and a few fields can optionally be taken from the first 40 bytes of the engine
 * block.
 */
#include "DataTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "SafeFile.h"

namespace avi2zeb {

namespace {

// Closes the descriptor on every return path.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads at explicit offsets, so the file position does not matter. Short reads continue and EINTR
// retries; a zero return means the file shrank while it was being read.
bool readAt(int fd, uint64_t offset, uint8_t* out, size_t length, std::string& error) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "it became shorter while it was read";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadShardPlace(const DataSections& sections, ShardPlace& place) {
  place = ShardPlace{};
  const Section* s = sections.get(kShardTag);
  if (!s) return true;
  // No shard section is not an error: the result is true with an all-zero place. The payload is
  // shard then first film, four bytes each.
  if (s->version != kShardVersion || s->payload.size() != 8) return false;
  place.shard = GetU32(s->payload.data());
  place.firstFilm = GetU32(s->payload.data() + 4);
  // Shard 0 is refused; the bound keeps firstFilm + kMaxFilms within int32.
  return place.shard >= 1 && place.firstFilm <= static_cast<uint32_t>(INT32_MAX - kMaxFilms);
}

void StoreShardPlace(DataSections& sections, const ShardPlace& place) {
  std::vector<uint8_t> payload;
  PutU32(payload, place.shard);
  PutU32(payload, place.firstFilm);
  sections.put(kShardTag, kWholeIndex, kShardVersion, std::move(payload));
}

PackedSummary ReadPackedSummary(const uint8_t* packed, size_t size) {
  PackedSummary s;
  if (!packed || size < 40) return s;
  // Little-endian fields at bytes 16, 20, 24 and 32; the summary is valid only when `bases` is not
  // negative.
  s.deepestLevel = static_cast<int16_t>(packed[16] | packed[17] << 8);
  s.bases = static_cast<int32_t>(GetU32(packed + 20));
  s.curIndex = static_cast<int64_t>(GetU64(packed + 24));
  s.wrRdCounter = static_cast<int64_t>(GetU64(packed + 32));
  s.valid = s.bases >= 0;
  return s;
}

ParsedDataFile readDataFileTable(const std::string& path, PackedSummary* summary) {
  ParsedDataFile out;
  if (summary) *summary = PackedSummary{};
  const PathCheck check = CheckDataPath(path);
  if (!check.ok || !check.exists) {
    out.damage = check.ok ? std::strerror(ENOENT) : check.error;
    return out;
  }
  Descriptor file;
  // O_NONBLOCK keeps opening a FIFO from blocking, and the S_ISREG check below then refuses it;
  // O_NOFOLLOW refuses a symbolic link as the last path part.
  file.fd = ::open(check.resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    out.damage = std::strerror(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.damage = "it is not a regular file";
    return out;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > kMaxDataFileSize) {
    out.damage = "it is too large (" + std::to_string(size) + " bytes)";
    return out;
  }
  // A file shorter than the table is read as far as it goes; the parse then reports it truncated.
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, DataHeader::size())));
  std::string error;
  if (!readAt(file.fd, 0, head.data(), head.size(), error)) {
    out.damage = error;
    return out;
  }
  std::vector<uint8_t> tail;
  if (head.size() == DataHeader::size()) {
    DataHeader header;
    std::memcpy(header.data(), head.data(), head.size());
    const int64_t packed = header.packedSize();
    // A negative packed size counts as 0 here. The tail is read only when a positive block is
    // followed by more bytes; otherwise the parse reports the fault.
    const uint64_t rest = DataHeader::size() + static_cast<uint64_t>(std::max<int64_t>(packed, 0));
    if (packed > 0 && size > rest) {
      tail.resize(static_cast<size_t>(size - rest));
      if (!readAt(file.fd, rest, tail.data(), tail.size(), error)) {
        out.damage = error;
        return out;
      }
    }
    // A failed read here leaves the summary empty without failing the table.
    if (summary && packed >= 40 && size >= DataHeader::size() + 40) {
      uint8_t first[40];
      if (readAt(file.fd, DataHeader::size(), first, sizeof first, error))
        *summary = ReadPackedSummary(first, sizeof first);
    }
  }
  // `tail` is null when nothing was read after the engine block.
  return parseDataFileTable(head.data(), size, tail.empty() ? nullptr : tail.data());
}

}  // namespace avi2zeb
