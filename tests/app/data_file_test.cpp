// The film table block and the data file around the engine's packed image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "AppTestSupport.h"
#include "Crc32c.h"
#include "DataHeader.h"
#include "SafeFile.h"

using namespace avi2zeb;

namespace {

// Reads the whole file into memory. A file that cannot be opened gives an empty vector, because
// the stream iterator starts at its end.
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Reads a little-endian 32-bit field. For example, the bytes 10 27 00 00 give 0x2710 = 10000. The
// top byte is widened to uint32_t before the shift by 24, so a byte of 0x80 or more does not shift
// into the sign bit of an int.
int32_t readInt(const std::vector<uint8_t>& b, size_t offset) {
  return static_cast<int32_t>(b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 |
                              static_cast<uint32_t>(b[offset + 3]) << 24);
}

// Writes a 32-bit field little-endian, the counterpart of readInt. The value goes through
// uint32_t, so -5 is written as FB FF FF FF. The damage cases rely on this to store negative sizes
// and counts.
void putInt(std::vector<uint8_t>& b, size_t offset, int32_t v) {
  for (int i = 0; i < 4; ++i)
    b[offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// The bytes this process has read through system calls so far.
uint64_t bytesReadSoFar() {
  // The rchar line of this Linux file counts the bytes that read-like system calls have returned
  // to the process. The tests take the difference across one call to bound how much a reader pulls
  // in.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  // Scans the key and value pairs until it finds rchar. Where the file is absent it returns 0, so
  // every difference taken from it is then 0.
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

}  // namespace

// The size 68030 is 22 bytes of fields, plus 1000 title slots of 64 bytes (up to 64022), plus 1000
// lengths of 4 bytes (up to 68022), plus two 4-byte fields.
TEST(DataHeader, NewBlockIsZeroWithTheTag) {
  DataHeader h;
  EXPECT_EQ(DataHeader::size(), 68030u);
  // The tag takes 13 bytes with its terminating zero, and every byte after it starts as zero, the
  // count included.
  EXPECT_EQ(std::memcmp(h.data(), "AVI2ZEB-v0.1\0", 13), 0);
  for (size_t i = 13; i < DataHeader::size(); ++i) ASSERT_EQ(h.data()[i], 0) << i;
  EXPECT_EQ(h.count(), 0);
  EXPECT_EQ(h.findTitle(""), -1);
}

// appendFilm returns the index it gave the film. Film k's title sits at 22 + 64k and its length at
// 64022 + 4k. The count is the field at 68026.
TEST(DataHeader, AppendStoresTitleLengthIndexAndCountAtTheirOffsets) {
  DataHeader h;
  EXPECT_EQ(h.appendFilm("first", 10000), 0);
  EXPECT_EQ(h.appendFilm("second", 2500), 1);
  std::vector<uint8_t> b(h.data(), h.data() + DataHeader::size());
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[22]), "first");
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[22 + 64]), "second");
  EXPECT_EQ(readInt(b, 64022), 10000);
  EXPECT_EQ(readInt(b, 64026), 2500);
  EXPECT_EQ(readInt(b, 68022), 1);
  EXPECT_EQ(readInt(b, 68026), 2);
  EXPECT_EQ(h.findTitle("second"), 1);
  EXPECT_EQ(h.findTitle("Second"), -1);  // exact, case-sensitive
}

// A slot of 64 bytes holds at most 63 characters and a terminating zero. The stored title is
// truncated, but findTitle compares against the whole string it is given.
TEST(DataHeader, LongTitleKeepsItsFirst63CharactersAndIsNotEqualToTheWholeTitle) {
  DataHeader h;
  const std::string seventy(70, 'x');
  ASSERT_EQ(h.appendFilm(seventy, 1), 0);
  EXPECT_EQ(h.title(0), std::string(63, 'x'));
  EXPECT_EQ(h.data()[22 + 63], 0);
  EXPECT_EQ(h.findTitle(seventy), -1);  // so adding it again is not refused
  EXPECT_EQ(h.findTitle(std::string(63, 'x')), 0);
}

// kMaxFilms slots fill the table. The next append returns -1 and changes neither the count nor the
// last film.
TEST(DataHeader, AddBeyondThousandFilmsIsRefused) {
  DataHeader h;
  for (int i = 0; i < kMaxFilms; ++i) ASSERT_EQ(h.appendFilm("f" + std::to_string(i), i), i);
  EXPECT_EQ(h.appendFilm("one too many", 5), -1);
  EXPECT_EQ(h.count(), 1000);
  EXPECT_EQ(h.title(999), "f999");
  EXPECT_EQ(h.length(999), 999);
}

// Round trip through a real file: the writer adds a versioned part after the engine block, and the
// reader gives back the table, the engine bytes and the sections.
TEST(DataFile, WriteThenParseGivesHeaderAndEngineBlockBack) {
  apptest::ScratchFolder dir;
  DataHeader h;
  h.appendFilm("clip", 4000);
  const std::vector<uint8_t> packed = {1, 2, 3, 4, 5, 6, 7};
  h.setPackedSize(static_cast<int32_t>(packed.size()));
  const std::string path = dir.file("current.dat");
  ASSERT_TRUE(writeDataFile(path, h, packed));
  const auto bytes = fileBytes(path);
  // The defined start, byte for byte: the film table, then the engine block.
  ASSERT_GT(bytes.size(), 68030u + packed.size());
  // Only the first 18 bytes, the tag and the engine block's size at offset 14, are compared here.
  // Bytes 18 to 21 are filled in by the writer.
  EXPECT_EQ(std::memcmp(bytes.data(), h.data(), 18), 0);
  // The field at offset 18 holds the length of everything after the engine block, here the file
  // size minus 68030 minus 7.
  EXPECT_EQ(static_cast<size_t>(readInt(bytes, 18)), bytes.size() - 68030 - packed.size());
  EXPECT_EQ(std::memcmp(bytes.data() + 22, h.data() + 22, DataHeader::size() - 22), 0);
  EXPECT_EQ(std::memcmp(bytes.data(), "AVI2ZEB-v0.1\0", 13), 0);
  EXPECT_EQ(readInt(bytes, 14), 7);
  EXPECT_EQ(readInt(bytes, 68026), 1);
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), bytes.begin() + 68030));
  // Then the versioned part.
  EXPECT_EQ(std::memcmp(bytes.data() + 68037, "AVI2ZEB-SECTIONS", 16), 0);

  // The parsed table is compared with h over all its bytes, the field at offset 18 included. So
  // the reader gives that field back as h held it, not as the file stored it.
  const ParsedDataFile parsed = readDataFile(path);
  ASSERT_EQ(parsed.status, DataFileStatus::Ok) << describe(parsed);
  EXPECT_TRUE(parsed.versioned);
  EXPECT_TRUE(parsed.sections.empty());  // the checksum section is the parser's own
  EXPECT_EQ(parsed.packed, packed);
  EXPECT_EQ(parsed.header.title(0), "clip");
  EXPECT_EQ(parsed.header.length(0), 4000);
  // The film table comes back as it was given: the length of the versioned
  // part belongs to the file.
  EXPECT_EQ(std::memcmp(parsed.header.data(), h.data(), DataHeader::size()), 0);
  // The directory listing may hold only the data file. Any temporary the writer used must be gone
  // once it returns true.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "current.dat");  // no temporary left
}

