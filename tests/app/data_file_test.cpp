// The film table block and the data file around the engine's packed image.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "AppTestSupport.h"
#include "DataHeader.h"

using namespace avi2zeb;

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

int32_t readInt(const std::vector<uint8_t>& b, size_t offset) {
  return static_cast<int32_t>(b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 |
                              static_cast<uint32_t>(b[offset + 3]) << 24);
}

void putInt(std::vector<uint8_t>& b, size_t offset, int32_t v) {
  for (int i = 0; i < 4; ++i)
    b[offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

}  // namespace

TEST(DataHeader, NewBlockIsZeroWithTheTag) {
  DataHeader h;
  EXPECT_EQ(DataHeader::size(), 68030u);
  EXPECT_EQ(std::memcmp(h.data(), "AVI2ZEB-v0.1\0", 13), 0);
  for (size_t i = 13; i < DataHeader::size(); ++i) ASSERT_EQ(h.data()[i], 0) << i;
  EXPECT_EQ(h.count(), 0);
  EXPECT_EQ(h.findTitle(""), -1);
}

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

TEST(DataHeader, LongTitleKeepsItsFirst63CharactersAndIsNotEqualToTheWholeTitle) {
  DataHeader h;
  const std::string seventy(70, 'x');
  ASSERT_EQ(h.appendFilm(seventy, 1), 0);
  EXPECT_EQ(h.title(0), std::string(63, 'x'));
  EXPECT_EQ(h.data()[22 + 63], 0);
  EXPECT_EQ(h.findTitle(seventy), -1);  // so adding it again is not refused
  EXPECT_EQ(h.findTitle(std::string(63, 'x')), 0);
}

TEST(DataHeader, AddBeyondThousandFilmsIsRefused) {
  DataHeader h;
  for (int i = 0; i < kMaxFilms; ++i) ASSERT_EQ(h.appendFilm("f" + std::to_string(i), i), i);
  EXPECT_EQ(h.appendFilm("one too many", 5), -1);
  EXPECT_EQ(h.count(), 1000);
  EXPECT_EQ(h.title(999), "f999");
  EXPECT_EQ(h.length(999), 999);
}

TEST(DataFile, WriteThenParseGivesHeaderAndEngineBlockBack) {
  apptest::ScratchFolder dir;
  DataHeader h;
  h.appendFilm("clip", 4000);
  const std::vector<uint8_t> packed = {1, 2, 3, 4, 5, 6, 7};
  h.setPackedSize(static_cast<int32_t>(packed.size()));
  const std::string path = dir.file("current.dat");
  ASSERT_TRUE(writeDataFile(path, h, packed));
  const auto bytes = fileBytes(path);
  ASSERT_EQ(bytes.size(), 68030u + packed.size());
  EXPECT_EQ(std::memcmp(bytes.data(), "AVI2ZEB-v0.1\0", 13), 0);
  EXPECT_EQ(readInt(bytes, 14), 7);
  EXPECT_EQ(readInt(bytes, 68026), 1);

  const ParsedDataFile parsed = readDataFile(path);
  ASSERT_EQ(parsed.status, DataFileStatus::Ok);
  EXPECT_EQ(parsed.packed, packed);
  EXPECT_EQ(parsed.header.title(0), "clip");
  EXPECT_EQ(parsed.header.length(0), 4000);
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
}

TEST(DataFile, DamagedFilesAreRefusedWithTheirReason) {
  DataHeader h;
  h.appendFilm("clip", 4000);
  h.setPackedSize(16);
  std::vector<uint8_t> good(h.data(), h.data() + DataHeader::size());
  good.resize(good.size() + 16, 0xAB);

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
    if (parsed.status != DataFileStatus::Ok) {
      EXPECT_TRUE(parsed.packed.empty()) << c.name;
    }
  }
  // A title slot without a terminating zero is read as 63 characters.
  std::vector<uint8_t> bytes = good;
  std::memset(&bytes[22], 'y', 64);
  const ParsedDataFile parsed = parseDataFile(bytes.data(), bytes.size());
  ASSERT_EQ(parsed.status, DataFileStatus::Ok);
  EXPECT_EQ(parsed.header.title(0), std::string(63, 'y'));
}

TEST(DataFile, FailedWriteLeavesThePreviousFile) {
  apptest::ScratchFolder dir;
  DataHeader h;
  h.setPackedSize(3);
  const std::string path = dir.file("current.dat");
  ASSERT_TRUE(writeDataFile(path, h, {1, 2, 3}));
  const auto before = fileBytes(path);
  // The temporary file cannot be created where a folder of its name stands.
  std::filesystem::create_directories(path + ".part");
  EXPECT_FALSE(writeDataFile(path, h, {9, 9, 9}));
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_FALSE(writeDataFile(dir.file("no/such/folder/current.dat"), h, {1, 2, 3}));
  EXPECT_EQ(readDataFile(dir.file("missing.dat")).status, DataFileStatus::CannotOpen);
}
