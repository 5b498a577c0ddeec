#include "DataHeader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "Crc32c.h"
#include "SafeFile.h"

namespace avi2zeb {

void DataHeader::reset() {
  bytes_.fill(0);
  std::memcpy(bytes_.data() + DataHeaderLayout::kTag, kDataTag, std::strlen(kDataTag) + 1);
}

int32_t DataHeader::get(size_t offset) const {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[offset + i];
  return static_cast<int32_t>(v);
}

void DataHeader::put(size_t offset, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string DataHeader::title(int i) const {
  if (i < 0 || i >= kMaxFilms) return {};
  const auto* slot =
      reinterpret_cast<const char*>(bytes_.data() + DataHeaderLayout::kTitles + i * kTitleSlotSize);
  return std::string(slot, strnlen(slot, kTitleSlotSize - 1));
}

int32_t DataHeader::length(int i) const {
  if (i < 0 || i >= kMaxFilms) return 0;
  return get(DataHeaderLayout::kLengths + 4 * static_cast<size_t>(i));
}

int DataHeader::findTitle(const std::string& wanted) const {
  const int n = count();
  for (int i = 0; i < n && i < kMaxFilms; ++i)
    if (title(i) == wanted) return i;
  return -1;
}

int DataHeader::appendFilm(const std::string& newTitle, int32_t lengthMs) {
  const int n = count();
  if (n < 0 || n >= kMaxFilms) return -1;
  setCount(n + 1);
  storeFilm(n, newTitle, lengthMs);
  return n;
}

bool DataHeader::storeFilm(int i, const std::string& newTitle, int32_t lengthMs) {
  if (!setTitle(i, newTitle)) return false;
  put(DataHeaderLayout::kLengths + 4 * static_cast<size_t>(i), lengthMs);
  put(DataHeaderLayout::kLastAddIndex, i);
  return true;
}

bool DataHeader::freeFilm(int i) {
  if (!setTitle(i, std::string())) return false;
  put(DataHeaderLayout::kLengths + 4 * static_cast<size_t>(i), 0);
  return true;
}

namespace {

std::vector<uint8_t> checksumPayload(const DataHeader& header, const uint8_t* packed,
                                     size_t packedSize) {
  std::vector<uint8_t> payload;
  PutU32(payload, Crc32c(header.data(), DataHeader::size()));
  PutU32(payload, Crc32c(packed, packedSize));
  PutU64(payload, packedSize);
  return payload;
}

// The film table as it is written, with the length of the versioned part,
// and that part: `sections` plus the checksum section, as pieces (see
// EncodeSectionPieces; `heads` and `sums` hold what the pieces do not find
// in `sections`). False, with `error`, when a section names a film the table
// does not hold or when the file would be too large to be read again.
bool encodeTail(const DataHeader& header, std::span<const uint8_t> packed,
                const DataSections& sections, DataHeader& written, Section& sums,
                std::vector<uint8_t>& heads, std::vector<SectionPiece>& tail, std::string& error) {
  for (const Section& s : sections.all())
    if (s.film != kWholeIndex && (s.film >= static_cast<uint32_t>(std::max(header.count(), 0)))) {
      error = "a section belongs to a film that is not stored";
      return false;
    }
  // The checksum payload has a fixed length, so the part's length is known
  // before the checksums of the film table that holds it.
  sums = Section{kChecksumTag, kWholeIndex, 1, std::vector<uint8_t>(kChecksumPayloadSize)};
  const uint64_t partSize = EncodedSectionsSize(sections, &sums);
  if (DataHeader::size() + packed.size() + partSize > kMaxDataFileSize) {
    error = "the index is too large for a data file";
    return false;
  }
  written = header;
  written.setVersionedSize(static_cast<uint32_t>(partSize));
  sums.payload = checksumPayload(written, packed.data(), packed.size());
  tail = EncodeSectionPieces(sections, &sums, heads);
  return true;
}

}  // namespace

bool DataHeader::setTitle(int i, const std::string& newTitle) {
  if (i < 0 || i >= count() || i >= kMaxFilms) return false;
  uint8_t* slot = bytes_.data() + DataHeaderLayout::kTitles + i * kTitleSlotSize;
  std::memset(slot, 0, kTitleSlotSize);
  newTitle.copy(reinterpret_cast<char*>(slot), kTitleSlotSize - 1);
  return true;
}

namespace {

// The steps of reading a data file, in an order that lets a reader of the
// file refuse it before it reads (or allocates) more than the film table: the
// film table against the file's size, then the versioned part (its head
// first), then the engine block. Each step that refuses clears `out` and
// returns false.

bool refuse(ParsedDataFile& out, DataFileStatus status, std::string damage = {}) {
  out.status = status;
  out.header.reset();
  out.packed.clear();
  out.sections.clear();
  out.versioned = false;
  out.engineCrc = 0;
  out.damage = std::move(damage);
  out.notes.clear();
  return false;
}

// The film table in `out.header`, and the sizes it announces against the
// size of the whole file.
bool checkFilmTable(ParsedDataFile& out, uint64_t fileSize) {
  const DataHeader& header = out.header;
  // The header's text runs up to its first zero byte and must contain the tag.
  const char* text = reinterpret_cast<const char*>(header.data());
  const std::string tagText(text, strnlen(text, DataHeader::size()));
  if (tagText.find(kDataTag) == std::string::npos) return refuse(out, DataFileStatus::WrongTag);
  const int32_t packedSize = header.packedSize();
  if (packedSize == 0) return refuse(out, DataFileStatus::ZeroPackedSize);
  if (packedSize < 0) return refuse(out, DataFileStatus::BadPackedSize);
  if (header.count() < 0 || header.count() > kMaxFilms)
    return refuse(out, DataFileStatus::BadFilmCount);
  if (fileSize - DataHeader::size() < static_cast<uint64_t>(packedSize))
    return refuse(out, DataFileStatus::EngineBlockTruncated);
  // A file written before the versioned part existed ends with the engine
  // block. A film table that gives the part's length belongs to a file that
  // had it.
  if (fileSize == DataHeader::size() + static_cast<uint64_t>(packedSize) &&
      header.versionedSize() != 0)
    return refuse(out, DataFileStatus::SectionsDamaged, kVersionedPartMissing);
  return true;
}

// The film table against the checksum section of the sections just decoded
// into `out.sections`, and those against the film table.
bool checkSections(ParsedDataFile& out) {
  const DataHeader& header = out.header;
  const Section* sums = out.sections.get(kChecksumTag);
  if (!sums) return refuse(out, DataFileStatus::SectionsDamaged, "the checksum section is missing");
  if (sums->payload.size() != kChecksumPayloadSize)
    return refuse(out, DataFileStatus::SectionsDamaged, "the checksum section has a wrong size");
  const uint8_t* p = sums->payload.data();
  if (GetU64(p + 8) != static_cast<uint64_t>(header.packedSize()))
    return refuse(out, DataFileStatus::EngineBlockDamaged,
                  "the size of the recognition data does not match its checksum section");
  if (Crc32c(header.data(), DataHeader::size()) != GetU32(p))
    return refuse(out, DataFileStatus::HeaderDamaged);
  for (const Section& s : out.sections.all())
    if (s.film != kWholeIndex && s.film >= static_cast<uint32_t>(header.count()))
      return refuse(out, DataFileStatus::SectionsDamaged,
                    "section " + s.tag + " belongs to film " + std::to_string(s.film + 1ull) +
                        ", which is not stored");
  out.engineCrc = GetU32(p + 4);
  out.sections.erase(kChecksumTag);
  out.versioned = true;
  return true;
}

// The versioned part, `size` bytes after the engine block: its sections
// into `out.sections`, checked, and the film table against its checksum.
bool checkVersionedPart(ParsedDataFile& out, const uint8_t* part, size_t size,
                        DerivedSections derived) {
  std::string damage;
  if (!DecodeSections(part, size, out.sections, damage, derived, &out.notes))
    return refuse(out, DataFileStatus::SectionsDamaged, damage);
  return checkSections(out);
}

ParsedDataFile accept(ParsedDataFile& out) {
  // The length of the versioned part describes the file, not the films.
  out.header.setVersionedSize(0);
  out.status = DataFileStatus::Ok;
  out.damage.clear();
  return std::move(out);
}

// A data file opened for reading pieces of it at given offsets.
class DataFileReader {
 public:
  ~DataFileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens the regular file at `path`, which must not be a link, without
  // blocking on a FIFO; its size is taken from the open file.
  bool open(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      error = std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "it is not a regular file";
      return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }
  uint64_t size() const { return size_; }
  // The whole file mapped read-only, unmapped when the last holder lets it
  // go; null when it cannot be mapped.
  std::shared_ptr<const uint8_t> map() const {
    if (size_ == 0 || size_ > SIZE_MAX) return nullptr;
    const auto length = static_cast<size_t>(size_);
    // The pages are entered at once: one pass of the kernel instead of a
    // fault per few pages, as every byte is checked anyway.
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
    if (at == MAP_FAILED) return nullptr;
    return {static_cast<const uint8_t*>(at),
            [length](const uint8_t* p) { ::munmap(const_cast<uint8_t*>(p), length); }};
  }
  // Reads exactly `size` bytes at `offset`.
  bool read(uint64_t offset, void* into, size_t size, std::string& error) const {
    auto* at = static_cast<uint8_t*>(into);
    while (size > 0) {
      const ssize_t n = ::pread(fd_, at, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? std::strerror(errno) : "it became shorter while it was read";
        return false;
      }
      at += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Lets the pages of bytes `from` .. `to` of a mapped file go from this
// process's memory (they are read again from the file if touched).
void release(const uint8_t* file, uint64_t from, uint64_t to) {
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t first = (from + page - 1) / page * page;
  if (first < to)
    ::madvise(const_cast<uint8_t*>(file) + first, static_cast<size_t>(to - first), MADV_DONTNEED);
}

// Allocates `size` bytes for a piece of the file; false, with `error`,
// when there is not enough memory.
bool makeRoom(std::vector<uint8_t>& bytes, size_t size, std::string& error) {
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    error = "there is not enough memory to read it";
    return false;
  }
  return true;
}

}  // namespace

ParsedDataFile parseDataFile(const uint8_t* bytes, size_t size) {
  ParsedDataFile out;
  if (size < DataHeader::size()) {
    refuse(out, DataFileStatus::HeaderTruncated);
    return out;
  }
  std::memcpy(out.header.data(), bytes, DataHeader::size());
  if (!checkFilmTable(out, size)) return out;
  const auto packedSize = static_cast<size_t>(out.header.packedSize());
  const uint8_t* packed = bytes + DataHeader::size();
  const size_t rest = DataHeader::size() + packedSize;
  if (size > rest && !checkVersionedPart(out, bytes + rest, size - rest, DerivedSections::Read))
    return out;
  if (out.versioned && Crc32c(packed, packedSize) != out.engineCrc) {
    refuse(out, DataFileStatus::EngineBlockDamaged);
    return out;
  }
  out.packed = std::vector<uint8_t>(packed, packed + packedSize);
  return accept(out);
}

ParsedDataFile parseDataFileTable(const uint8_t* head, uint64_t size, const uint8_t* tail) {
  ParsedDataFile out;
  if (size < DataHeader::size()) {
    refuse(out, DataFileStatus::HeaderTruncated);
    return out;
  }
  std::memcpy(out.header.data(), head, DataHeader::size());
  if (!checkFilmTable(out, size)) return out;
  const uint64_t rest = DataHeader::size() + static_cast<uint64_t>(out.header.packedSize());
  if (size > rest) {
    if (!tail) {
      refuse(out, DataFileStatus::SectionsDamaged, "the versioned part was not read");
      return out;
    }
    if (!checkVersionedPart(out, tail, static_cast<size_t>(size - rest), DerivedSections::Skip))
      return out;
  }
  return accept(out);
}

namespace {

// readDataFile and readDataFileWithoutEngine: the whole engine block, or
// only its first min(packed size, kEngineHeadSize) bytes into `engineHead`
// (when not null) and no check of its checksum.
ParsedDataFile readParts(const std::string& path, bool wholeEngine,
                         std::vector<uint8_t>* engineHead) {
  ParsedDataFile out;
  if (engineHead) engineHead->clear();
  const PathCheck check = CheckDataPath(path);
  if (!check.ok || !check.exists) {
    out.damage = check.ok ? std::strerror(ENOENT) : check.error;
    return out;
  }
  // Nothing is allocated or read beyond what the film table announces and
  // the file holds; the engine block, the largest piece, is read last.
  DataFileReader file;
  std::string error;
  auto cannotRead = [&] {
    refuse(out, DataFileStatus::CannotOpen, error);
    return std::move(out);
  };
  if (!file.open(check.resolved, error)) return cannotRead();
  const uint64_t size = file.size();
  if (size > kMaxDataFileSize) {
    error = "it is too large (" + std::to_string(size) + " bytes)";
    return cannotRead();
  }
  if (size < DataHeader::size()) {
    refuse(out, DataFileStatus::HeaderTruncated);
    return out;
  }
  // The whole file, mapped: checked in place, the engine block a view of it.
  const std::shared_ptr<const uint8_t> mapped = wholeEngine ? file.map() : nullptr;
  if (mapped) {
    std::memcpy(out.header.data(), mapped.get(), DataHeader::size());
    if (!checkFilmTable(out, size)) return out;
    const auto packedSize = static_cast<size_t>(out.header.packedSize());
    const uint8_t* packed = mapped.get() + DataHeader::size();
    const uint64_t rest = DataHeader::size() + packedSize;
    if (size > rest) {
      if (!checkVersionedPart(out, mapped.get() + rest, static_cast<size_t>(size - rest),
                              DerivedSections::Read))
        return out;
      // The sections are copies now: their pages need not stay in memory.
      release(mapped.get(), rest, size);
    }
    if (out.versioned && Crc32c(packed, packedSize) != out.engineCrc) {
      refuse(out, DataFileStatus::EngineBlockDamaged);
      return out;
    }
    out.packed = FileBytes(mapped, packed, packedSize);
    return accept(out);
  }
  if (!file.read(0, out.header.data(), DataHeader::size(), error)) return cannotRead();
  if (!checkFilmTable(out, size)) return out;
  const auto packedSize = static_cast<size_t>(out.header.packedSize());
  const uint64_t rest = DataHeader::size() + packedSize;
  if (size > rest) {
    const auto partSize = static_cast<size_t>(size - rest);
    uint8_t head[kSectionsHeadSize];
    const size_t headSize = std::min(partSize, kSectionsHeadSize);
    std::string damage;
    if (!file.read(rest, head, headSize, error)) return cannotRead();
    if (!CheckSectionsHead(head, headSize, partSize, damage)) {
      refuse(out, DataFileStatus::SectionsDamaged, damage);
      return out;
    }
    if (wholeEngine) {
      std::vector<uint8_t> part;
      if (!makeRoom(part, partSize, error) || !file.read(rest, part.data(), partSize, error))
        return cannotRead();
      if (!checkVersionedPart(out, part.data(), part.size(), DerivedSections::Read)) return out;
    } else {
      // Section by section, so that the derived sections (the largest) are
      // skipped unread; the head was checked above.
      std::vector<uint8_t> piece;
      bool readFailed = false;
      const SectionReader read = [&](uint64_t offset, size_t n) -> const uint8_t* {
        if (!makeRoom(piece, std::max<size_t>(n, 1), error) ||
            !file.read(rest + offset, piece.data(), n, error)) {
          readFailed = true;
          return nullptr;
        }
        return piece.data();
      };
      if (!DecodeSections(read, partSize, out.sections, damage, DerivedSections::Skip,
                          &out.notes)) {
        if (readFailed) return cannotRead();
        refuse(out, DataFileStatus::SectionsDamaged, damage);
        return out;
      }
      if (!checkSections(out)) return out;
    }
  }
  if (!wholeEngine) {
    if (engineHead) {
      engineHead->resize(std::min(packedSize, kEngineHeadSize));
      if (!file.read(DataHeader::size(), engineHead->data(), engineHead->size(), error)) {
        engineHead->clear();
        return cannotRead();
      }
    }
    return accept(out);
  }
  std::vector<uint8_t> packed;
  if (!makeRoom(packed, packedSize, error) ||
      !file.read(DataHeader::size(), packed.data(), packedSize, error))
    return cannotRead();
  if (out.versioned && Crc32c(packed.data(), packedSize) != out.engineCrc) {
    refuse(out, DataFileStatus::EngineBlockDamaged);
    return out;
  }
  out.packed = std::move(packed);
  return accept(out);
}

}  // namespace

ParsedDataFile readDataFile(const std::string& path) { return readParts(path, true, nullptr); }

ParsedDataFile readDataFileWithoutEngine(const std::string& path,
                                         std::vector<uint8_t>* engineHead) {
  return readParts(path, false, engineHead);
}

std::vector<uint8_t> encodeDataFile(const DataHeader& header, std::span<const uint8_t> packed,
                                    const DataSections& sections) {
  DataHeader written;
  Section sums;
  std::vector<uint8_t> heads;
  std::vector<SectionPiece> tail;
  std::string error;
  if (!encodeTail(header, packed, sections, written, sums, heads, tail, error)) return {};
  std::vector<uint8_t> out(written.data(), written.data() + DataHeader::size());
  out.insert(out.end(), packed.begin(), packed.end());
  for (const SectionPiece& p : tail) out.insert(out.end(), p.data, p.data + p.size);
  return out;
}

bool writeDataFile(const std::string& path, const DataHeader& header,
                   std::span<const uint8_t> packed, const DataSections& sections,
                   std::string* error) {
  std::string why;
  DataHeader written;
  Section sums;
  std::vector<uint8_t> heads;
  std::vector<SectionPiece> tail;
  bool ok = false;
  if (encodeTail(header, packed, sections, written, sums, heads, tail, why)) {
    const PathCheck check = CheckDataPath(path);
    if (!check.ok) {
      why = check.error;
    } else {
      // The sections' payloads are written from where they are, not copied.
      std::vector<Bytes> pieces = {{written.data(), DataHeader::size()},
                                   {packed.data(), packed.size()}};
      for (const SectionPiece& p : tail) pieces.push_back({p.data, p.size});
      ok = ReplaceFile(check.resolved, pieces, why);
    }
  }
  if (error) *error = why;
  return ok;
}

const char* describe(DataFileStatus status) {
  switch (status) {
    case DataFileStatus::Ok:
      return "loaded";
    case DataFileStatus::CannotOpen:
      return "the file cannot be opened";
    case DataFileStatus::HeaderTruncated:
      return "the header is truncated";
    case DataFileStatus::WrongTag:
      return "the header has no \"AVI2ZEB-v0.1\" tag";
    case DataFileStatus::ZeroPackedSize:
      return "the file holds no recognition data";
    case DataFileStatus::BadPackedSize:
      return "the size of the recognition data is negative";
    case DataFileStatus::BadFilmCount:
      return "the film count is outside 0 to 1000";
    case DataFileStatus::EngineBlockTruncated:
      return "the recognition data is truncated";
    case DataFileStatus::SectionsDamaged:
      return "the versioned part is damaged";
    case DataFileStatus::HeaderDamaged:
      return "the film table fails its checksum";
    case DataFileStatus::EngineBlockDamaged:
      return "the recognition data fails its checksum";
  }
  return "unknown";
}

std::string describe(const ParsedDataFile& file) {
  return file.damage.empty() ? describe(file.status) : file.damage;
}

}  // namespace avi2zeb
