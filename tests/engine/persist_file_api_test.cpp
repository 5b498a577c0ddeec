// Memory file through the library's interface: layout, optimisation before
// saving, version tags, cut and damaged files, mismatched key types.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AssociativeMemory.h"
#include "TestSupport.h"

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

Bytes fileOf(const char* tag, const Bytes& image, int32_t size) {
  Bytes f(7, 0);
  std::memcpy(f.data(), tag, std::min<size_t>(std::strlen(tag), 7));
  for (int i = 0; i < 4; ++i)
    f.push_back(static_cast<uint8_t>(static_cast<uint32_t>(size) >> (8 * i)));
  f.insert(f.end(), image.begin(), image.end());
  return f;
}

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

TEST_F(MemoryFile, SavedFileIsTagSizeAndImage) {
  Handle h(ZEB_KEY_64S);
  train64(h);
  const State before = state(h);
  const std::string file = path("tree.am").string();
  ASSERT_TRUE(zebSave(h, file.c_str(), true));
  const Bytes bytes = readFile(file);
  const size_t s = before.image.size();
  ASSERT_EQ(bytes.size(), 11 + s);
  const Bytes tag = {0x41, 0x4D, 0x76, 0x30, 0x2E, 0x36, 0x00};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 7), tag);
  const Bytes size = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8),
                      static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 24)};
  EXPECT_EQ(Bytes(bytes.begin() + 7, bytes.begin() + 11), size);
  EXPECT_EQ(Bytes(bytes.begin() + 11, bytes.end()), before.image);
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
    EXPECT_EQ(Bytes(bytes.begin() + 11, bytes.end()), pack(h));
  }
}

TEST_F(MemoryFile, VersionTagsUpToSixAreAccepted) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  const Bytes image = pack(src);
  const struct {
    const char* tag;
    bool accepted;
  } cases[] = {{"AMv0.6", true},   {"AMv0.5", true},  {"AMv0.0", true}, {"AMv0.7", false},
               {"AMv0.10", false}, {"AMv1.6", false}, {"AMv0.", false}, {"XYZ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const fs::path file = path("tag.am");
    writeFile(file, fileOf(c.tag, image, static_cast<int32_t>(image.size())));
    Handle dst(ZEB_KEY_64S);
    zebCreate(dst, 288, 216, 3, 1, 1);
    const State before = state(dst);
    EXPECT_EQ(zebLoad(dst, file.string().c_str()), c.accepted);
    EXPECT_EQ(pack(dst), c.accepted ? image : before.image);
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
  for (size_t length : {size_t{0}, size_t{6}, size_t{10}, size_t{11}, size_t{50}, bytes.size() / 2,
                        bytes.size() - 1}) {
    SCOPED_TRACE(length);
    writeFile(cut, Bytes(bytes.begin(), bytes.begin() + length));
    EXPECT_FALSE(zebLoad(dst, cut.string().c_str()));
    EXPECT_EQ(state(dst), before);
  }
  // A size far beyond the file.
  Bytes huge = bytes;
  huge[7] = huge[8] = huge[9] = 0xFF;
  huge[10] = 0x7F;
  writeFile(cut, huge);
  EXPECT_FALSE(zebLoad(dst, cut.string().c_str()));
  EXPECT_EQ(state(dst), before);
  // Bytes after the image are ignored.
  Bytes longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  writeFile(cut, longer);
  EXPECT_TRUE(zebLoad(dst, cut.string().c_str()));
  EXPECT_EQ(pack(dst), Bytes(bytes.begin() + 11, bytes.end()));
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

TEST_F(MemoryFile, DamagedImageInFileIsReadButRefused) {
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