// The engine block of a read file is a view of the mapped file: it stays
// readable after the parsed file is gone and after the file is replaced, and
// writing into it makes a copy of its own, leaving the file as it was.
TEST(DataFile, TheEngineBlockIsAViewOfTheMappedFileThatOutlivesIt) {
  apptest::ScratchFolder dir;
  DataHeader h;
  h.appendFilm("clip", 4000);
  // The pattern i * 13 makes every byte of the 100000 depend on its position. It cannot be
  // mistaken for the replacement's bytes, which are all 7.
  std::vector<uint8_t> packed(100000);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 13);
  h.setPackedSize(static_cast<int32_t>(packed.size()));
  const std::string path = dir.file("current.dat");
  ASSERT_TRUE(writeDataFile(path, h, packed));
  const std::vector<uint8_t> written = fileBytes(path);

  FileBytes kept;
  {
    const ParsedDataFile parsed = readDataFile(path);
    ASSERT_EQ(parsed.status, DataFileStatus::Ok) << describe(parsed);
    EXPECT_TRUE(parsed.packed.mapped());
    // kept is copied from the parsed file's engine block inside this scope, so the mapping must
    // stay alive after the ParsedDataFile is destroyed.
    kept = parsed.packed;
  }
  std::vector<uint8_t> other(packed.size(), 7);
  // The writer puts a new file in place under the same name. The mapping held by kept still shows
  // the bytes that were written first.
  ASSERT_TRUE(writeDataFile(path, h, other));  // a new file renamed over it
  EXPECT_TRUE(kept.mapped());
  EXPECT_EQ(kept, packed);

  // Writing through data() of a copy makes that copy own its bytes. It stops being mapped, while
  // kept and the file on disk keep their contents.
  FileBytes changed = kept;
  changed.data()[0] ^= 1;
  EXPECT_FALSE(changed.mapped());
  EXPECT_NE(changed, kept);
  EXPECT_EQ(kept, packed);
  EXPECT_EQ(changed.size(), packed.size());
  EXPECT_EQ(readDataFile(path).packed, other);
  // Bytes parsed from memory are owned.
  const ParsedDataFile fromMemory = parseDataFile(written.data(), written.size());
  ASSERT_EQ(fromMemory.status, DataFileStatus::Ok);
  EXPECT_FALSE(fromMemory.packed.mapped());
  EXPECT_EQ(fromMemory.packed, packed);
}

namespace {

// The bytes a writer made before the film table gave the length of the
// versioned part: the field at offset 18 zero, the checksums over that table.
std::vector<uint8_t> writtenWithoutTheLengthField(DataHeader h, const std::vector<uint8_t>& packed,
                                                  DataSections sections) {
  // The versioned size is set to zero before the checksum of the table is taken, as an earlier
  // writer left it. A reader must therefore check the table against the field as stored.
  h.setVersionedSize(0);
  h.setPackedSize(static_cast<int32_t>(packed.size()));
  std::vector<uint8_t> sums;
  // The checksum section's payload is 16 bytes: the CRC of the film table, the CRC of the engine
  // block, and the engine block's size as 64 bits.
  PutU32(sums, Crc32c(h.data(), DataHeader::size()));
  PutU32(sums, Crc32c(packed.data(), packed.size()));
  PutU64(sums, packed.size());
  sections.put(kChecksumTag, kWholeIndex, 1, sums);
  const std::vector<uint8_t> part = EncodeSections(sections);
  // The file is the table, then the engine block, then the encoded sections, with nothing between
  // them.
  std::vector<uint8_t> bytes(DataHeader::size() + packed.size() + part.size());
  std::memcpy(bytes.data(), h.data(), DataHeader::size());
  std::memcpy(bytes.data() + DataHeader::size(), packed.data(), packed.size());
  std::memcpy(bytes.data() + DataHeader::size() + packed.size(), part.data(), part.size());
  return bytes;
}

}  // namespace

