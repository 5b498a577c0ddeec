// The indexer's data file: a fixed 68030-byte block with the list of stored
// films (titles and lengths), followed by the engine's packed image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace avi2zeb {

inline constexpr const char* kDataTag = "AVI2ZEB-v0.1";
inline constexpr int kMaxFilms = 1000;
inline constexpr size_t kTitleSlotSize = 64;

// Byte layout of the block, little-endian.
struct DataHeaderLayout {
  static constexpr size_t kTag = 0;          // 14 bytes
  static constexpr size_t kPackedSize = 14;  // int32
  static constexpr size_t kReserved = 18;    // int32, zero
  static constexpr size_t kTitles = 22;      // 1000 x 64 bytes
  static constexpr size_t kLengths = 64022;  // 1000 x int32 ms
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

  // Film i is 0-based here (slot i belongs to film i + 1).
  std::string title(int i) const;
  int32_t length(int i) const;

  // Index of the first of the stored films whose title equals `title`
  // exactly, or -1.
  int findTitle(const std::string& title) const;
  // Stores a new film at index count() (title cut to 63 characters) and
  // returns its index; -1 when the table already holds kMaxFilms films.
  int appendFilm(const std::string& title, int32_t lengthMs);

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
};

struct ParsedDataFile {
  DataFileStatus status = DataFileStatus::CannotOpen;
  DataHeader header;
  std::vector<uint8_t> packed;  // the engine block, packedSize bytes
};

// Checks and splits the bytes of a data file. Nothing is trusted: every
// length is checked against what is there before it is used.
ParsedDataFile parseDataFile(const uint8_t* bytes, size_t size);
// Reads a whole data file and parses it.
ParsedDataFile readDataFile(const std::string& path);
// Writes header and engine block to a new file beside `path`, then moves it
// over `path`, so a failed write never destroys the previous file. Returns
// whether the file was written completely.
bool writeDataFile(const std::string& path, const DataHeader& header,
                   const std::vector<uint8_t>& packed);

const char* describe(DataFileStatus status);

}  // namespace avi2zeb
