// Memory file through the library's interface: layout, optimisation before
// saving, version tags, checksums, cut and damaged files, mismatched key types.
#include <gtest/gtest.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zebtest::ErrorCapture;
namespace fs = std::filesystem;

struct Handle {
  explicit Handle(short type) : h(zebOpen(type)) {}
  ~Handle() { zebClose(h); }
  operator unsigned short() const { return h; }
  unsigned short h;
};

Bytes pack(unsigned short h) {
  Bytes out(static_cast<size_t>(zebGetPackedDataSize(h)));
  zebWritePackedData(h, out.data());
  return out;
}

struct State {
  Bytes image;
  int bases;
  int64_t index, counter;
  bool operator==(const State&) const = default;
};
State state(unsigned short h) {
  return {pack(h), zebGetTotalABases(h), zebGetCurIndex(h), zebGetWrRdCounter(h)};
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void putLittle(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A file of the versions before checksums: tag, size, image.
Bytes fileOf(const char* tag, const Bytes& image, int32_t size) {
  Bytes f(7, 0);
  std::memcpy(f.data(), tag, std::min<size_t>(std::strlen(tag), 7));
  putLittle(f, static_cast<uint32_t>(size), 4);
  f.insert(f.end(), image.begin(), image.end());
  return f;
}

// A file of version 7: tag, size, XXH3-64 of the image, low 32 bits of the
// XXH3-64 of the 19 bytes before, image.
Bytes hashedFileOf(const Bytes& image) {
  Bytes f = {'A', 'M', 'v', '0', '.', '7', 0};
  putLittle(f, image.size(), 4);
  putLittle(f, XXH3_64bits(image.data(), image.size()), 8);
  putLittle(f, static_cast<uint32_t>(XXH3_64bits(f.data(), f.size())), 4);
  f.insert(f.end(), image.begin(), image.end());
  return f;
}

constexpr size_t kHeader = 23;

class MemoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zeb_persist_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path(const char* name) const { return dir_ / name; }

  // A 64S memory trained on two pictures (the first with the shifted block).
  static void train64(unsigned short h) {
    zebCreate(h, 288, 216, 3, 1, 1);
    const char* names[] = {"baboon.jpg", "fruits.jpg"};
    for (int i = 0; i < 2; ++i) {
      cv::Mat f = zebtest::sampleGray(names[i], {320, 240});
      zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
      zeb64S v = 1000 + i;
      zebWrite_64S(h, 16, 12, 288, 216, &v, i == 0);
    }
  }

  fs::path dir_;
};

TEST_F(MemoryFile, SavedFileIsTagSizeChecksumsAndImage) {
  Handle h(ZEB_KEY_64S);
  train64(h);
  const State before = state(h);
  const std::string file = path("tree.am").string();
  ASSERT_TRUE(zebSave(h, file.c_str(), true));
  const Bytes bytes = readFile(file);
  const size_t s = before.image.size();
  ASSERT_EQ(bytes.size(), kHeader + s);
  const Bytes tag = {0x41, 0x4D, 0x76, 0x30, 0x2E, 0x37, 0x00};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 7), tag);
  const Bytes size = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8),
                      static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 24)};
  EXPECT_EQ(Bytes(bytes.begin() + 7, bytes.begin() + 11), size);
  EXPECT_EQ(bytes, hashedFileOf(before.image));
  EXPECT_EQ(state(h), before);  // skipped optimisation leaves the tree alone

  Handle copy(ZEB_KEY_64S);
  EXPECT_TRUE(zebLoad(copy, file.c_str()));
  EXPECT_EQ(state(copy), before);
}

template <class T, class W>
void trainPruneable(unsigned short h, W write) {
  zebCreate(h, 288, 216, 3, 1, 1);
  cv::Mat f = zebtest::sampleGray("baboon.jpg", {320, 240});
  zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
  T v{};
  write(h, 16, 12, 288, 216, &v, true);
}

