#include "DataHeader.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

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

ParsedDataFile parseDataFile(const uint8_t* bytes, size_t size) {
  ParsedDataFile out;
  if (size < DataHeader::size()) {
    out.status = DataFileStatus::HeaderTruncated;
    return out;
  }
  DataHeader header;
  std::memcpy(header.data(), bytes, DataHeader::size());
  // The header's text runs up to its first zero byte and must contain the tag.
  const char* text = reinterpret_cast<const char*>(header.data());
  const std::string tagText(text, strnlen(text, DataHeader::size()));
  if (tagText.find(kDataTag) == std::string::npos) {
    out.status = DataFileStatus::WrongTag;
    return out;
  }
  const int32_t packedSize = header.packedSize();
  if (packedSize == 0) {
    out.status = DataFileStatus::ZeroPackedSize;
    return out;
  }
  if (packedSize < 0) {
    out.status = DataFileStatus::BadPackedSize;
    return out;
  }
  if (header.count() < 0 || header.count() > kMaxFilms) {
    out.status = DataFileStatus::BadFilmCount;
    return out;
  }
  if (size - DataHeader::size() < static_cast<size_t>(packedSize)) {
    out.status = DataFileStatus::EngineBlockTruncated;
    return out;
  }
  out.header = header;
  out.packed.assign(bytes + DataHeader::size(), bytes + DataHeader::size() + packedSize);
  out.status = DataFileStatus::Ok;
  return out;
}

ParsedDataFile readDataFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parseDataFile(bytes.data(), bytes.size());
}

bool writeDataFile(const std::string& path, const DataHeader& header,
                   const std::vector<uint8_t>& packed) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(header.data()), DataHeader::size());
    out.write(reinterpret_cast<const char*>(packed.data()),
              static_cast<std::streamsize>(packed.size()));
    out.close();  // bytes that fail only at close make no complete file either
    if (out.fail()) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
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
  }
  return "unknown";
}

}  // namespace avi2zeb
