// Byte layout of the packed data image and of the memory file, and the
// reports of the packed-data reader for damaged images.
//
// Packed image, little-endian:
//   header (40 bytes): key image width, height, key type code, base key
//   bytes, deepest level (16-bit), levels (16-bit), record count n, current
//   base index (64-bit), write/read counter (64-bit);
//   parent table: n signed 64-bit ids, the root's entry 0;
//   n records: base record (24 bytes, then the data value: D bytes for key
//   type D), key byte count K (32-bit), K bytes of key elements (signed
//   16-bit, row order).
// Memory file: "AMv0.6" and a zero byte, the image size S (32-bit), the S
// bytes of the image, then the checksum trailer:
//   magic (8 bytes: 0x89 "AMsum" CR LF), trailer length T (32-bit), trailer
//   version (32-bit), XXH3-64 of the 11 header bytes, XXH3-64 of the image,
//   fields of later trailer versions, XXH3-64 of the trailer's bytes before
//   it, and T again in the last 4 bytes (T is 44 for version 1).
// A reader of the tag, S and the image stops before the trailer. Files tagged
// "AMv0.0" to "AMv0.5" are read as "AMv0.6"; a trailer is optional.
// Version 7 (read only, the releases that wrote checksums in the header):
// "AMv0.7" and a zero byte, S, the XXH3-64 of the image (64-bit), the low 32
// bits of the XXH3-64 of the 19 bytes before it, then the image.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/Errors.h"

namespace zeb::packed {

inline constexpr int64_t kHeaderBytes = 40;
inline constexpr int64_t kParentEntryBytes = 8;
// Fixed part of a record: base record plus the key byte count.
constexpr int64_t fixedRecordBytes(size_t d) { return 28 + static_cast<int64_t>(d); }
// Bytes of the base record inside a record.
constexpr int64_t baseRecordBytes(size_t d) { return 24 + static_cast<int64_t>(d); }

// Header field offsets.
inline constexpr int kOffKeyWidth = 0;
inline constexpr int kOffKeyHeight = 4;
inline constexpr int kOffKeyType = 8;
inline constexpr int kOffKeyBytes = 12;
inline constexpr int kOffDeepestLevel = 16;
inline constexpr int kOffLevels = 18;
inline constexpr int kOffCount = 20;
inline constexpr int kOffCurrentIndex = 24;
inline constexpr int kOffCounter = 32;

// Largest key image side a packed image may declare. Creating a memory for
// it sizes the key tables after it, so an absurd value from a damaged image
// must not get that far.
inline constexpr int32_t kMaxKeyImageSide = 16384;

// Memory file.
inline constexpr int kFileTagBytes = 7;
inline constexpr int kFileOffSize = 7;
inline constexpr int kFileHeaderBytes = 11;
inline constexpr unsigned kFileVersion = 6;  // written; every version up to it is read
// Version 7: checksums in a longer header.
inline constexpr unsigned kFileVersionHashedHeader = 7;
inline constexpr int kFileOffImageHash = 11;
inline constexpr int kFileOffHeaderHash = 19;
inline constexpr int kFileHashedHeaderBytes = 23;

// Checksum trailer after the image.
inline constexpr uint8_t kTrailerMagic[8] = {0x89, 'A', 'M', 's', 'u', 'm', '\r', '\n'};
inline constexpr int kTrailerOffLength = 8;
inline constexpr int kTrailerOffVersion = 12;
inline constexpr int kTrailerOffHeaderHash = 16;
inline constexpr int kTrailerOffImageHash = 24;
inline constexpr uint32_t kTrailerVersion = 1;
inline constexpr uint32_t kTrailerBytes = 44;  // of version 1, the shortest
// Longest trailer a reader looks for: room for the fields of later versions.
inline constexpr uint32_t kTrailerMaxBytes = 4096;
// From the trailer's end: its own checksum, then its length.
inline constexpr int kTrailerTailHash = 12;
inline constexpr int kTrailerTailLength = 4;

// --- little-endian fields ---
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Key elements to and from their stored form.
inline void putKey(uint8_t* out, const int16_t* key, int32_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, key, sizeof(int16_t) * static_cast<size_t>(count));
  } else {
    for (int32_t i = 0; i < count; ++i) put16(out + 2 * i, static_cast<uint16_t>(key[i]));
  }
}
inline void getKey(int16_t* key, const uint8_t* in, int32_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(key, in, sizeof(int16_t) * static_cast<size_t>(count));
  } else {
    for (int32_t i = 0; i < count; ++i) key[i] = static_cast<int16_t>(get16(in + 2 * i));
  }
}

struct Header {
  int32_t keyWidth = 0, keyHeight = 0, keyType = 0;
  uint32_t keyBytes = 0;
  int16_t deepestLevel = 0, levels = 0;
  int32_t count = 0;
  int64_t currentIndex = 0, counter = 0;
};