TEST_F(MemoryFile, SaveOptimisesFirstUnlessSkipped) {
  Handle a(ZEB_KEY_64S), b(ZEB_KEY_192U);
  trainPruneable<zeb64S>(a, zebWrite_64S);
  trainPruneable<zeb192U>(b, zebWrite_192U);
  for (unsigned short h : {a.h, b.h}) {
    const int bases = zebGetTotalABases(h);
    const std::string file = path("pruned.am").string();
    ASSERT_TRUE(zebSave(h, file.c_str(), false));
    EXPECT_LT(zebGetTotalABases(h), bases) << "handle " << h;
    const Bytes bytes = readFile(file);
    EXPECT_EQ(Bytes(bytes.begin() + kHeader, bytes.end()), pack(h));
  }
}

// Files of the versions before checksums still load; what cannot be a file
// of a known version is refused with a report naming why.
TEST_F(MemoryFile, VersionTagsUpToSevenAreAccepted) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  const Bytes image = pack(src);
  const int32_t size = static_cast<int32_t>(image.size());
  const struct {
    const char* name;
    Bytes file;
    int line;  // of the report; 0: accepted without one
  } cases[] = {
      {"AMv0.7", hashedFileOf(image), 0},
      {"AMv0.6", fileOf("AMv0.6", image, size), 0},
      {"AMv0.5", fileOf("AMv0.5", image, size), 0},
      {"AMv0.0", fileOf("AMv0.0", image, size), 0},
      {"AMv0.7 without checksums", fileOf("AMv0.7", image, size), 3014},
      {"AMv0.8", fileOf("AMv0.8", image, size), 3013},
      {"AMv0.10", fileOf("AMv0.10", image, size), 3013},
      {"AMv1.6", fileOf("AMv1.6", image, size), 3012},
      {"AMv0.", fileOf("AMv0.", image, size), 3012},
      {"XYZ", fileOf("XYZ", image, size), 3012},
      {"negative size", fileOf("AMv0.6", image, -5), 3015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = path("tag.am");
    writeFile(file, c.file);
    Handle dst(ZEB_KEY_64S);
    zebCreate(dst, 288, 216, 3, 1, 1);
    const State before = state(dst);
    ErrorCapture cap;
    EXPECT_EQ(zebLoad(dst, file.string().c_str()), c.line == 0);
    EXPECT_EQ(pack(dst), c.line == 0 ? image : before.image);
    if (c.line == 0) {
      EXPECT_TRUE(cap.reports.empty());
    } else {
      ASSERT_EQ(cap.reports.size(), 1u);
      EXPECT_EQ(cap.reports[0].line, c.line);
      EXPECT_EQ(cap.reports[0].function, "CvAssociativeMemory::Load");
    }
  }
}

TEST_F(MemoryFile, CutFilesAreRefusedAndChangeNothing) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  const std::string whole = path("whole.am").string();
  ASSERT_TRUE(zebSave(src, whole.c_str(), true));
  const Bytes bytes = readFile(whole);
  Handle dst(ZEB_KEY_64S);
  zebCreate(dst, 288, 216, 3, 1, 1);
  const State before = state(dst);
  const fs::path cut = path("cut.am");
  const struct {
    size_t length;
    const char* message;
  } cases[] = {
      {0, "Memory file is shorter than its header"},
      {6, "Memory file is shorter than its header"},
      {10, "Memory file is shorter than its header"},
      {11, "Memory file is shorter than its header"},
      {22, "Memory file is shorter than its header"},
      {23, "Memory file is shorter than its image"},
      {50, "Memory file is shorter than its image"},
      {bytes.size() / 2, "Memory file is shorter than its image"},
      {bytes.size() - 1, "Memory file is shorter than its image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    writeFile(cut, Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(c.length)));
    ErrorCapture cap;
    EXPECT_FALSE(zebLoad(dst, cut.string().c_str()));
    EXPECT_EQ(state(dst), before);
    ASSERT_EQ(cap.reports.size(), 1u);
    EXPECT_EQ(cap.reports[0].message, c.message);
  }
  // A size far beyond the file, in a file without checksums (in a file with
  // them, the header's checksum catches it first).
  const Bytes image(bytes.begin() + kHeader, bytes.end());
  Bytes huge = fileOf("AMv0.6", image, 0x7FFFFFFF);
  writeFile(cut, huge);
  {
    ErrorCapture cap;
    EXPECT_FALSE(zebLoad(dst, cut.string().c_str()));
    ASSERT_EQ(cap.reports.size(), 1u);
    EXPECT_EQ(cap.reports[0].message, "Memory file is shorter than its image");
  }
  EXPECT_EQ(state(dst), before);
  // Bytes after the image are ignored.
  Bytes longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  writeFile(cut, longer);
  EXPECT_TRUE(zebLoad(dst, cut.string().c_str()));
  EXPECT_EQ(pack(dst), image);
}

