#include "DataHeader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  uint8_t* slot = bytes_.data() + DataHeaderLayout::kTitles + n * kTitleSlotSize;
  std::memset(slot, 0, kTitleSlotSize);
  std::memcpy(slot, newTitle.data(), std::min(newTitle.size(), kTitleSlotSize - 1));
  put(DataHeaderLayout::kLengths + 4 * static_cast<size_t>(n), lengthMs);
  put(DataHeaderLayout::kLastAddIndex, n);
  setCount(n + 1);
  return n;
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
// and that part: `sections` plus the checksum section. False, with `error`,
// when a section names a film the table does not hold or when the file
// would be too large to be read again.
bool encodeTail(const DataHeader& header, const std::vector<uint8_t>& packed,
                const DataSections& sections, DataHeader& written, std::vector<uint8_t>& tail,
                std::string& error) {
  for (const Section& s : sections.all())
    if (s.film != kWholeIndex && (s.film >= static_cast<uint32_t>(std::max(header.count(), 0)))) {
      error = "a section belongs to a film that is not stored";
      return false;
    }
  DataSections all = sections;
  // The checksum payload has a fixed length, so the part's length is known
  // before the checksums of the film table that holds it.
  all.put(kChecksumTag, kWholeIndex, 1, std::vector<uint8_t>(kChecksumPayloadSize));
  const uint64_t partSize = EncodedSectionsSize(all);
  if (DataHeader::size() + packed.size() + partSize > kMaxDataFileSize) {
    error = "the index is too large for a data file";
    return false;
  }
  written = header;
  written.setVersionedSize(static_cast<uint32_t>(partSize));
  all.put(kChecksumTag, kWholeIndex, 1, checksumPayload(written, packed.data(), packed.size()));
  tail = EncodeSections(all);
  return true;
}

}  // namespace

bool DataHeader::setTitle(int i, const std::string& newTitle) {
  if (i < 0 || i >= count() || i >= kMaxFilms) return false;
  uint8_t* slot = bytes_.data() + DataHeaderLayout::kTitles + i * kTitleSlotSize;
  std::memset(slot, 0, kTitleSlotSize);
  std::memcpy(slot, newTitle.data(), std::min(newTitle.size(), kTitleSlotSize - 1));
  return true;
}

