// The indexer's data file: a fixed 68030-byte block with the list of stored
// films (titles and lengths), followed by the engine's packed image, and
// then the versioned part with its checked sections (DataSections.h).
//
// The block's field at offset 18 was reserved, and every writer before the
// versioned part existed left it zero. A file with the versioned part gives
// the part's length there, so a reader that sees a nonzero length knows the
// file had its checksums: cut off after the engine block, such a file is
// refused instead of being read as an old, unchecked one. A file whose field
// is zero is read as an old file: its engine block ends it, or it has the
// versioned part of a writer that did not yet set the field.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "DataSections.h"

namespace avi2zeb {

inline constexpr const char* kDataTag = "AVI2ZEB-v0.1";
inline constexpr int kMaxFilms = 1000;
inline constexpr size_t kTitleSlotSize = 64;

// Byte layout of the block, little-endian.
struct DataHeaderLayout {
  static constexpr size_t kTag = 0;             // 14 bytes
  static constexpr size_t kPackedSize = 14;     // int32
  static constexpr size_t kVersionedSize = 18;  // uint32, 0 in old files
  static constexpr size_t kTitles = 22;         // 1000 x 64 bytes
  static constexpr size_t kLengths = 64022;     // 1000 x int32 ms
  static constexpr size_t kLastAddIndex = 68022;
  static constexpr size_t kCount = 68026;
  static constexpr size_t kSize = 68030;
};

// The live film table: the same bytes that are written to and read from the
// head of the data file.
class DataHeader {
 public:
  DataHeader() { reset(); }

  // 68030 zero bytes with the tag at the start.
  void reset();

  int32_t packedSize() const { return get(DataHeaderLayout::kPackedSize); }
  void setPackedSize(int32_t size) { put(DataHeaderLayout::kPackedSize, size); }
  int32_t count() const { return get(DataHeaderLayout::kCount); }
  void setCount(int32_t count) { put(DataHeaderLayout::kCount, count); }
  int32_t lastAddIndex() const { return get(DataHeaderLayout::kLastAddIndex); }
  // Length in bytes of the versioned part after the engine block; 0 in a
  // file written without it, or before this field was set. The writer sets it.
  uint32_t versionedSize() const {
    return static_cast<uint32_t>(get(DataHeaderLayout::kVersionedSize));
  }
  void setVersionedSize(uint32_t size) {
    put(DataHeaderLayout::kVersionedSize, static_cast<int32_t>(size));
  }

  // Film i is 0-based here (slot i belongs to film i + 1).
  std::string title(int i) const;
  int32_t length(int i) const;

  // Index of the first of the stored films whose title equals `wanted`
  // exactly, or -1.
  int findTitle(const std::string& wanted) const;
  // Stores a new film at index count() (title cut to 63 characters) and
  // returns its index; -1 when the table already holds kMaxFilms films.
  int appendFilm(const std::string& title, int32_t lengthMs);
  // Replaces the title of stored film i (cut to 63 bytes); false outside
  // the stored films.
  bool setTitle(int i, const std::string& title);
  // Stores a film in slot i below count() (a free slot, see FilmIndex);
  // false outside.
  bool storeFilm(int i, const std::string& title, int32_t lengthMs);
  // Empties slot i below count(): no title, length 0. A slot without a
  // title holds no film and is free for the next add.
  bool freeFilm(int i);

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  static constexpr size_t size() { return DataHeaderLayout::kSize; }

 private:
  int32_t get(size_t offset) const;
  void put(size_t offset, int32_t value);
  std::array<uint8_t, DataHeaderLayout::kSize> bytes_{};
};

// Why a data file was or was not accepted.
enum class DataFileStatus {
  Ok,
  CannotOpen,
  HeaderTruncated,
  WrongTag,
  ZeroPackedSize,
  BadPackedSize,  // negative
  BadFilmCount,   // outside 0 .. 1000
  EngineBlockTruncated,
  SectionsDamaged,     // the versioned part; `damage` says what
  HeaderDamaged,       // the film table fails its checksum
  EngineBlockDamaged,  // the recognition data fails its checksum
};

// The section that checks the parts before the versioned part: payload
// {uint32 CRC-32C of the 68030-byte film table, uint32 CRC-32C of the
// engine block, uint64 length of the engine block}.
inline constexpr const char* kChecksumTag = "SUMS";
inline constexpr size_t kChecksumPayloadSize = 16;

// Why a file whose film table gives the length of the versioned part, but
// which ends with the engine block, is refused.
inline constexpr const char* kVersionedPartMissing =
    "the versioned part with the checksums is missing (the file ends after the recognition data)";

// Bytes read from a data file: owned, or a view of the file mapped into
// memory, which stays mapped while a block (or a copy of it) refers to it.
class FileBytes {
 public:
  using value_type = uint8_t;
  using const_iterator = const uint8_t*;
  using iterator = const uint8_t*;

  FileBytes() = default;
  FileBytes(std::vector<uint8_t> bytes) : owned_(std::move(bytes)) {}  // NOLINT: implicit
  // `size` bytes at `data`, which `keeper` keeps valid.
  FileBytes(std::shared_ptr<const void> keeper, const uint8_t* data, size_t size)
      : keeper_(std::move(keeper)), view_(data), viewSize_(size) {}