// Every single flipped bit of the header, and flipped bits throughout the
// image, are refused before the image reaches the reader, with a report that
// says which part is damaged; the memory keeps its tree.
TEST_F(MemoryFile, FlippedBitsAreRefusedAndNamed) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  const std::string whole = path("whole.am").string();
  ASSERT_TRUE(zebSave(src, whole.c_str(), true));
  const Bytes bytes = readFile(whole);
  Handle dst(ZEB_KEY_64S);
  train64(dst);
  zeb64S v = 7;
  zebWrite_64S(dst, 40, 40, 200, 150, &v, false);
  const State before = state(dst);
  const fs::path flipped = path("flipped.am");
  std::vector<size_t> positions;
  for (size_t i = 0; i < kHeader; ++i) positions.push_back(i);
  for (size_t i = kHeader; i < bytes.size(); i += bytes.size() / 97) positions.push_back(i);
  positions.push_back(bytes.size() - 1);
  int refused = 0;
  for (size_t at : positions) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " bit " << bit);
      Bytes damaged = bytes;
      damaged[at] ^= static_cast<uint8_t>(1u << bit);
      writeFile(flipped, damaged);
      ErrorCapture cap;
      ASSERT_FALSE(zebLoad(dst, flipped.string().c_str()));
      ASSERT_EQ(cap.reports.size(), 1u);
      const std::string& message = cap.reports[0].message;
      if (at >= kHeader) {
        EXPECT_EQ(message, "Memory file image fails its checksum");
      } else if (at >= 7) {
        EXPECT_EQ(message, "Memory file header fails its checksum");
      } else {  // the tag: unreadable, another version, or a checksum that fails
        EXPECT_TRUE(message == "Memory file does not start with a version tag" ||
                    message == "Memory file version is newer than this library reads" ||
                    message == "Memory file header fails its checksum" ||
                    message == "Memory file is shorter than its image")
            << message;
      }
      ++refused;
    }
  }
  EXPECT_EQ(refused, static_cast<int>(positions.size()) * 8);
  EXPECT_EQ(state(dst), before);
  // The undamaged file still loads.
  EXPECT_TRUE(zebLoad(dst, whole.c_str()));
  EXPECT_EQ(state(dst), state(src));
}

// A file of version 7 as the releases that wrote that version saved it: a
// 64S memory created for 48 x 36 with 2 levels (its key image is 48 x 40),
// trained without the shifted
// block on baboon.jpg, fruits.jpg and messi5.jpg (64 x 48 grey, INTER_AREA)
// at (8, 6, 48, 36) with the data values 5000, 5001 and 5002. It loads
// whole, and each picture is recognised as the one it was trained as.
TEST_F(MemoryFile, VersionSevenFileOfEarlierReleaseLoads) {
  const Bytes file = readFile(fs::path(ZEB_TEST_DATA) / "memory_v7.am");
  ASSERT_EQ(file.size(), 595u);
  ASSERT_EQ(Bytes(file.begin(), file.begin() + 7), Bytes({'A', 'M', 'v', '0', '.', '7', 0}));
  Handle h(ZEB_KEY_64S);
  ErrorCapture cap;
  ASSERT_TRUE(zebLoad(h, (std::string(ZEB_TEST_DATA) + "/memory_v7.am").c_str()));
  EXPECT_TRUE(cap.reports.empty());
  EXPECT_EQ(pack(h), Bytes(file.begin() + 23, file.end()));
  EXPECT_EQ(zebGetTotalABases(h), 5);
  EXPECT_EQ(zebGetKeyImageSize(h).width, 48);
  EXPECT_EQ(zebGetKeyImageSize(h).height, 40);
  const char* names[] = {"baboon.jpg", "fruits.jpg", "messi5.jpg"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    cv::Mat f = zebtest::sampleGray(names[i], {64, 48});
    zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
    int rect[4] = {};
    zeb64S* data = nullptr;
    int64_t id = 0, use = 0;
    double similarity = 0;
    ASSERT_TRUE(zebRead_64S(h, 8, 6, 48, 36, rect, &data, &id, &use, &similarity, false));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data, 5000 + i);
  }
}