TEST(DataFile, ANewFileCutAfterItsEngineBlockIsRefused) {
  // Cut where the versioned part begins, a new file looked like an old,
  // unchecked one: damaged titles and engine bytes were then accepted.
  DataHeader h;
  h.appendFilm("clip", 4000);
  const std::vector<uint8_t> packed(100, 0x5A);
  h.setPackedSize(100);
  DataSections sections;
  sections.put("FILM", 0, 1, {1, 2, 3});
  // encodeDataFile builds the file bytes in memory, the same bytes writeDataFile would put on
  // disk.
  const std::vector<uint8_t> bytes = encodeDataFile(h, packed, sections);
  // The film table gives the length of the versioned part; the rest of the
  // defined start is what the writer was given.
  ASSERT_EQ(static_cast<size_t>(readInt(bytes, 18)), bytes.size() - 68030 - 100);
  // The expected start is h's table with only the field at offset 18 replaced by the length the
  // encoder stored. Every other byte of the table must be what the caller gave.
  std::vector<uint8_t> expected(h.data(), h.data() + DataHeader::size());
  putInt(expected, 18, readInt(bytes, 18));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));

  // The cut keeps exactly the table and the 100-byte engine block, 68130 bytes. This is the shape
  // of a file without a versioned part, but the field at offset 18 still announces one.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 68030 + 100);
  ParsedDataFile parsed = parseDataFile(cut.data(), cut.size());
  // Because the field announces a versioned part that is not there, the whole file is refused.
  // Neither the engine bytes nor the film table are given back, so the count is 0.
  EXPECT_EQ(parsed.status, DataFileStatus::SectionsDamaged);
  EXPECT_EQ(describe(parsed), kVersionedPartMissing);
  EXPECT_TRUE(parsed.packed.empty());
  EXPECT_EQ(parsed.header.count(), 0);

  // Whatever else is damaged in the cut file, it is refused.
  uint32_t seed = 12345;
  // A fixed linear congruential generator makes the 150 damaged files the same on every run, so a
  // failure can be reproduced.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int accepted = 0;
  for (int i = 0; i < 150; ++i) {
    std::vector<uint8_t> damaged = cut;
    // Odd trials flip a byte in the engine block (68030 to 68129). Even trials flip one in the
    // title slots (22 to 64021). The xor value is 1 to 255, so some bit always changes.
    const size_t at = i % 2 ? 68030 + next() % 100 : 22 + next() % 64000;
    damaged[at] ^= static_cast<uint8_t>(1 + next() % 255);
    if (parseDataFile(damaged.data(), damaged.size()).status == DataFileStatus::Ok) ++accepted;
  }
  // No damaged cut file may be accepted. Without the versioned part its checksums are gone, so the
  // announced length alone is what refuses it.
  EXPECT_EQ(accepted, 0);
}

TEST(DataFile, FilesOfEarlierWritersStillLoad) {
  DataHeader h;
  h.appendFilm("clip", 4000);
  h.appendFilm("other", 2000);
  const std::vector<uint8_t> packed(64, 0x21);
  h.setPackedSize(64);
  DataSections sections;
  sections.put("FILM", 1, 1, {4, 5});

  // The layout without the versioned part: the engine block ends the file.
  std::vector<uint8_t> old(h.data(), h.data() + DataHeader::size());
  // The field at offset 18 of h was never set, so it is zero. With the engine block ending the
  // file, the reader takes it as the old unversioned layout.
  old.insert(old.end(), packed.begin(), packed.end());
  ParsedDataFile parsed = parseDataFile(old.data(), old.size());
  ASSERT_EQ(parsed.status, DataFileStatus::Ok) << describe(parsed);
  EXPECT_FALSE(parsed.versioned);
  EXPECT_EQ(parsed.packed, packed);
  EXPECT_EQ(parsed.header.title(1), "other");

  // The versioned part without its length in the film table: checked as ever.
  const std::vector<uint8_t> earlier = writtenWithoutTheLengthField(h, packed, sections);
  // The versioned part is found even with the length field at zero, and its checksums are
  // enforced. A flipped bit in the engine block then gives EngineBlockDamaged.
  parsed = parseDataFile(earlier.data(), earlier.size());
  ASSERT_EQ(parsed.status, DataFileStatus::Ok) << describe(parsed);
  EXPECT_TRUE(parsed.versioned);
  EXPECT_EQ(parsed.packed, packed);
  ASSERT_NE(parsed.sections.get("FILM", 1), nullptr);
  EXPECT_EQ(parsed.sections.get("FILM", 1)->payload, (std::vector<uint8_t>{4, 5}));
  std::vector<uint8_t> damaged = earlier;
  damaged[68030 + 10] ^= 1;
  EXPECT_EQ(parseDataFile(damaged.data(), damaged.size()).status,
            DataFileStatus::EngineBlockDamaged);

  // Written again, it gives the length and keeps everything else.
  const std::vector<uint8_t> again = encodeDataFile(parsed.header, parsed.packed, parsed.sections);
  // Re-encoding the parsed file fills in the length field. The table bytes from offset 22 on must
  // equal the original ones, so only the fields before them may differ.
  EXPECT_EQ(static_cast<size_t>(readInt(again, 18)), again.size() - 68030 - 64);
  const ParsedDataFile reread = parseDataFile(again.data(), again.size());
  ASSERT_EQ(reread.status, DataFileStatus::Ok);
  EXPECT_EQ(reread.packed, packed);
  EXPECT_EQ(reread.sections.size(), 1u);
  EXPECT_EQ(std::memcmp(reread.header.data() + 22, old.data() + 22, 68030 - 22), 0);
}

