/*
 * Keeps a data file's tagged sections in a vector sorted by tag and then film, and turns them into
 * and out of the versioned part's bytes. Encoding goes through inOrder, which merges an optional
 * extra section into the stored ones, then builds every head into one buffer and points at the
 * payloads where they lie; EncodeSections only concatenates those pieces. Decoding checks the
 * part's head with CheckSectionsHead, then each section's head, length and checksums in file
 * order. It fills a DataSections that is emptied again on any failure.
 */
#include "DataSections.h"

#include <algorithm>
#include <cstring>

#include "Crc32c.h"

namespace avi2zeb {

namespace {

// Strict order by tag bytes, then by film; kWholeIndex, the largest uint32_t, sorts after every
// film of the same tag.
bool lessKey(const Section& s, std::string_view tag, uint32_t film) {
  const int order = std::string_view(s.tag).compare(tag);
  return order < 0 || (order == 0 && s.film < film);
}

// Films are counted from 1 in messages: film 0 reads "film 1".
std::string filmText(uint32_t film) {
  return film == kWholeIndex ? "the index" : "film " + std::to_string(film + 1);
}

}  // namespace

// Little-endian: 0x11223344 is appended as 44 33 22 11.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds from the last byte down, so p[0] ends up as the lowest byte; p must have 4 readable
// bytes.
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

// Bytes above 0x7E fail whether char is signed or not: as signed they fall below ' ', as unsigned
// they are not below 0x7F.
bool DataSections::validTag(std::string_view tag) {
  return tag.size() == 4 &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool DataSections::put(std::string_view tag, uint32_t film, uint32_t version,
                       std::vector<uint8_t> payload) {
  if (!validTag(tag)) return false;
  // The searched value is a dummy; the lambda compares each section with (tag, film) itself,
  // finding the first section not before that key.
  auto it = std::lower_bound(sections_.begin(), sections_.end(), 0,
                             [&](const Section& s, int) { return lessKey(s, tag, film); });
  // Same key: the section is replaced in place, so a key is never stored twice.
  if (it != sections_.end() && it->tag == tag && it->film == film) {
    it->version = version;
    it->payload = std::move(payload);
    return true;
  }
  // Inserting at the lower bound keeps the vector sorted, which get and inOrder rely on.
  sections_.insert(it, Section{std::string(tag), film, version, std::move(payload)});
  return true;
}

const Section* DataSections::get(std::string_view tag, uint32_t film) const {
  auto it = std::lower_bound(sections_.begin(), sections_.end(), 0,
                             [&](const Section& s, int) { return lessKey(s, tag, film); });
  // The pointer is into the vector, so any later put or erase may invalidate it.
  return it != sections_.end() && it->tag == tag && it->film == film ? &*it : nullptr;
}

bool DataSections::erase(std::string_view tag, uint32_t film) {
  const Section* s = get(tag, film);
  if (!s) return false;
  // Turns the pointer back into an iterator by its distance from the first element.
  sections_.erase(sections_.begin() + (s - sections_.data()));
  return true;
}

void DataSections::eraseFilm(uint32_t film) {
  std::erase_if(sections_, [&](const Section& s) { return s.film == film; });
}

void DataSections::eraseTag(std::string_view tag) {
  std::erase_if(sections_, [&](const Section& s) { return s.tag == tag; });
}

namespace {

// The sections in the order they are written: `sections` with `extra` in
// its place.
std::vector<const Section*> inOrder(const DataSections& sections, const Section* extra) {
  std::vector<const Section*> order;
  order.reserve(sections.size() + 1);
  // Walks the sorted sections and places extra before the first one that sorts after it; a stored
  // section with extra's own key is dropped, so extra replaces it. Example: stored (FILM, 0) and
  // (SUMS, whole) with extra (HASH, whole) give FILM, HASH, SUMS.
  for (const Section& s : sections.all()) {
    if (extra && !lessKey(s, extra->tag, extra->film) &&
        !(s.tag == extra->tag && s.film == extra->film)) {
      order.push_back(extra);
      extra = nullptr;
    }
    if (!(extra && s.tag == extra->tag && s.film == extra->film)) order.push_back(&s);
  }
  // Reached when extra sorts after every stored section, or replaced the last one.
  if (extra) order.push_back(extra);
  return order;
}

}  // namespace

uint64_t EncodedSectionsSize(const DataSections& sections, const Section* extra) {
  // 40 bytes for the part's head plus 32 per section and its payload: payloads of 8 and 0 bytes
  // give 40 + 40 + 32 = 112.
  uint64_t total = kSectionsHeadSize;
  for (const Section* s : inOrder(sections, extra)) total += kSectionHeadSize + s->payload.size();
  return total;
}

std::vector<SectionPiece> EncodeSectionPieces(const DataSections& sections, const Section* extra,
                                              std::vector<uint8_t>& heads) {
  const std::vector<const Section*> order = inOrder(sections, extra);
  uint64_t total = kSectionsHeadSize;
  // The total goes into the part's head, so it is summed before anything is written.
  for (const Section* s : order) total += kSectionHeadSize + s->payload.size();
  heads.clear();
  heads.reserve(kSectionsHeadSize + kSectionHeadSize * order.size());
  heads.resize(16);
  // Only the 16 magic characters are copied, not the string's terminating NUL.
  std::memcpy(heads.data(), kSectionsMagic, 16);
  PutU32(heads, kSectionsLayoutVersion);
  PutU32(heads, static_cast<uint32_t>(order.size()));
  PutU64(heads, total);
  PutU32(heads, 0);
  // The head's checksum covers bytes 0..35, written just above, and lands at offset 36.
  PutU32(heads, Crc32c(heads.data(), 36));
  // Where each piece lies: in `heads` (by offset, as it grows) or a payload.
  struct Place {
    bool head;
    size_t offset;
    const Section* payload;
  };
  // Place 0 is the part's 40-byte head at offset 0 of heads.
  std::vector<Place> places{{true, 0, nullptr}};
  for (const Section* s : order) {
    const size_t head = heads.size();
    for (const char c : s->tag) heads.push_back(static_cast<uint8_t>(c));
    PutU32(heads, s->film);
    PutU32(heads, s->version);
    PutU32(heads, 0);
    PutU64(heads, s->payload.size());
    PutU32(heads, Crc32c(s->payload.data(), s->payload.size()));
    // The head checksum covers the 28 bytes just appended, the payload checksum among them.
    PutU32(heads, Crc32c(heads.data() + head, 28));
    places.push_back({true, head, nullptr});
    // An empty payload gets no piece: its head alone, with length 0, stands for it.
    if (!s->payload.empty()) places.push_back({false, 0, s});
  }
  std::vector<SectionPiece> pieces;
  pieces.reserve(places.size());
  // Pointers into heads are taken only now that it has stopped growing, since a push_back could
  // have moved its buffer; this is why places kept offsets.
  for (size_t i = 0; i < places.size(); ++i) {
    const Place& p = places[i];
    if (p.head) {
      pieces.push_back({heads.data() + p.offset, i == 0 ? kSectionsHeadSize : kSectionHeadSize});
    } else {
      // Points into the section's own payload, so sections and extra must stay unchanged until the
      // pieces are written.
      pieces.push_back({p.payload->payload.data(), p.payload->payload.size()});
    }
  }
  return pieces;
}

std::vector<uint8_t> EncodeSections(const DataSections& sections, const Section* extra) {
  std::vector<uint8_t> heads;
  const std::vector<SectionPiece> pieces = EncodeSectionPieces(sections, extra, heads);
  size_t total = 0;
  for (const SectionPiece& p : pieces) total += p.size;
  std::vector<uint8_t> out;
  out.reserve(total);
  // heads is still alive here, so the head pieces that point into it stay valid during the copy.
  for (const SectionPiece& p : pieces) out.insert(out.end(), p.data, p.data + p.size);
  return out;
}

bool CheckSectionsHead(const uint8_t* head, size_t headSize, uint64_t size, std::string& damage) {
  // The caller must pass exactly the head bytes it has: all 40, or the whole part when it is
  // shorter.
  if (headSize != std::min<uint64_t>(size, kSectionsHeadSize)) {
    damage = "the head of the versioned part is not whole";
    return false;
  }
  auto fail = [&](std::string why) {
    damage = std::move(why);
    return false;
  };
  // A part shorter than its head is called truncated only when it starts with the magic, which
  // needs at least 16 bytes to compare.
  if (size < kSectionsHeadSize)
    return fail(size >= 16 && std::memcmp(head, kSectionsMagic, 16) == 0
                    ? "the versioned part is truncated"
                    : "unknown bytes follow the recognition data");
  if (std::memcmp(head, kSectionsMagic, 16) != 0)
    return fail("unknown bytes follow the recognition data");
  // The checksum is checked first, so a layout version is reported only from a head that is
  // intact.
  if (Crc32c(head, 36) != GetU32(head + 36))
    return fail("the head of the versioned part fails its checksum");
  const uint32_t layout = GetU32(head + 16);
  if (layout != kSectionsLayoutVersion)
    return fail("the versioned part has layout version " + std::to_string(layout) +
                ", which this avi2zeb does not know");
  const uint64_t total = GetU64(head + 24);
  // The announced length must equal size exactly: a larger one means missing bytes, a smaller one
  // trailing bytes.
  if (total > size) return fail("the versioned part is truncated");
  if (total < size) return fail("unknown bytes follow the versioned part");
  const uint32_t count = GetU32(head + 20);
  // Every section needs at least its 32-byte head: a part of 104 bytes can hold at most (104 - 40)
  // / 32 = 2.
  if (count > (size - kSectionsHeadSize) / kSectionHeadSize)
    return fail("the versioned part announces more sections than it holds");
  return true;
}

bool DecodeSections(const SectionReader& read, uint64_t size, DataSections& out,
                    std::string& damage, DerivedSections derived, std::vector<std::string>* notes) {
  // Emptied first so the caller never sees sections of an earlier parse; fail empties it again.
  out.clear();
  damage.clear();
  std::vector<std::string> leftOut;
  std::vector<std::string> derivedSeen;
  auto fail = [&](std::string why) {
    out.clear();
    damage = std::move(why);
    return false;
  };
  // A read that fails is not damage: false with damage empty tells the caller the bytes could not
  // be read, not that they are unsound.
  auto unread = [&] {
    out.clear();
    damage.clear();
    return false;
  };
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(size, kSectionsHeadSize));
  const uint8_t* bytes = read(0, headSize);
  if (!bytes) return unread();
  if (!CheckSectionsHead(bytes, headSize, size, damage)) return false;
  // The count is taken now because bytes is valid only until the next read call.
  const uint32_t count = GetU32(bytes + 20);

  uint64_t at = kSectionsHeadSize;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string where = "section " + std::to_string(i + 1);
    // Written as size - at, which cannot wrap since at never exceeds size.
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
    // The 64-bit length comes from the file; comparing it with the bytes left, rather than adding
    // it to at, keeps a huge value from wrapping past the check.
    if (length > size - at) return fail(name + " is truncated");
    // out holds only the sections kept so far; repeats of skipped or left-out derived sections are
    // caught by derivedSeen below.
    if (out.get(tag, film)) return fail(name + " is stored twice");
    const bool derivedTag = IsDerivedTag(tag);
    if (derivedTag) {
      // Known by tag and film even when skipped or left out, so that every
      // reader refuses the same files.
      const std::string key = tag + std::to_string(film);
      // The tag is always four characters, so tag plus film number gives a distinct key for each
      // pair.
      if (std::find(derivedSeen.begin(), derivedSeen.end(), key) != derivedSeen.end())
        return fail(name + " is stored twice");
      derivedSeen.push_back(key);
      // A derived section of a single film is not used: its payload is passed over unread and only
      // noted.
      if (film != kWholeIndex) {
        leftOut.push_back(name + " is not of the whole index and is left out");
        at += length;
        continue;
      }
      // Skip: whole-index derived payloads are passed over without a read or a note.
      if (derived == DerivedSections::Skip) {
        at += length;
        continue;
      }
    }
    const uint8_t* payload = read(at, static_cast<size_t>(length));
    if (!payload) return unread();
    // A bad payload refuses the file, except a derived one, which can be made again and is only
    // left out.
    if (Crc32c(payload, static_cast<size_t>(length)) != crc) {
      if (!derivedTag) return fail(name + " fails its checksum");
      leftOut.push_back(name + " fails its checksum and is left out");
    } else {
      out.put(tag, film, version, std::vector<uint8_t>(payload, payload + length));
    }
    at += length;
  }
  // The section lengths must use up the part exactly.
  if (at != size) return fail("unknown bytes follow the last section");
  // Notes reach the caller only when the whole part is sound.
  if (notes) notes->insert(notes->end(), leftOut.begin(), leftOut.end());
  return true;
}

bool DecodeSections(const uint8_t* bytes, size_t size, DataSections& out, std::string& damage,
                    DerivedSections derived, std::vector<std::string>* notes) {
  // The size is ignored: every offset and size asked for has been checked above to lie within the
  // size bytes.
  return DecodeSections([bytes](uint64_t offset, size_t) { return bytes + offset; }, size, out,
                        damage, derived, notes);
}

}  // namespace avi2zeb