inline Header readHeader(const uint8_t* p) {
  Header h;
  h.keyWidth = static_cast<int32_t>(get32(p + kOffKeyWidth));
  h.keyHeight = static_cast<int32_t>(get32(p + kOffKeyHeight));
  h.keyType = static_cast<int32_t>(get32(p + kOffKeyType));
  h.keyBytes = get32(p + kOffKeyBytes);
  h.deepestLevel = static_cast<int16_t>(get16(p + kOffDeepestLevel));
  h.levels = static_cast<int16_t>(get16(p + kOffLevels));
  h.count = static_cast<int32_t>(get32(p + kOffCount));
  h.currentIndex = static_cast<int64_t>(get64(p + kOffCurrentIndex));
  h.counter = static_cast<int64_t>(get64(p + kOffCounter));
  return h;
}

inline void writeHeader(uint8_t* p, const Header& h) {
  put32(p + kOffKeyWidth, static_cast<uint32_t>(h.keyWidth));
  put32(p + kOffKeyHeight, static_cast<uint32_t>(h.keyHeight));
  put32(p + kOffKeyType, static_cast<uint32_t>(h.keyType));
  put32(p + kOffKeyBytes, h.keyBytes);
  put16(p + kOffDeepestLevel, static_cast<uint16_t>(h.deepestLevel));
  put16(p + kOffLevels, static_cast<uint16_t>(h.levels));
  put32(p + kOffCount, static_cast<uint32_t>(h.count));
  put64(p + kOffCurrentIndex, static_cast<uint64_t>(h.currentIndex));
  put64(p + kOffCounter, static_cast<uint64_t>(h.counter));
}

// The levels argument of creation that gives a memory the levels of a header
// (0 as an argument would mean "automatic").
inline int creationLevels(const Header& h) { return h.levels > 0 ? h.levels : -1; }

// Reports of the reader for images it refuses as damaged. Each names what is
// wrong; nothing in the memory has changed when one is made.
namespace damaged {
inline constexpr const char* kFunction = "CvAssociativeMemory::ReadPackedData";
inline constexpr ErrorSite ShortHeader{kStsBadArg, kFunction,
                                       "Packed data is shorter than its header", 2983};
inline constexpr ErrorSite BadKeyImageSize{kStsBadArg, kFunction,
                                           "Packed data has an unusable key image size", 2984};
inline constexpr ErrorSite BadCount{kStsBadArg, kFunction, "Packed data has a bad record count",
                                    2985};
inline constexpr ErrorSite PastEnd{kStsBadArg, kFunction, "Packed data runs past its end", 2986};
inline constexpr ErrorSite NoRoot{kStsBadArg, kFunction,
                                  "Packed data does not start with a root record", 2987};
inline constexpr ErrorSite UnknownParent{
    kStsBadArg, kFunction, "Packed data names a parent that is not before its child", 2988};
inline constexpr ErrorSite BadId{kStsBadArg, kFunction, "Packed data has a bad or repeated base id",
                                 2989};
inline constexpr ErrorSite TooDeep{kStsBadArg, kFunction,
                                   "Packed data is deeper than the memory's levels", 2990};
inline constexpr ErrorSite BadKeySize{kStsBadArg, kFunction,
                                      "Packed data has a key that does not fit its level", 2991};
inline constexpr ErrorSite BadLevels{
    kStsBadArg, kFunction, "Packed data has a level count its key image size cannot have", 2992};
}  // namespace damaged

// Reports of zebLoad for a file it refuses as damaged (a file that cannot be
// opened is not reported). Nothing in the memory has changed when one is made.
namespace damagedFile {
inline constexpr const char* kFunction = "CvAssociativeMemory::Load";
inline constexpr ErrorSite ShortHeader{kStsBadArg, kFunction,
                                       "Memory file is shorter than its header", 3011};
inline constexpr ErrorSite BadTag{kStsBadArg, kFunction,
                                  "Memory file does not start with a version tag", 3012};
inline constexpr ErrorSite NewerVersion{
    kStsUnsupportedFormat, kFunction, "Memory file version is newer than this library reads", 3013};
inline constexpr ErrorSite HeaderHash{kStsBadArg, kFunction,
                                      "Memory file header fails its checksum", 3014};
inline constexpr ErrorSite BadSize{kStsBadArg, kFunction, "Memory file has a negative image size",
                                   3015};
inline constexpr ErrorSite ShortImage{kStsBadArg, kFunction,
                                      "Memory file is shorter than its image", 3016};
inline constexpr ErrorSite ImageHash{kStsBadArg, kFunction, "Memory file image fails its checksum",
                                     3017};
inline constexpr ErrorSite TrailerDamaged{kStsBadArg, kFunction,
                                          "Memory file checksum trailer is damaged", 3018};
}  // namespace damagedFile

}  // namespace zeb::packed