// Sections are keyed by a tag and a film index. Each carries a version and a payload, and
// kWholeIndex marks a section of the whole index.
TEST(DataFile, SectionsRoundTripByTagAndFilm) {
  DataHeader h;
  h.appendFilm("a", 1000);
  h.appendFilm("b", 2000);
  h.setPackedSize(4);
  DataSections sections;
  EXPECT_TRUE(sections.put("SIGN", 1, 3, std::vector<uint8_t>(5000, 7)));
  EXPECT_TRUE(sections.put("FILM", 1, 1, {9}));
  EXPECT_TRUE(sections.put("FILM", 0, 1, {8, 8}));
  EXPECT_TRUE(sections.put("NOTE", kWholeIndex, 2, {}));
  // A put with a tag and film already present replaces the payload and the version, so the count
  // stays at 4.
  EXPECT_TRUE(sections.put("FILM", 0, 2, {6}));  // replaces
  // A tag must be four characters without a space. A three-letter tag and one holding a space are
  // both rejected by put.
  EXPECT_FALSE(sections.put("FIL", 0, 1, {}));
  EXPECT_FALSE(sections.put("FI M", 0, 1, {}));
  const std::vector<uint8_t> bytes = encodeDataFile(h, {1, 2, 3, 4}, sections);
  const ParsedDataFile parsed = parseDataFile(bytes.data(), bytes.size());
  ASSERT_EQ(parsed.status, DataFileStatus::Ok) << describe(parsed);
  ASSERT_EQ(parsed.sections.size(), 4u);
  ASSERT_NE(parsed.sections.get("FILM", 0), nullptr);
  EXPECT_EQ(parsed.sections.get("FILM", 0)->payload, std::vector<uint8_t>{6});
  EXPECT_EQ(parsed.sections.get("FILM", 0)->version, 2u);
  EXPECT_EQ(parsed.sections.get("FILM", 1)->payload, std::vector<uint8_t>{9});
  EXPECT_EQ(parsed.sections.get("SIGN", 1)->payload.size(), 5000u);
  EXPECT_EQ(parsed.sections.get("SIGN", 1)->version, 3u);
  // get without a film index looks up the kWholeIndex entry, where the NOTE section was stored.
  EXPECT_NE(parsed.sections.get("NOTE"), nullptr);
  EXPECT_EQ(parsed.sections.get("SIGN", 0), nullptr);

  DataSections copy = parsed.sections;
  // eraseFilm drops every section of film index 1, both SIGN and FILM, which leaves FILM 0 and
  // NOTE.
  copy.eraseFilm(1);
  EXPECT_EQ(copy.size(), 2u);
  // erase reports whether a section was removed, so a second erase of the same key returns false.
  EXPECT_TRUE(copy.erase("FILM", 0));
  EXPECT_FALSE(copy.erase("FILM", 0));
  // A section of a film that the table does not hold is never written.
  DataSections stray;
  // Film index 2 lies beyond the two films in the table. The encoder returns no bytes at all, and
  // the writer fails with a message naming the film and leaves no file behind.
  stray.put("FILM", 2, 1, {1});
  EXPECT_TRUE(encodeDataFile(h, {1, 2, 3, 4}, stray).empty());
  apptest::ScratchFolder dir;
  std::string error;
  EXPECT_FALSE(writeDataFile(dir.file("x.dat"), h, {1, 2, 3, 4}, stray, &error));
  EXPECT_NE(error.find("film"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.dat")));
}

TEST(DataFile, EveryFlippedBitOfAVersionedFileIsRefusedAndNamed) {
  DataHeader h;
  h.appendFilm("clip", 4000);
  h.setPackedSize(24);
  DataSections sections;
  sections.put("FILM", 0, 1, {1, 2, 3, 4, 5});
  const std::vector<uint8_t> good = encodeDataFile(h, std::vector<uint8_t>(24, 0x33), sections);
  ASSERT_EQ(parseDataFile(good.data(), good.size()).status, DataFileStatus::Ok);
  // tail is 68054, where the versioned part begins after the 24-byte engine block.
  const size_t tail = 68030 + 24;
  // Every bit after the header, and every bit of the header's fields and of
  // a sample of its title slots.
  std::vector<size_t> offsets;
  // The first 200 bytes cover the tag, both size fields and the first title slots.
  for (size_t i = 0; i < 200; ++i) offsets.push_back(i);
  // A step of 997 samples the rest of the title slots without flipping all 64000 of their bytes.
  for (size_t i = 22; i < 68030; i += 997) offsets.push_back(i);
  // From 64000 to tail the range covers the last title slots, every length, the two fields after
  // them and the whole engine block.
  for (size_t i = 64000; i < tail; ++i) offsets.push_back(i);
  for (size_t i = tail; i < good.size(); ++i) offsets.push_back(i);
  int refused = 0, tested = 0;
  for (const size_t at : offsets)
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> bytes = good;
      bytes[at] ^= static_cast<uint8_t>(1 << bit);
      const ParsedDataFile parsed = parseDataFile(bytes.data(), bytes.size());
      ++tested;
      // ADD_FAILURE records the byte and bit and keeps going, so every offset is still tried and
      // the tally compared at the end stays meaningful.
      if (parsed.status == DataFileStatus::Ok) {
        ADD_FAILURE() << "bit " << bit << " of byte " << at << " passed unnoticed";
        continue;
      }
      ++refused;
      EXPECT_TRUE(parsed.packed.empty());
      EXPECT_TRUE(parsed.sections.empty());
      const std::string why = describe(parsed);
      // Only flips inside the engine block or inside the titles and lengths must give a particular
      // reason. Flips in the tag, the size fields, the count or the versioned part need only be
      // refused.
      if (at >= 68030 && at < tail) {
        EXPECT_EQ(parsed.status, DataFileStatus::EngineBlockDamaged) << at;
        EXPECT_EQ(why, "the recognition data fails its checksum");
      } else if (at >= 22 && at < 68022) {
        EXPECT_EQ(parsed.status, DataFileStatus::HeaderDamaged) << at;
        EXPECT_EQ(why, "the film table fails its checksum");
      }
    }
  EXPECT_EQ(refused, tested);
}

TEST(DataFile, DamagedVersionedPartsAreRefusedWithWhatIsDamaged) {
  DataHeader h;
  h.appendFilm("a", 1000);
  h.appendFilm("b", 2000);
  h.setPackedSize(8);
  DataSections sections;
  sections.put("FILM", 0, 1, {1, 2, 3});
  sections.put("FILM", 1, 1, {4, 5, 6});
  const std::vector<uint8_t> packed(8, 1);
  const std::vector<uint8_t> good = encodeDataFile(h, packed, sections);
  // part is 68038, the start of the versioned part after the 8-byte engine block.
  const size_t part = 68030 + 8;
  // Offsets inside the versioned part: head 40 bytes, then FILM 0 (32 + 3),
  // FILM 1 (32 + 3), SUMS (32 + 16).
  const size_t film1 = part + 40 + 35;
  // Writes the CRC of the head's first 36 bytes into its bytes 36 to 39, little-endian. A changed
  // field of the head then passes the head checksum, and the reader must name the field's own
  // fault.
  auto rehead = [&](std::vector<uint8_t>& b) {  // recomputes the head's CRC
    const uint32_t crc = Crc32c(b.data() + part, 36);
    for (int i = 0; i < 4; ++i) b[part + 36 + i] = static_cast<uint8_t>(crc >> (8 * i));
  };
  // A section head is 32 bytes, and its CRC over the first 28 is kept in the last 4. Recomputing
  // it leaves only the altered tag or film index to be found.
  auto resection = [&](std::vector<uint8_t>& b, size_t at) {  // a section head's CRC
    const uint32_t crc = Crc32c(b.data() + at, 28);
    for (int i = 0; i < 4; ++i) b[at + 28 + i] = static_cast<uint8_t>(crc >> (8 * i));
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string why;
  };
  const Case cases[] = {
      {"cut in the head", [&](auto& b) { b.resize(part + 20); }, "the versioned part is truncated"},
      {"cut in a payload", [&](auto& b) { b.pop_back(); }, "the versioned part is truncated"},
      {"bytes appended", [&](auto& b) { b.push_back(0); },
       "unknown bytes follow the versioned part"},
      {"foreign bytes after the engine block",
       [&](auto& b) {
         // The versioned part is cut away and replaced by five bytes that do not begin like a
         // versioned part. The reader must blame the bytes after the engine block, not the part.
         b.resize(part);
         b.insert(b.end(), {'h', 'e', 'l', 'l', 'o'});
       },
       "unknown bytes follow the recognition data"},
      {"newer layout",
       [&](auto& b) {
         // Byte 16 of the head is the layout version, right after the 16-byte "AVI2ZEB-SECTIONS"
         // mark.
         b[part + 16] = 2;
         rehead(b);
       },
       "the versioned part has layout version 2, which this avi2zeb does not know"},
      {"count beyond the bytes",
       [&](auto& b) {
         // Byte 23 is the top byte of the 4-byte section count at offset 20. Setting it announces
         // far more sections than the bytes hold.
         b[part + 23] = 0x10;
         rehead(b);
       },
       "the versioned part announces more sections than it holds"},
      {"head flipped", [&](auto& b) { b[part + 20] ^= 1; },
       "the head of the versioned part fails its checksum"},
      {"section head flipped", [&](auto& b) { b[film1 + 8] ^= 1; },
       "the head of section 2 fails its checksum"},
      {"payload flipped", [&](auto& b) { b[film1 + 32] ^= 1; },
       "section FILM of film 2 fails its checksum"},
      {"tag made invalid",
       [&](auto& b) {
         // Replacing the first letter of FILM with a space makes the tag invalid. The resection
         // call keeps the head's own checksum valid, so the tag itself is what is refused.
         b[film1] = ' ';
         resection(b, film1);
       },
       "section 2 has an invalid tag"},
      {"section stored twice",
       [&](auto& b) {
         // Byte 4 of a section head starts its film index. Setting it to 0 gives a second FILM of
         // index 0, and messages number films from 1, so this is "film 1".
         b[film1 + 4] = 0;
         resection(b, film1);
       },
       "section FILM of film 1 is stored twice"},
      {"film not stored",
       [&](auto& b) {
         // Index 7 is shown as film 8, and the table holds only two films.
         b[film1 + 4] = 7;
         resection(b, film1);
       },
       "section FILM belongs to film 8, which is not stored"},
      {"checksum section gone",
       [&](auto& b) {
         // The count drops from 3 to 2, and the last 48 bytes go (the SUMS section, a 32-byte head
         // and 16 bytes of payload). The 8-byte total length at offset 24 is rewritten and the
         // head's CRC recomputed, so nothing but the missing checksum section is wrong.
         b[part + 20] = 2;
         b.resize(b.size() - 48);
         const uint64_t total = b.size() - part;
         for (int i = 0; i < 8; ++i) b[part + 24 + i] = static_cast<uint8_t>(total >> (8 * i));
         rehead(b);
       },
       "the checksum section is missing"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    const ParsedDataFile parsed = parseDataFile(bytes.data(), bytes.size());
    EXPECT_NE(parsed.status, DataFileStatus::Ok) << c.name;
    EXPECT_EQ(describe(parsed), c.why) << c.name;
    EXPECT_TRUE(parsed.packed.empty()) << c.name;
  }
}

TEST(Crc32c, KnownValuesAndContinuation) {
  // 0xE3069283 is the published check value of CRC-32C for "123456789", and an empty input gives
  // 0.
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
  const std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
  EXPECT_EQ(Crc32c(zeros.data(), 32), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(ones.data(), 32), 0x62A8AB43u);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // The third argument continues from an earlier CRC, so checking part by part equals checking the
  // whole. The cuts include both ends, 0 and 1000, and points around 8 bytes.
  for (const size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000})
    EXPECT_EQ(Crc32c(data.data() + cut, data.size() - cut, Crc32c(data.data(), cut)),
              Crc32c(data.data(), data.size()))
        << cut;
}

// Both ways of computing it (the processor's instruction where there is
// one, and the tables) against the checksum bit by bit, at every alignment
// and at lengths around the steps of eight bytes.
TEST(Crc32c, InstructionAndTablesAgreeWithTheBitwiseChecksum) {
  // The reference starts from all ones, shifts one bit at a time with the reflected CRC-32C
  // polynomial 0x82F63B78, and inverts the result at the end.
  auto bitwise = [](const uint8_t* p, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return ~crc;
  };
  std::vector<uint8_t> data(300);
  // A fixed LCG seeds the data, and taking its top byte gives better-spread values than its low
  // bits.
  uint32_t state = 12345;
  for (uint8_t& b : data) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 24);
  }
  // Offsets 0 to 7 move the start off any 8-byte alignment. The largest size, 292, still fits at
  // offset 7 (7 + 292 = 299 < 300).
  for (size_t offset = 0; offset < 8; ++offset)
    for (const size_t size : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 292}) {
      const uint32_t expected = bitwise(data.data() + offset, size);
      EXPECT_EQ(Crc32c(data.data() + offset, size), expected) << offset << " " << size;
      EXPECT_EQ(Crc32cPortable(data.data() + offset, size), expected) << offset << " " << size;
      // Splitting at a third and continuing gives the same value. So a CRC begun on one stretch
      // may be carried on over the next one.
      EXPECT_EQ(Crc32c(data.data() + offset + size / 3, size - size / 3,
                       Crc32c(data.data() + offset, size / 3)),
                expected)
          << offset << " " << size;
    }
}