  const uint8_t* data() const { return keeper_ ? view_ : owned_.data(); }
  // Writable bytes: a view is copied into bytes of the block's own first.
  uint8_t* data() { return own().data(); }
  size_t size() const { return keeper_ ? viewSize_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
  void resize(size_t size) { own().resize(size); }
  void clear() { *this = FileBytes(); }
  // Whether the bytes are a view of a mapped file.
  bool mapped() const { return keeper_ != nullptr; }
  operator std::span<const uint8_t>() const { return {data(), size()}; }  // NOLINT: implicit

  friend bool operator==(const FileBytes& a, const FileBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::vector<uint8_t>& own() {
    if (keeper_) {
      owned_.assign(view_, view_ + viewSize_);
      keeper_.reset();
      view_ = nullptr;
      viewSize_ = 0;
    }
    return owned_;
  }
  std::vector<uint8_t> owned_;
  std::shared_ptr<const void> keeper_;
  const uint8_t* view_ = nullptr;
  size_t viewSize_ = 0;
};

struct ParsedDataFile {
  DataFileStatus status = DataFileStatus::CannotOpen;
  DataHeader header;  // the film table; its versionedSize() is 0
  // The engine block, packedSize bytes; readDataFile gives a view of the
  // mapped file, which stays mapped while the block refers to it.
  FileBytes packed;
  // The sections of the versioned part, without the checksum section; empty
  // for a file written before the versioned part existed.
  DataSections sections;
  bool versioned = false;  // the file has the versioned part
  // CRC-32C of the engine block as the checksum section gives it (versioned
  // files only).
  uint32_t engineCrc = 0;
  std::string damage;  // what is damaged or why the file cannot be read
  // What was left out of a file that is accepted: derived sections that are
  // damaged (DataSections.h). Nothing is lost by it.
  std::vector<std::string> notes;
};

// Checks and splits the bytes of a data file. Nothing is trusted: every
// length is checked against what is there before it is used, and in a file
// with the versioned part every checksum is checked.
ParsedDataFile parseDataFile(const uint8_t* bytes, size_t size);
// The same checks for a file of `size` bytes of which only the film table
// (`head`: the first min(size, 68030) bytes) and the versioned part (`tail`:
// the size - 68030 - packed size bytes after the engine block, or null when
// there are none) were read: everything but the engine block's checksum and
// the derived sections' payloads is checked; `packed` of the result stays
// empty, and so do the derived sections.
ParsedDataFile parseDataFileTable(const uint8_t* head, uint64_t size, const uint8_t* tail);
// Reads a data file (a regular file) and checks it as parseDataFile does.
// The film table is read first and what it announces is checked against the
// file's size; then the versioned part, its head before the rest; the engine
// block last. Nothing is read or allocated beyond what the checks so far
// have let through. The file is mapped into memory rather than copied (read
// into memory where it cannot be mapped): the engine block is a view of it.
// Files are replaced by renaming a new file over them, never rewritten in
// place, so a mapped file does not change under its reader; the lock of a
// data folder keeps other writers away.
ParsedDataFile readDataFile(const std::string& path);
// The length of the fixed head of the engine's packed image.
inline constexpr size_t kEngineHeadSize = 40;
// Reads the film table and the versioned part of the data file at `path`
// with every check of readDataFile but the engine block's checksum (its
// length is checked); `packed` of the result stays empty. Derived sections
// are skipped unread (their heads are checked). The engine block
// is not read but for its first min(packed size, kEngineHeadSize) bytes,
// into `engineHead` when given (empty when the file is refused).
ParsedDataFile readDataFileWithoutEngine(const std::string& path,
                                         std::vector<uint8_t>* engineHead = nullptr);
// Writes the film table (with the length of the versioned part at offset
// 18, whatever `header` holds there), the engine block and the versioned
// part with `sections` (and the checksum section) safely over `path` (see
// ReplaceFile in SafeFile.h): a failed write never destroys the previous
// file. Returns whether the file was written completely; `error` says why
// not. A section of a film that the table does not hold is refused, and so
// is a file larger than kMaxDataFileSize.
bool writeDataFile(const std::string& path, const DataHeader& header,
                   std::span<const uint8_t> packed, const DataSections& sections = {},
                   std::string* error = nullptr);
inline bool writeDataFile(const std::string& path, const DataHeader& header,
                          const std::vector<uint8_t>& packed, const DataSections& sections = {},
                          std::string* error = nullptr) {
  return writeDataFile(path, header, std::span<const uint8_t>(packed), sections, error);
}

// The bytes writeDataFile writes; empty when it would refuse them.
std::vector<uint8_t> encodeDataFile(const DataHeader& header, std::span<const uint8_t> packed,
                                    const DataSections& sections);
inline std::vector<uint8_t> encodeDataFile(const DataHeader& header,
                                           const std::vector<uint8_t>& packed,
                                           const DataSections& sections) {
  return encodeDataFile(header, std::span<const uint8_t>(packed), sections);
}

const char* describe(DataFileStatus status);
// The reason with what is damaged, e.g. "section FILM of film 2 fails its
// checksum".
std::string describe(const ParsedDataFile& file);

// The largest data file that is read: the film table, a full engine block
// and room for sections.
inline constexpr uint64_t kMaxDataFileSize = (uint64_t{1} << 32) + DataHeaderLayout::kSize;

}  // namespace avi2zeb
