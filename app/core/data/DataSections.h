// The versioned part of the data file: tagged sections that follow the
// engine block.
//
// The data file starts with the 68030-byte film table and the engine's packed
// image, exactly as ever; a reader of that layout reads the announced number
// of engine bytes and stops there, so whatever follows does not disturb it.
// After them comes this part (all integers little-endian):
//
//   head, 40 bytes
//     0  16  "AVI2ZEB-SECTIONS"
//    16   4  layout version (1)
//    20   4  number of sections
//    24   8  length of the whole part in bytes, head included
//    32   4  zero
//    36   4  CRC-32C of bytes 0..35
//   then each section: a 32-byte head and its payload
//     0   4  tag, four printable ASCII characters ("SUMS", "FILM", ...)
//     4   4  film index (0-based), or 0xFFFFFFFF for the index as a whole
//     8   4  version of the payload's own layout
//    12   4  zero
//    16   8  payload length in bytes
//    24   4  CRC-32C of the payload
//    28   4  CRC-32C of bytes 0..27 of this head
//     then the payload
//
// Every length is checked against what the file holds and every CRC is
// checked before anything is used; a damaged part refuses the whole file.
// Derived sections are the exception: they hold only what can be made again
// from the rest of the file, so one whose payload fails its checksum is left
// out with a note instead, and readers that do not use them skip them
// unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace avi2zeb {

inline constexpr uint32_t kWholeIndex = 0xFFFFFFFFu;
inline constexpr char kSectionsMagic[] = "AVI2ZEB-SECTIONS";  // 16 characters
inline constexpr uint32_t kSectionsLayoutVersion = 1;
inline constexpr size_t kSectionsHeadSize = 40;
inline constexpr size_t kSectionHeadSize = 32;

// The derived section of the engine's cluster image (ClusterSection.h).
inline constexpr const char* kClusterTag = "CLUS";
// True for the tags of derived sections.
bool IsDerivedTag(std::string_view tag);

struct Section {
  std::string tag;              // four printable ASCII characters
  uint32_t film = kWholeIndex;  // 0-based film index, or kWholeIndex
  uint32_t version = 1;         // version of the payload's layout
  std::vector<uint8_t> payload;
};

// The sections of one data file, kept in order of tag and film.
class DataSections {
 public:
  // True for four printable ASCII characters other than space.
  static bool validTag(std::string_view tag);

  // Stores the section of `tag` for `film`, replacing one stored before.
  // Returns false (and stores nothing) for an invalid tag.
  bool put(std::string_view tag, uint32_t film, uint32_t version, std::vector<uint8_t> payload);
  // The section of `tag` for `film`, or null.
  const Section* get(std::string_view tag, uint32_t film = kWholeIndex) const;
  // Removes one section; false when there was none.
  bool erase(std::string_view tag, uint32_t film = kWholeIndex);
  // Removes every section of one film, or (kWholeIndex) of the index.
  void eraseFilm(uint32_t film);
  // Removes every section whose tag is `tag`.
  void eraseTag(std::string_view tag);
  void clear() { sections_.clear(); }

  const std::vector<Section>& all() const { return sections_; }
  bool empty() const { return sections_.empty(); }
  size_t size() const { return sections_.size(); }

 private:
  std::vector<Section> sections_;
};

// The bytes of the versioned part holding `sections` and, when given,
// `extra` (one more section, in its place by tag and film).
std::vector<uint8_t> EncodeSections(const DataSections& sections, const Section* extra = nullptr);
// Their number, without encoding them.
uint64_t EncodedSectionsSize(const DataSections& sections, const Section* extra = nullptr);
// The same bytes as pieces to be written one after the other, without
// copying the payloads: the heads are written into `heads`, which must
// outlive the pieces; the payloads are referred to where they are.
struct SectionPiece {
  const uint8_t* data;
  size_t size;
};
std::vector<SectionPiece> EncodeSectionPieces(const DataSections& sections, const Section* extra,
                                              std::vector<uint8_t>& heads);

// Checks the head of a versioned part of `size` bytes from its first
// min(size, kSectionsHeadSize) bytes at `head`: the magic, the head's
// checksum, the layout version, and the lengths it announces against
// `size`. False, with `damage`, when the part cannot be sound; what follows
// the head is left to DecodeSections.
bool CheckSectionsHead(const uint8_t* head, size_t headSize, uint64_t size, std::string& damage);

// What DecodeSections does with derived sections: reads and checks them
// (one that fails its checksum is left out, with a note), or skips them
// unread.
enum class DerivedSections { Read, Skip };

// Parses a versioned part that must fill exactly `size` bytes. On failure
// returns false, leaves `out` empty and says in `damage` what is damaged.
// `notes` (when given) receives what was left out of a part that is sound.
bool DecodeSections(const uint8_t* bytes, size_t size, DataSections& out, std::string& damage,
                    DerivedSections derived = DerivedSections::Read,
                    std::vector<std::string>* notes = nullptr);

// The same for a part that is read piece by piece: `read(offset, size)`
// gives `size` bytes at `offset` of the part (valid until its next call), or
// null when they cannot be read, which ends the parse (false, `damage`
// empty). Skipped payloads are never asked for.
using SectionReader = std::function<const uint8_t*(uint64_t offset, size_t size)>;
bool DecodeSections(const SectionReader& read, uint64_t size, DataSections& out,
                    std::string& damage, DerivedSections derived = DerivedSections::Read,
                    std::vector<std::string>* notes = nullptr);

// Little-endian helpers for payloads.
void PutU32(std::vector<uint8_t>& out, uint32_t v);
void PutU64(std::vector<uint8_t>& out, uint64_t v);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);

}  // namespace avi2zeb