TEST(DataFile, DamagedFilesAreRefusedWithTheirReason) {
  DataHeader h;
  h.appendFilm("clip", 4000);
  h.setPackedSize(16);
  // Sixteen bytes of 0xAB after the table, with no versioned part, form an old-layout file. The
  // first case requires that it is accepted.
  std::vector<uint8_t> good(DataHeader::size() + 16, 0xAB);
  std::memcpy(good.data(), h.data(), DataHeader::size());

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    DataFileStatus status;
  };
  const Case cases[] = {
      {"sound", [](auto&) {}, DataFileStatus::Ok},
      {"empty file", [](auto& b) { b.clear(); }, DataFileStatus::HeaderTruncated},
      {"header cut short", [](auto& b) { b.resize(68029); }, DataFileStatus::HeaderTruncated},
      {"other tag", [](auto& b) { b[0] = 'B'; }, DataFileStatus::WrongTag},
      {"tag after a zero", [](auto& b) { b[0] = 0; }, DataFileStatus::WrongTag},
      {"zero packed size", [](auto& b) { putInt(b, 14, 0); }, DataFileStatus::ZeroPackedSize},
      {"negative packed size", [](auto& b) { putInt(b, 14, -5); }, DataFileStatus::BadPackedSize},
      {"count above 1000", [](auto& b) { putInt(b, 68026, 1001); }, DataFileStatus::BadFilmCount},
      {"negative count", [](auto& b) { putInt(b, 68026, -1); }, DataFileStatus::BadFilmCount},
      {"engine block cut", [](auto& b) { b.pop_back(); }, DataFileStatus::EngineBlockTruncated},
      {"huge packed size", [](auto& b) { putInt(b, 14, INT32_MAX); },
       DataFileStatus::EngineBlockTruncated},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    const ParsedDataFile parsed = parseDataFile(bytes.data(), bytes.size());
    EXPECT_EQ(parsed.status, c.status) << c.name;
    // Every refusal, whatever its reason, gives back no engine bytes.
    if (parsed.status != DataFileStatus::Ok) {
      EXPECT_TRUE(parsed.packed.empty()) << c.name;
    }
  }
  // A title slot without a terminating zero is read as 63 characters.
  std::vector<uint8_t> bytes = good;
  // All 64 bytes of the first slot are filled with no terminating zero. The reader stops at 63
  // characters and still accepts the file.
  std::memset(&bytes[22], 'y', 64);
  const ParsedDataFile parsed = parseDataFile(bytes.data(), bytes.size());
  ASSERT_EQ(parsed.status, DataFileStatus::Ok);
  EXPECT_EQ(parsed.header.title(0), std::string(63, 'y'));
}