TEST_F(MemoryFile, WiderKeyTypeFileIntoNarrowMemoryIsReadButReported) {
  Handle src(ZEB_KEY_64S), dst(ZEB_KEY_32S);
  train64(src);
  const std::string file = path("wide.am").string();
  ASSERT_TRUE(zebSave(src, file.c_str(), true));
  zebCreate(dst, 288, 216, 3, 1, 1);
  const State before = state(dst);
  ErrorCapture cap;
  EXPECT_TRUE(zebLoad(dst, file.c_str()));
  ASSERT_EQ(cap.reports.size(), 1u);
  EXPECT_EQ(cap.reports[0].status, -209);
  EXPECT_EQ(cap.reports[0].line, 2975);
  EXPECT_EQ(cap.reports[0].function, "CvAssociativeMemory::ReadPackedData");
  EXPECT_EQ(cap.reports[0].message, "Size of input data do not match to actual settings");
  EXPECT_EQ(state(dst), before);
}

// A file without checksums hands a damaged image to the reader, which
// refuses it with its own report.
TEST_F(MemoryFile, DamagedImageInOldFileIsReadButRefused) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  Bytes image = pack(src);
  const int64_t n = zebGetTotalABases(src);
  image[40 + 8 * (n - 1)] = 0x77;  // last record's parent id
  const fs::path file = path("damaged.am");
  writeFile(file, fileOf("AMv0.6", image, static_cast<int32_t>(image.size())));
  Handle dst(ZEB_KEY_64S);
  ErrorCapture cap;
  EXPECT_TRUE(zebLoad(dst, file.string().c_str()));
  ASSERT_EQ(cap.reports.size(), 1u);
  EXPECT_EQ(cap.reports[0].function, "CvAssociativeMemory::ReadPackedData");
  EXPECT_EQ(zebGetPackedDataSize(dst), 0);  // still not created
}

TEST_F(MemoryFile, LoadIntoOpenMemoryCreatesIt) {
  Handle src(ZEB_KEY_64S), dst(ZEB_KEY_64S);
  train64(src);
  const std::string file = path("open.am").string();
  ASSERT_TRUE(zebSave(src, file.c_str(), true));
  ASSERT_TRUE(zebLoad(dst, file.c_str()));
  EXPECT_EQ(state(dst), state(src));
  EXPECT_EQ(zebGetKeyImageSize(dst).width, 288);
  EXPECT_EQ(zebGetKeyImageSize(dst).height, 216);
}

// Buffered bytes that cannot reach the disk fail only when the file is
// closed; that must not count as a complete file.
TEST_F(MemoryFile, WriteErrorAtCloseIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Handle h(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);  // 95 bytes: all of them still buffered at close
  EXPECT_FALSE(zebSave(h, "/dev/full", true));
}

TEST_F(MemoryFile, RefusalsWithoutReports) {
  Handle h(ZEB_KEY_64S);
  const std::string file = path("none.am").string();
  {
    ErrorCapture cap;
    EXPECT_FALSE(zebSave(h, file.c_str(), true));  // not created
    ASSERT_EQ(cap.reports.size(), 1u);
    EXPECT_EQ(cap.reports[0].status, -27);
    EXPECT_EQ(cap.reports[0].line, 2935);
    EXPECT_EQ(cap.reports[0].function, "CvAssociativeMemory::WritePackedData");
    EXPECT_EQ(cap.reports[0].message, "Associative memory is not created");
    EXPECT_FALSE(fs::exists(file));
  }
  zebCreate(h, 288, 216, 3, 1, 1);
  ErrorCapture cap;
  EXPECT_FALSE(zebSave(h, nullptr, true));
  EXPECT_FALSE(zebLoad(h, nullptr));
  EXPECT_FALSE(zebSave(998, file.c_str(), true));
  EXPECT_FALSE(zebLoad(998, file.c_str()));
  EXPECT_FALSE(zebLoad(h, file.c_str()));  // no such file
  EXPECT_FALSE(zebSave(h, path("no/such/dir/x.am").string().c_str(), true));
  EXPECT_TRUE(cap.reports.empty());
}

}  // namespace