namespace {

// The checks of a data file of `size` bytes whose film table is at `head`
// (at least the table's bytes when the size allows), whose engine block is at
// `packed` (null: not read, its checksum is not checked) and whose versioned
// part is at `tail` (the size - 68030 - packed size bytes after the block;
// null: right after the engine block at `packed`).
ParsedDataFile parseParts(const uint8_t* head, uint64_t size, const uint8_t* packed,
                          const uint8_t* tail) {
  ParsedDataFile out;
  auto refuse = [&](DataFileStatus status, std::string damage = {}) {
    out.status = status;
    out.header.reset();
    out.packed.clear();
    out.sections.clear();
    out.damage = std::move(damage);
    return std::move(out);
  };
  if (size < DataHeader::size()) return refuse(DataFileStatus::HeaderTruncated);
  DataHeader header;
  std::memcpy(header.data(), head, DataHeader::size());
  // The header's text runs up to its first zero byte and must contain the tag.
  const char* text = reinterpret_cast<const char*>(header.data());
  const std::string tagText(text, strnlen(text, DataHeader::size()));
  if (tagText.find(kDataTag) == std::string::npos) return refuse(DataFileStatus::WrongTag);
  const int32_t packedSize = header.packedSize();
  if (packedSize == 0) return refuse(DataFileStatus::ZeroPackedSize);
  if (packedSize < 0) return refuse(DataFileStatus::BadPackedSize);
  if (header.count() < 0 || header.count() > kMaxFilms) return refuse(DataFileStatus::BadFilmCount);
  if (size - DataHeader::size() < static_cast<uint64_t>(packedSize))
    return refuse(DataFileStatus::EngineBlockTruncated);
  const uint64_t rest = DataHeader::size() + static_cast<uint64_t>(packedSize);

  // A file written before the versioned part existed ends with the engine
  // block; anything after it must be a sound versioned part. A film table
  // that gives the part's length belongs to a file that had it.
  if (size == rest && header.versionedSize() != 0)
    return refuse(DataFileStatus::SectionsDamaged, kVersionedPartMissing);
  if (size > rest) {
    std::string damage;
    if (!tail && !packed)
      return refuse(DataFileStatus::SectionsDamaged, "the versioned part was not read");
    if (!tail) tail = packed + packedSize;
    if (!DecodeSections(tail, static_cast<size_t>(size - rest), out.sections, damage))
      return refuse(DataFileStatus::SectionsDamaged, damage);
    const Section* sums = out.sections.get(kChecksumTag);
    if (!sums) return refuse(DataFileStatus::SectionsDamaged, "the checksum section is missing");
    if (sums->payload.size() != kChecksumPayloadSize)
      return refuse(DataFileStatus::SectionsDamaged, "the checksum section has a wrong size");
    const uint8_t* p = sums->payload.data();
    if (GetU64(p + 8) != static_cast<uint64_t>(packedSize))
      return refuse(DataFileStatus::EngineBlockDamaged,
                    "the size of the recognition data does not match its checksum section");
    if (Crc32c(header.data(), DataHeader::size()) != GetU32(p))
      return refuse(DataFileStatus::HeaderDamaged);
    if (packed && Crc32c(packed, static_cast<size_t>(packedSize)) != GetU32(p + 4))
      return refuse(DataFileStatus::EngineBlockDamaged);
    for (const Section& s : out.sections.all())
      if (s.film != kWholeIndex && s.film >= static_cast<uint32_t>(header.count()))
        return refuse(DataFileStatus::SectionsDamaged, "section " + s.tag + " belongs to film " +
                                                           std::to_string(s.film + 1ull) +
                                                           ", which is not stored");
    out.sections.erase(kChecksumTag);
    out.versioned = true;
  }
  out.header = header;
  // The length of the versioned part describes this file, not the films.
  out.header.setVersionedSize(0);
  if (packed) out.packed.assign(packed, packed + packedSize);
  out.status = DataFileStatus::Ok;
  return out;
}

}  // namespace

ParsedDataFile parseDataFile(const uint8_t* bytes, size_t size) {
  return parseParts(bytes, size, bytes + std::min(size, DataHeader::size()), nullptr);
}

ParsedDataFile parseDataFileTable(const uint8_t* head, uint64_t size, const uint8_t* tail) {
  return parseParts(head, size, nullptr, tail);
}

ParsedDataFile readDataFile(const std::string& path) {
  ParsedDataFile out;
  const PathCheck check = CheckDataPath(path);
  if (!check.ok || !check.exists) {
    out.damage = check.ok ? std::strerror(ENOENT) : check.error;
    return out;
  }
  std::vector<uint8_t> bytes;
  if (!ReadRegularFile(check.resolved, bytes, out.damage, kMaxDataFileSize)) return out;
  return parseDataFile(bytes.data(), bytes.size());
}

std::vector<uint8_t> encodeDataFile(const DataHeader& header, const std::vector<uint8_t>& packed,
                                    const DataSections& sections) {
  DataHeader written;
  std::vector<uint8_t> tail;
  std::string error;
  if (!encodeTail(header, packed, sections, written, tail, error)) return {};
  std::vector<uint8_t> out(written.data(), written.data() + DataHeader::size());
  out.insert(out.end(), packed.begin(), packed.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

bool writeDataFile(const std::string& path, const DataHeader& header,
                   const std::vector<uint8_t>& packed, const DataSections& sections,
                   std::string* error) {
  std::string why;
  DataHeader written;
  std::vector<uint8_t> tail;
  bool ok = false;
  if (encodeTail(header, packed, sections, written, tail, why)) {
    const PathCheck check = CheckDataPath(path);
    if (!check.ok) {
      why = check.error;
    } else {
      ok = ReplaceFile(check.resolved,
                       {{written.data(), DataHeader::size()},
                        {packed.data(), packed.size()},
                        {tail.data(), tail.size()}},
                       why);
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