TEST(DataFile, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  apptest::ScratchFolder dir;
  DataHeader h;
  h.setPackedSize(3);
  const std::string path = dir.file("current.dat");
  ASSERT_TRUE(writeDataFile(path, h, {1, 2, 3}));
  const auto before = fileBytes(path);
  // The failure is injected at each step of saving in turn, and each time the previous file must
  // stay byte for byte.
  for (const SaveStep step :
       {SaveStep::Create, SaveStep::Write, SaveStep::Sync, SaveStep::Rename}) {
    // The injected failure is a switch shared by all saves. It is turned off again before the
    // checks so that the reads and later writes run normally.
    FailSavesAtForTesting(step);
    std::string error;
    EXPECT_FALSE(writeDataFile(path, h, {9, 9, 9}, {}, &error)) << static_cast<int>(step);
    FailSavesAtForTesting(SaveStep::None);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(fileBytes(path), before) << static_cast<int>(step);
    // Exactly one entry, the data file, may remain in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "a temporary is left after a failure at step " << static_cast<int>(step);
    EXPECT_EQ(readDataFile(path).status, DataFileStatus::Ok);
  }
  // Failing to sync the folder comes after the rename: the new file is whole.
  FailSavesAtForTesting(SaveStep::SyncFolder);
  // The write reports failure even though the rename has already put the new file in place.
  EXPECT_FALSE(writeDataFile(path, h, {9, 9, 9}));
  FailSavesAtForTesting(SaveStep::None);
  EXPECT_EQ(readDataFile(path).packed, (std::vector<uint8_t>{9, 9, 9}));

  // A folder that does not exist makes the write fail, and a missing file reads as CannotOpen
  // rather than as damage.
  EXPECT_FALSE(writeDataFile(dir.file("no/such/folder/current.dat"), h, {1, 2, 3}));
  EXPECT_EQ(readDataFile(dir.file("missing.dat")).status, DataFileStatus::CannotOpen);
}

