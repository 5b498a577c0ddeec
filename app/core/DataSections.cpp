/*
 * Keeps tagged sections sorted by tag, then film, with at most one per pair, and converts them to
 * and from the bytes of the versioned part. Encoding writes a head (magic, layout version, count,
 * total length, a zero word and a checksum of all that), then for each section a self-checksummed
 * head and its payload. Decoding checks the head first, then each section in order. It reads
 * through a callback, so bytes may come from memory or elsewhere. Derived sections that are
 * damaged or not of the whole index are left out with a note instead of failing.
 */
#include "DataSections.h"

#include <algorithm>
#include <cstring>

#include "Crc32c.h"

namespace avi2zeb {

namespace {

// Tags compare bytewise and films break ties; this is the order that put() keeps and that
// lower_bound searches.
bool lessKey(const Section& s, std::string_view tag, uint32_t film) {
  const int order = std::string_view(s.tag).compare(tag);
  return order < 0 || (order == 0 && s.film < film);
}

// Films are shown 1-based: film 0 is "film 1".
std::string filmText(uint32_t film) {
  return film == kWholeIndex ? "the index" : "film " + std::to_string(film + 1);
}

}  // namespace

// Little-endian, least significant byte first; GetU32 and GetU64 read the same order and need 4 or
// 8 readable bytes.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool IsDerivedTag(std::string_view tag) { return tag == kClusterTag; }

// Exactly four printable ASCII characters with no space, so "ab c" or a three-character tag is
// refused.
bool DataSections::validTag(std::string_view tag) {
  return tag.size() == 4 &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool DataSections::put(std::string_view tag, uint32_t film, uint32_t version,
                       std::vector<uint8_t> payload) {
  if (!validTag(tag)) return false;
  // The searched value 0 is a placeholder; the comparator ignores it and uses the captured key.
  // This needs sections_ sorted, which holds because every insert goes to the lower_bound
  // position.
  auto it = std::lower_bound(sections_.begin(), sections_.end(), 0,
                             [&](const Section& s, int) { return lessKey(s, tag, film); });
  // An existing tag and film pair is overwritten, so duplicates never arise.
  if (it != sections_.end() && it->tag == tag && it->film == film) {
    it->version = version;
    it->payload = std::move(payload);
    return true;
  }
  sections_.insert(it, Section{std::string(tag), film, version, std::move(payload)});
  return true;
}

const Section* DataSections::get(std::string_view tag, uint32_t film) const {
  auto it = std::lower_bound(sections_.begin(), sections_.end(), 0,
                             [&](const Section& s, int) { return lessKey(s, tag, film); });
  return it != sections_.end() && it->tag == tag && it->film == film ? &*it : nullptr;
}

bool DataSections::erase(std::string_view tag, uint32_t film) {
  const Section* s = get(tag, film);
  if (!s) return false;
  // Turns the found pointer back into an iterator by its offset from data().
  sections_.erase(sections_.begin() + (s - sections_.data()));
  return true;
}

void DataSections::eraseFilm(uint32_t film) {
  std::erase_if(sections_, [&](const Section& s) { return s.film == film; });
}

void DataSections::eraseTag(std::string_view tag) {
  std::erase_if(sections_, [&](const Section& s) { return s.tag == tag; });
}

// Counts the part's head plus one section head and payload per section. encodeTail relies on this
// to know the part's length before the checksums exist.
uint64_t EncodedSectionsSize(const DataSections& sections) {
  uint64_t total = kSectionsHeadSize;
  for (const Section& s : sections.all()) total += kSectionHeadSize + s.payload.size();
  return total;
}

std::vector<uint8_t> EncodeSections(const DataSections& sections) {
  const auto total = static_cast<size_t>(EncodedSectionsSize(sections));
  std::vector<uint8_t> out;
  out.reserve(total);
  out.resize(16);
  std::memcpy(out.data(), kSectionsMagic, 16);
  PutU32(out, kSectionsLayoutVersion);
  PutU32(out, static_cast<uint32_t>(sections.size()));
  PutU64(out, total);
  // Zero word; the head checksum that follows covers bytes 0 to 35, everything written before it.
  PutU32(out, 0);
  PutU32(out, Crc32c(out.data(), 36));
  for (const Section& s : sections.all()) {
    const size_t head = out.size();
    for (const char c : s.tag) out.push_back(static_cast<uint8_t>(c));
    PutU32(out, s.film);
    PutU32(out, s.version);
    PutU32(out, 0);
    PutU64(out, s.payload.size());
    PutU32(out, Crc32c(s.payload.data(), s.payload.size()));
    // The section head checksum covers its 28 bytes, including the payload length and checksum, so
    // damage there is caught before the payload is trusted.
    PutU32(out, Crc32c(out.data() + head, 28));
    out.insert(out.end(), s.payload.begin(), s.payload.end());
  }
  return out;
}

// headSize must be min(size, kSectionsHeadSize), the number of bytes the caller read; any other
// value means the read was incomplete.
bool CheckSectionsHead(const uint8_t* bytes, size_t headSize, uint64_t size, std::string& damage) {
  if (headSize != std::min<uint64_t>(size, kSectionsHeadSize)) {
    damage = "the head of the versioned part is not whole";
    return false;
  }
  auto fail = [&](std::string why) {
    damage = std::move(why);
    return false;
  };
  // A part too short for a head counts as truncated only when the magic fits and matches;
  // otherwise the bytes are treated as foreign.
  if (size < kSectionsHeadSize)
    return fail(size >= 16 && std::memcmp(bytes, kSectionsMagic, 16) == 0
                    ? "the versioned part is truncated"
                    : "unknown bytes follow the recognition data");
  if (std::memcmp(bytes, kSectionsMagic, 16) != 0)
    return fail("unknown bytes follow the recognition data");
  // The checksum is checked before the layout version, so a damaged head is not misreported as an
  // unknown version.
  if (Crc32c(bytes, 36) != GetU32(bytes + 36))
    return fail("the head of the versioned part fails its checksum");
  const uint32_t layout = GetU32(bytes + 16);
  if (layout != kSectionsLayoutVersion)
    return fail("the versioned part has layout version " + std::to_string(layout) +
                ", which this avi2zeb does not know");
  const uint64_t total = GetU64(bytes + 24);
  // The stored total must equal the available size exactly: shorter means trailing bytes, longer
  // means truncation.
  if (total > size) return fail("the versioned part is truncated");
  if (total < size) return fail("unknown bytes follow the versioned part");
  const uint32_t count = GetU32(bytes + 20);
  // Each section needs at least a head, so a count larger than the remaining room for heads is
  // refused before any looping; room for three heads refuses a count of four.
  if (count > (size - kSectionsHeadSize) / kSectionHeadSize)
    return fail("the versioned part announces more sections than it holds");
  return true;
}

// A null from `read` ends with false and an empty `damage`, which tells a read failure apart from
// damaged bytes.
bool DecodeSections(const SectionReader& read, uint64_t size, DataSections& out,
                    std::string& damage, DerivedSections derived, std::vector<std::string>* notes) {
  out.clear();
  damage.clear();
  std::vector<std::string> leftOut;
  std::vector<std::string> derivedSeen;
  auto fail = [&](std::string why) {
    out.clear();
    damage = std::move(why);
    return false;
  };
  auto unread = [&] {
    out.clear();
    damage.clear();
    return false;
  };
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(size, kSectionsHeadSize));
  const uint8_t* bytes = read(0, headSize);
  if (!bytes) return unread();
  if (!CheckSectionsHead(bytes, headSize, size, damage)) return false;
  const uint32_t count = GetU32(bytes + 20);

  uint64_t at = kSectionsHeadSize;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string where = "section " + std::to_string(i + 1);
    // `at` never exceeds `size`: it starts at the head size, which was checked, and grows only by
    // lengths checked against what remains, so this subtraction cannot wrap.
    if (size - at < kSectionHeadSize) return fail(where + " is truncated");
    const uint8_t* head = read(at, kSectionHeadSize);
    if (!head) return unread();
    if (Crc32c(head, 28) != GetU32(head + 28))
      return fail("the head of " + where + " fails its checksum");
    const std::string tag(reinterpret_cast<const char*>(head), 4);
    if (!DataSections::validTag(tag)) return fail(where + " has an invalid tag");
    const uint32_t film = GetU32(head + 4);
    const uint32_t version = GetU32(head + 8);
    const uint32_t crc = GetU32(head + 24);
    const std::string name = "section " + tag + " of " + filmText(film);
    const uint64_t length = GetU64(head + 16);
    at += kSectionHeadSize;
    // Compares against the remaining bytes rather than computing at + length, which could
    // overflow.
    if (length > size - at) return fail(name + " is truncated");
    // This catches repeats of kept sections; derived ones may be skipped, so they are tracked
    // separately below.
    if (out.get(tag, film)) return fail(name + " is stored twice");
    const bool derivedTag = IsDerivedTag(tag);
    if (derivedTag) {
      // Known by tag and film even when skipped or left out, so that every
      // reader refuses the same files.
      const std::string key = tag + std::to_string(film);
      if (std::find(derivedSeen.begin(), derivedSeen.end(), key) != derivedSeen.end())
        return fail(name + " is stored twice");
      derivedSeen.push_back(key);
      // The payload is skipped unread, so neither its checksum nor its contents matter.
      if (film != kWholeIndex) {
        leftOut.push_back(name + " is not of the whole index and is left out");
        at += length;
        continue;
      }
      if (derived == DerivedSections::Skip) {
        at += length;
        continue;
      }
    }
    const uint8_t* payload = read(at, static_cast<size_t>(length));
    if (!payload) return unread();
    // A bad payload fails the whole part unless the section is derived, in which case it is only
    // noted.
    if (Crc32c(payload, static_cast<size_t>(length)) != crc) {
      if (!derivedTag) return fail(name + " fails its checksum");
      leftOut.push_back(name + " fails its checksum and is left out");
    } else {
      out.put(tag, film, version, std::vector<uint8_t>(payload, payload + length));
    }
    at += length;
  }
  // After the announced count of sections, the part must end exactly.
  if (at != size) return fail("unknown bytes follow the last section");
  // Notes are added only on success, so a failed decode leaves `notes` unchanged.
  if (notes) notes->insert(notes->end(), leftOut.begin(), leftOut.end());
  return true;
}

bool DecodeSections(const uint8_t* bytes, size_t size, DataSections& out, std::string& damage,
                    DerivedSections derived, std::vector<std::string>* notes) {
  // Every offset and length reaching the reader has already been checked to lie within `size`, so
  // the length is not needed here.
  return DecodeSections([bytes](uint64_t offset, size_t) { return bytes + offset; }, size, out,
                        damage, derived, notes);
}

}  // namespace avi2zeb