TEST(DataFileProgram, AnIndexCutAfterItsEngineBlockIsRefusedAndLeftAsItIs) {
  // Read as an old file, the cut index was listed, and the next add wrote
  // fresh checksums over whatever damage it held.
  apptest::ScratchFolder dir;
  const std::string alpha = apptest::makeSlideVideo(dir, "alpha", {"baboon.jpg", "fruits.jpg"}, 10);
  const std::string beta = apptest::makeSlideVideo(dir, "beta", {"sudoku.png", "smarties.png"}, 10);
  const std::string data = dir.file("current.dat");
  // AVI2ZEB_PROGRAM is the path of the built program. It is put in single quotes so the shell
  // takes it as one word.
  const std::string avi2zeb =
      std::string("'") + AVI2ZEB_PROGRAM + "' --data " + apptest::shellQuoted(data) + " ";
  ASSERT_EQ(apptest::runCommand(avi2zeb + "add " + apptest::shellQuoted(alpha) + " 2>&1").exitCode,
            0);
  std::vector<uint8_t> bytes = fileBytes(data);
  const ParsedDataFile whole = parseDataFile(bytes.data(), bytes.size());
  ASSERT_EQ(whole.status, DataFileStatus::Ok);
  // The file is cut to the table and the engine block, which drops the versioned part and its
  // checksums.
  bytes.resize(68030 + whole.packed.size());
  // Flipping bit 0x20 of the first title byte changes an ASCII letter's case.
  bytes[22] ^= 0x20;  // "alpha" becomes "Alpha"
  {
    std::ofstream(data, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // Both a read-only command and an add must exit with status 2, show kVersionedPartMissing, and
  // leave the file exactly as it was. Standard input comes from /dev/null, so no command can wait
  // on it.
  for (const std::string& command : {std::string("list"), "add " + apptest::shellQuoted(beta)}) {
    const apptest::ProgramOutcome r = apptest::runCommand(avi2zeb + command + " 2>&1 </dev/null");
    EXPECT_EQ(r.exitCode, 2) << command;
    EXPECT_TRUE(r.has(kVersionedPartMissing)) << r.output;
    EXPECT_EQ(fileBytes(data), bytes) << command;
  }
}

TEST(DataFile, ALargeFileIsRefusedFromWhatItsFilmTableAnnounces) {
  // A sparse file of 256 MB with a film table (and a head of the versioned
  // part) written at their places: each was read whole before it was refused.
  apptest::ScratchFolder dir;
  // 256 MiB, far more than the bound of 128 KiB on the bytes read.
  const uint64_t big = uint64_t{256} << 20;
  // The encoding of an empty set of sections, written where a versioned part is announced so that
  // the reader finds a head there.
  const std::vector<uint8_t> emptyPart = EncodeSections(DataSections());
  struct Case {
    const char* name;
    std::function<void(DataHeader&)> table;  // null: no film table at all
    DataFileStatus status;
    std::string why;
  };
  const Case cases[] = {
      {"zeros", nullptr, DataFileStatus::WrongTag, "the header has no \"AVI2ZEB-v0.1\" tag"},
      {"engine block beyond the end", [](DataHeader& h) { h.setPackedSize(INT32_MAX); },
       DataFileStatus::EngineBlockTruncated, "the recognition data is truncated"},
      {"zeros after the engine block", [](DataHeader& h) { h.setPackedSize(1000); },
       DataFileStatus::SectionsDamaged, "unknown bytes follow the recognition data"},
      {"a versioned part shorter than the rest",
       [](DataHeader& h) {
         h.setPackedSize(1000);
         h.setVersionedSize(40);
       },
       DataFileStatus::SectionsDamaged, "unknown bytes follow the versioned part"},
      {"the versioned part missing",
       [&](DataHeader& h) {
         // The engine block is made to fill the file exactly, so the announced versioned part
         // would begin at its end. The condition below writes no head for it.
         h.setPackedSize(static_cast<int32_t>(big - DataHeader::size()));
         h.setVersionedSize(100);
       },
       DataFileStatus::SectionsDamaged, kVersionedPartMissing},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("big.dat");
    // ftruncate gives a sparse file of zeros of the full size, so the test does not write 256 MiB.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big)), 0);
    if (c.table) {
      DataHeader h;
      h.appendFilm("clip", 1000);
      c.table(h);
      ASSERT_EQ(::pwrite(fd, h.data(), DataHeader::size(), 0),
                static_cast<ssize_t>(DataHeader::size()));
      const auto part = static_cast<off_t>(DataHeader::size() + h.packedSize());
      // The head is written only when a versioned part is announced and its start lies inside the
      // file.
      if (h.versionedSize() != 0 && static_cast<uint64_t>(part) < big) {
        ASSERT_EQ(::pwrite(fd, emptyPart.data(), emptyPart.size(), part),
                  static_cast<ssize_t>(emptyPart.size()));
      }
    }
    ::close(fd);
    // Both the whole reader and the table reader must refuse with the same status and reason.
    for (const bool whole : {true, false}) {
      const uint64_t before = bytesReadSoFar();
      const ParsedDataFile parsed = whole ? readDataFile(path) : readDataFileWithoutEngine(path);
      const uint64_t read = bytesReadSoFar() - before;
      EXPECT_EQ(parsed.status, c.status) << c.name;
      EXPECT_EQ(describe(parsed), c.why) << c.name;
      EXPECT_TRUE(parsed.packed.empty()) << c.name;
      // Each reader must refuse from the sizes the table announces, reading less than 128 KiB of
      // the 256 MiB.
      EXPECT_LT(read, 128u * 1024) << c.name << (whole ? "" : ", without the engine block");
    }
  }
}

TEST(DataFile, WithoutTheEngineBlockEverythingButItsChecksumIsChecked) {
  apptest::ScratchFolder dir;
  DataHeader h;
  h.appendFilm("clip", 4000);
  std::vector<uint8_t> packed(5000);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i * 13);
  h.setPackedSize(5000);
  DataSections sections;
  sections.put("FILM", 0, 1, {7, 7});
  const std::string path = dir.file("current.dat");
  ASSERT_TRUE(writeDataFile(path, h, packed, sections));

  std::vector<uint8_t> engineHead;
  uint64_t before = bytesReadSoFar();
  // The table reader fills engineHead with the first kEngineHeadSize bytes of the engine block and
  // leaves packed empty.
  ParsedDataFile table = readDataFileWithoutEngine(path, &engineHead);
  EXPECT_LT(bytesReadSoFar() - before, 70000u);  // the film table, the part, 40 bytes
  ASSERT_EQ(table.status, DataFileStatus::Ok) << describe(table);
  EXPECT_TRUE(table.packed.empty());
  EXPECT_EQ(engineHead, std::vector<uint8_t>(packed.begin(), packed.begin() + kEngineHeadSize));
  EXPECT_EQ(std::memcmp(table.header.data(), h.data(), DataHeader::size()), 0);
  ASSERT_NE(table.sections.get("FILM", 0), nullptr);

  // A damaged engine block is for the whole reader to find; a damaged film
  // table is found by both.
  std::vector<uint8_t> bytes = fileBytes(path);
  // Offset 68030 + 4000 lies inside the 5000-byte engine block. The table reader skips that
  // block's checksum, so it still accepts the file.
  bytes[68030 + 4000] ^= 1;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(readDataFileWithoutEngine(path).status, DataFileStatus::Ok);
  EXPECT_EQ(readDataFile(path).status, DataFileStatus::EngineBlockDamaged);
  bytes[68030 + 4000] ^= 1;
  // The engine byte is restored and byte 30, inside the first title slot, is flipped instead. Both
  // readers then refuse, and the table reader clears engineHead and its sections.
  bytes[30] ^= 1;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  table = readDataFileWithoutEngine(path, &engineHead);
  EXPECT_EQ(table.status, DataFileStatus::HeaderDamaged);
  EXPECT_TRUE(engineHead.empty());
  EXPECT_TRUE(table.sections.empty());
}

TEST(DataFile, ADerivedSectionIsSkippedByTheTableReaderAndLeftOutWhenDamaged) {
  apptest::ScratchFolder dir;
  DataHeader h;
  h.appendFilm("clip", 4000);
  const std::vector<uint8_t> packed(64, 0x5A);
  h.setPackedSize(64);
  DataSections sections;
  sections.put("FILM", 0, 1, {7, 7});
  std::vector<uint8_t> image(300000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  // A derived section of 300000 bytes for the whole index, larger than the 70000-byte bound set on
  // the table reader.
  sections.put(kClusterTag, kWholeIndex, 1, image);
  sections.put("TRAK", 0, 1, {1, 2, 3});
  const std::string path = dir.file("current.dat");
  ASSERT_TRUE(writeDataFile(path, h, packed, sections));
  const std::vector<uint8_t> good = fileBytes(path);

  // The whole reader reads it; the table reader neither reads nor keeps it.
  ParsedDataFile whole = readDataFile(path);
  ASSERT_EQ(whole.status, DataFileStatus::Ok) << describe(whole);
  ASSERT_NE(whole.sections.get(kClusterTag), nullptr);
  EXPECT_EQ(whole.sections.get(kClusterTag)->payload, image);
  EXPECT_TRUE(whole.notes.empty());
  const uint64_t before = bytesReadSoFar();
  ParsedDataFile table = readDataFileWithoutEngine(path);
  // The reader stays under 70000 bytes though the versioned part holds 300000, so it skips the
  // CLUS payload.
  EXPECT_LT(bytesReadSoFar() - before, 70000u);
  ASSERT_EQ(table.status, DataFileStatus::Ok) << describe(table);
  EXPECT_EQ(table.sections.get(kClusterTag), nullptr);
  EXPECT_EQ(table.sections.size(), 2u);
  EXPECT_EQ(table.sections.get("TRAK", 0)->payload, (std::vector<uint8_t>{1, 2, 3}));
  const size_t tail = DataHeader::size() + packed.size();
  // parseDataFileTable takes the buffer and a pointer to the start of the versioned part. It too
  // leaves CLUS out and keeps the two other sections.
  EXPECT_EQ(parseDataFileTable(good.data(), good.size(), good.data() + tail).sections.size(), 2u);

  // Offsets in the versioned part: its head (40), CLUS (32 + payload) first.
  const size_t clus = tail + kSectionsHeadSize;
  struct Case {
    const char* name;
    size_t at;        // the byte flipped
    bool accepted;    // by both readers
    std::string why;  // the note, or the reason of the refusal
  };
  // A flip in the payload is caught only by the payload's checksum. The section is dropped with a
  // note and the file is accepted. A flip in its checksum or length breaks the head's CRC, and the
  // whole file is refused.
  const Case cases[] = {
      {"payload", clus + kSectionHeadSize + 12345, true,
       "section CLUS of the index fails its checksum and is left out"},
      {"payload's checksum", clus + 24, false, "the head of section 1 fails its checksum"},
      {"length", clus + 16, false, "the head of section 1 fails its checksum"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    // The flip uses 0x04, and every case rewrites the file on disk so that the readers from file
    // see the same bytes as the one in memory.
    bytes[c.at] ^= 0x04;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    whole = readDataFile(path);
    table = readDataFileWithoutEngine(path);
    const ParsedDataFile inMemory = parseDataFile(bytes.data(), bytes.size());
    if (c.accepted) {
      ASSERT_EQ(whole.status, DataFileStatus::Ok) << c.name << ": " << describe(whole);
      EXPECT_EQ(whole.packed, packed) << c.name;
      EXPECT_EQ(whole.sections.get(kClusterTag), nullptr) << c.name;
      EXPECT_EQ(whole.sections.size(), 2u) << c.name;
      EXPECT_EQ(whole.notes, std::vector<std::string>{c.why}) << c.name;
      EXPECT_EQ(inMemory.notes, whole.notes) << c.name;
      EXPECT_EQ(table.status, DataFileStatus::Ok) << c.name;
      EXPECT_EQ(table.sections.size(), 2u) << c.name;
    } else {
      EXPECT_EQ(whole.status, DataFileStatus::SectionsDamaged) << c.name;
      EXPECT_EQ(describe(whole), c.why) << c.name;
      EXPECT_EQ(table.status, DataFileStatus::SectionsDamaged) << c.name;
      EXPECT_EQ(describe(table), c.why) << c.name;
    }
  }

  // Twice the same derived section is refused by every reader, and one of a
  // film is left out.
  DataSections odd = sections;
  // A CLUS section of film index 0 is not of the whole index. It is left out with a note, while
  // the whole-index CLUS stays.
  odd.put(kClusterTag, 0, 1, {1});
  std::vector<uint8_t> bytes = encodeDataFile(h, packed, odd);
  whole = parseDataFile(bytes.data(), bytes.size());
  ASSERT_EQ(whole.status, DataFileStatus::Ok) << describe(whole);
  EXPECT_EQ(whole.notes,
            std::vector<std::string>{"section CLUS of film 1 is not of the whole index and is "
                                     "left out"});
  EXPECT_EQ(whole.sections.get(kClusterTag, 0), nullptr);
  EXPECT_NE(whole.sections.get(kClusterTag), nullptr);
  // The section of film 1 comes first; made the index's, it is the second.
  for (int i = 0; i < 4; ++i) bytes[clus + 4 + i] = 0xFF;
  // The four film-index bytes at offset 4 have just been set to 0xFF. The section head's CRC over
  // its first 28 bytes is recomputed, so the only fault left is a second whole-index CLUS.
  const uint32_t crc = Crc32c(bytes.data() + clus, 28);
  for (int i = 0; i < 4; ++i) bytes[clus + 28 + i] = static_cast<uint8_t>(crc >> (8 * i));
  whole = parseDataFile(bytes.data(), bytes.size());
  // Both the whole parser and the table parser refuse the duplicate with the same reason.
  EXPECT_EQ(describe(whole), "section CLUS of the index is stored twice");
  table = parseDataFileTable(bytes.data(), bytes.size(), bytes.data() + tail);
  EXPECT_EQ(describe(table), "section CLUS of the index is stored twice");
}
