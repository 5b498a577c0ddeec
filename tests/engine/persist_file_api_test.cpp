// Memory file through the library's interface: the layout a reader of the
// format reads, the checksum trailer after the image, version tags, bytes
// after the image, cut and damaged files, files read from a pipe, and
// mismatched key types.
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "memory_file_support.h"

namespace {

using namespace memfile;
using zebtest::ErrorCapture;

class MemoryFile : public ScratchTest {
 protected:
  // Loads `file` (written to the scratch folder) into `h`; true when read.
  bool load(unsigned short h, const Bytes& file) {
    const fs::path p = path("load.am");
    writeFile(p, file);
    return zebLoad(h, p.string().c_str());
  }
};

TEST_F(MemoryFile, SavedFileIsTheFormatsFileThenTheChecksumTrailer) {
  Handle h(ZEB_KEY_64S);
  train64(h);
  const State before = state(h);
  const std::string file = path("tree.am").string();
  ASSERT_TRUE(zebSave(h, file.c_str(), true));
  const Bytes bytes = readFile(file);
  const size_t s = before.image.size();
  ASSERT_EQ(bytes.size(), 11 + s + kTrailerBytes);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 7),
            Bytes({0x41, 0x4D, 0x76, 0x30, 0x2E, 0x36, 0x00}));
  EXPECT_EQ(Bytes(bytes.begin() + 7, bytes.begin() + 11),
            Bytes({static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8),
                   static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 24)}));
  EXPECT_EQ(Bytes(bytes.begin() + 11, bytes.begin() + 11 + static_cast<ptrdiff_t>(s)),
            before.image);
  EXPECT_EQ(bytes, savedFileOf(before.image));
  // The trailer field by field: magic, length, version 1, the checksums of
  // the header and of the image, its own checksum, its length again.
  const Bytes trailer(bytes.end() - kTrailerBytes, bytes.end());
  EXPECT_EQ(Bytes(trailer.begin(), trailer.begin() + 8),
            Bytes(std::begin(kTrailerMagic), std::end(kTrailerMagic)));
  auto field = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | trailer[at + i];
    return v;
  };
  EXPECT_EQ(field(8, 4), kTrailerBytes);
  EXPECT_EQ(field(12, 4), 1u);
  EXPECT_EQ(field(16, 8), XXH3_64bits(bytes.data(), 11));
  EXPECT_EQ(field(24, 8), XXH3_64bits(before.image.data(), s));
  EXPECT_EQ(field(32, 8), XXH3_64bits(trailer.data(), 32));
  EXPECT_EQ(field(40, 4), kTrailerBytes);
  EXPECT_EQ(state(h), before);  // skipped optimisation leaves the tree alone

  // A reader that knows only the format reads the tag, S and the image and
  // stops: it gets the whole image, which a memory takes.
  const std::optional<Bytes> image = imageAsTheFormatReadsIt(bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, before.image);
  Handle plain(ZEB_KEY_64S);
  ASSERT_TRUE(zebReadPackedDataSized(plain, image->data(), image->size()));
  EXPECT_EQ(state(plain), before);

  Handle copy(ZEB_KEY_64S);
  ErrorCapture cap;
  EXPECT_TRUE(zebLoad(copy, file.c_str()));
  EXPECT_TRUE(cap.reports.empty());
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
    EXPECT_EQ(readFile(file), savedFileOf(pack(h)));
  }
}

// Files of every version up to 6 load, with or without a trailer, and so
// do the files of version 7 that releases wrote before the trailer; what
// cannot be a file of a known version is refused with a report naming why.
TEST_F(MemoryFile, VersionTagsUpToSixAndTheFilesOfVersionSevenAreAccepted) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  const Bytes image = pack(src);
  Bytes sevenWithTrailer = savedFileOf(image);
  sevenWithTrailer[5] = '7';
  const struct {
    const char* name;
    Bytes file;
    int line;  // of the report; 0: accepted without one
  } cases[] = {
      {"AMv0.6 with trailer", savedFileOf(image), 0},
      {"AMv0.5 with its own trailer", savedFileOf(image, "AMv0.5"), 0},
      {"AMv0.6", fileOf("AMv0.6", image), 0},
      {"AMv0.5", fileOf("AMv0.5", image), 0},
      {"AMv0.0", fileOf("AMv0.0", image), 0},
      {"AMv0.7 with checksums in its header", hashedFileOf(image), 0},
      {"AMv0.7 without checksums", fileOf("AMv0.7", image), 3014},
      {"AMv0.7 with a trailer", sevenWithTrailer, 3014},
      {"AMv0.8", fileOf("AMv0.8", image), 3013},
      {"AMv0.10", fileOf("AMv0.10", image), 3013},
      {"AMv1.6", fileOf("AMv1.6", image), 3012},
      {"AMv0.", fileOf("AMv0.", image), 3012},
      {"XYZ", fileOf("XYZ", image), 3012},
      {"negative size", fileOf("AMv0.6", image, -5), 3015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle dst(ZEB_KEY_64S);
    zebCreate(dst, 288, 216, 3, 1, 1);
    const State before = state(dst);
    ErrorCapture cap;
    EXPECT_EQ(load(dst, c.file), c.line == 0);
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

// What follows the image: nothing, a trailer, or bytes a reader of the
// format ignores. Bytes that are no trailer are ignored too, unless they
// claim to be one (its magic right after the image, or their last 4 bytes
// giving their own length); a claimed trailer must be whole and sound.
TEST_F(MemoryFile, BytesAfterTheImageAreATrailerOrIgnored) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  const Bytes image = pack(src);
  const Bytes header = headerOf("AMv0.6", static_cast<int32_t>(image.size()));
  const Bytes plain = fileOf("AMv0.6", image);
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes junk;
  for (int i = 0; i < 100; ++i) junk.push_back(static_cast<uint8_t>(i * 37 + 11));
  Bytes junkClaimingItsLength(46, 0x55);
  junkClaimingItsLength.resize(50);
  junkClaimingItsLength[46] = 50;
  Bytes badTrailer = trailerOf(header, image);
  badTrailer[20] ^= 0x10;
  const Bytes later = trailerOf(header, image, 2, Bytes(16, 0xA5));
  const Bytes magicStart(std::begin(kTrailerMagic), std::begin(kTrailerMagic) + 5);
  const struct {
    const char* name;
    Bytes file;
    bool accepted;
  } cases[] = {
      {"nothing", plain, true},
      {"a trailer", join({plain, trailerOf(header, image)}), true},
      {"three bytes", join({plain, {1, 2, 3}}), true},
      {"a hundred bytes", join({plain, junk}), true},
      {"a trailer, then bytes", join({plain, trailerOf(header, image), junk}), true},
      {"a trailer of a later version", join({plain, later}), true},
      {"a trailer of a later version, then bytes", join({plain, later, junk}), true},
      {"a damaged trailer", join({plain, badTrailer}), false},
      {"a damaged trailer, then bytes", join({plain, badTrailer, junk}), false},
      {"a trailer of version 0", join({plain, trailerOf(header, image, 0)}), false},
      {"bytes whose end gives their length", join({plain, junkClaimingItsLength}), false},
      {"the start of a trailer's magic", join({plain, magicStart}), false},
      {"bytes, then a trailer", join({plain, junk, trailerOf(header, image)}), false},
      {"a trailer of another header", join({plain, trailerOf(headerOf("AMv0.5", 0), image)}),
       false},
      {"a trailer of another image", join({plain, trailerOf(header, Bytes(image.size(), 0))}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(imageAsTheFormatReadsIt(c.file), image);  // what any reader of the format gets
    Handle dst(ZEB_KEY_64S);
    train64(dst);
    zeb64S v = 7;
    zebWrite_64S(dst, 40, 40, 200, 150, &v, false);
    const State before = state(dst);
    ErrorCapture cap;
    EXPECT_EQ(load(dst, c.file), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(cap.reports.empty());
      EXPECT_EQ(pack(dst), image);
    } else {
      ASSERT_EQ(cap.reports.size(), 1u);
      EXPECT_EQ(cap.reports[0].function, "CvAssociativeMemory::Load");
      EXPECT_EQ(state(dst), before);
    }
  }
}

TEST_F(MemoryFile, CutFilesAreRefusedAndChangeNothing) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  const std::string whole = path("whole.am").string();
  ASSERT_TRUE(zebSave(src, whole.c_str(), true));
  const Bytes bytes = readFile(whole);
  const size_t imageEnd = bytes.size() - kTrailerBytes;
  Handle dst(ZEB_KEY_64S);
  zebCreate(dst, 288, 216, 3, 1, 1);
  const State before = state(dst);
  const struct {
    size_t length;
    const char* message;  // null: the format's file without a trailer, accepted
  } cases[] = {
      {0, "Memory file is shorter than its header"},
      {6, "Memory file is shorter than its header"},
      {10, "Memory file is shorter than its header"},
      {11, "Memory file is shorter than its image"},
      {50, "Memory file is shorter than its image"},
      {bytes.size() / 2, "Memory file is shorter than its image"},
      {imageEnd - 1, "Memory file is shorter than its image"},
      {imageEnd, nullptr},
      {imageEnd + 1, "Memory file checksum trailer is damaged"},
      {imageEnd + 7, "Memory file checksum trailer is damaged"},
      {imageEnd + 8, "Memory file checksum trailer is damaged"},
      {imageEnd + 12, "Memory file checksum trailer is damaged"},
      {bytes.size() - 4, "Memory file checksum trailer is damaged"},
      {bytes.size() - 1, "Memory file checksum trailer is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ErrorCapture cap;
    const bool loaded =
        load(dst, Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(c.length)));
    if (!c.message) {
      EXPECT_TRUE(loaded);
      EXPECT_TRUE(cap.reports.empty());
      EXPECT_EQ(pack(dst), pack(src));
      zebCreate(dst, 288, 216, 3, 1, 1);
      continue;
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(state(dst), before);
    ASSERT_EQ(cap.reports.size(), 1u);
    EXPECT_EQ(cap.reports[0].message, c.message);
  }
  // A size far beyond the file is refused before anything is allocated.
  ErrorCapture cap;
  EXPECT_FALSE(load(dst, fileOf("AMv0.6", pack(src), 0x7FFFFFFF)));
  ASSERT_EQ(cap.reports.size(), 1u);
  EXPECT_EQ(cap.reports[0].message, "Memory file is shorter than its image");
  EXPECT_EQ(state(dst), before);
}

// Flips every bit of the header and of the trailer, and bits throughout the
// image, of a file `bytes` whose image starts at `imageStart` and ends at
// `imageEnd`. Each damaged file must be refused with one report and leave
// the memory as it was; `expected` says which reports a flip at a position
// may give.
template <class Expected>
void expectEveryFlipRefused(const Bytes& bytes, size_t imageStart, size_t imageEnd,
                            const fs::path& scratch, Expected expected) {
  Handle dst(ZEB_KEY_64S);
  train64(dst);
  zeb64S v = 7;
  zebWrite_64S(dst, 40, 40, 200, 150, &v, false);
  const State before = state(dst);
  std::vector<size_t> positions;
  for (size_t i = 0; i < imageStart; ++i) positions.push_back(i);
  const size_t step = std::max<size_t>(1, (imageEnd - imageStart) / 97);
  for (size_t i = imageStart; i < imageEnd; i += step) positions.push_back(i);
  positions.push_back(imageEnd - 1);
  for (size_t i = imageEnd; i < bytes.size(); ++i) positions.push_back(i);
  for (size_t at : positions) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " bit " << bit);
      Bytes damaged = bytes;
      damaged[at] ^= static_cast<uint8_t>(1u << bit);
      writeFile(scratch, damaged);
      ErrorCapture cap;
      ASSERT_FALSE(zebLoad(dst, scratch.string().c_str()));
      ASSERT_EQ(cap.reports.size(), 1u);
      const std::vector<std::string> allowed = expected(at);
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), cap.reports[0].message), allowed.end())
          << cap.reports[0].message;
    }
  }
  EXPECT_EQ(state(dst), before);
}

const char* const kTagMessages[] = {"Memory file does not start with a version tag",
                                    "Memory file version is newer than this library reads",
                                    "Memory file header fails its checksum"};

// Every flipped bit is refused before the image reaches the reader, with a
// report that says which part is damaged; the memory keeps its tree.
TEST_F(MemoryFile, FlippedBitsAreRefusedAndNamed) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  const std::string whole = path("whole.am").string();
  ASSERT_TRUE(zebSave(src, whole.c_str(), true));
  const Bytes bytes = readFile(whole);
  const size_t imageEnd = bytes.size() - kTrailerBytes;
  expectEveryFlipRefused(bytes, 11, imageEnd, path("flipped.am"), [&](size_t at) {
    if (at < 7) return std::vector<std::string>(std::begin(kTagMessages), std::end(kTagMessages));
    if (at < 11)  // the size: the image ends elsewhere
      return std::vector<std::string>{"Memory file header fails its checksum",
                                      "Memory file is shorter than its image",
                                      "Memory file has a negative image size"};
    if (at < imageEnd) return std::vector<std::string>{"Memory file image fails its checksum"};
    return std::vector<std::string>{"Memory file checksum trailer is damaged"};
  });
  Handle dst(ZEB_KEY_64S);
  EXPECT_TRUE(zebLoad(dst, whole.c_str()));
  EXPECT_EQ(state(dst), state(src));
}

// The same for the golden file of version 7, whose checksums are in its
// header: a tag that lost a bit and now reads as an older version is told
// by the header's checksum.
TEST_F(MemoryFile, FlippedBitsInAVersionSevenFileAreRefused) {
  const Bytes bytes = readFile(fs::path(ZEB_TEST_DATA) / "memory_v7.am");
  ASSERT_EQ(bytes.size(), 595u);
  expectEveryFlipRefused(bytes, 23, bytes.size(), path("flipped.am"), [&](size_t at) {
    if (at < 7) return std::vector<std::string>(std::begin(kTagMessages), std::end(kTagMessages));
    if (at < 23) return std::vector<std::string>{"Memory file header fails its checksum"};
    return std::vector<std::string>{"Memory file image fails its checksum"};
  });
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

// A file that is no regular file, read as it streams in: a named pipe that
// another thread writes. The trailer is checked as in a regular file.
TEST_F(MemoryFile, FilesReadFromAPipe) {
  Handle src(ZEB_KEY_64S);
  train64(src);
  const Bytes image = pack(src);
  const Bytes saved = savedFileOf(image);
  Bytes damaged = saved;
  damaged[11 + image.size() / 2] ^= 1;
  Bytes followed = saved;
  followed.insert(followed.end(), 200000, 0x33);
  const struct {
    const char* name;
    Bytes file;
    const char* message;  // null: accepted
  } cases[] = {
      {"saved", saved, nullptr},
      {"the format's file", fileOf("AMv0.6", image), nullptr},
      {"a trailer, then many bytes", followed, nullptr},
      {"damaged image", damaged, "Memory file image fails its checksum"},
      {"cut", Bytes(saved.begin(), saved.begin() + static_cast<ptrdiff_t>(saved.size() / 2)),
       "Memory file is shorter than its image"},
      {"cut trailer", Bytes(saved.begin(), saved.end() - 3),
       "Memory file checksum trailer is damaged"},
      {"huge size", fileOf("AMv0.6", image, 0x7FFFFFFF), "Memory file is shorter than its image"},
  };
  // A reader that stops early closes the pipe under the writer.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fifo = path("pipe.am");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      std::ofstream out(fifo, std::ios::binary);
      out.write(reinterpret_cast<const char*>(c.file.data()),
                static_cast<std::streamsize>(c.file.size()));
    });
    Handle dst(ZEB_KEY_64S);
    ErrorCapture cap;
    const bool loaded = zebLoad(dst, fifo.string().c_str());
    writer.join();
    fs::remove(fifo);
    EXPECT_EQ(loaded, c.message == nullptr);
    if (c.message) {
      ASSERT_EQ(cap.reports.size(), 1u);
      EXPECT_EQ(cap.reports[0].message, c.message);
      EXPECT_EQ(zebGetPackedDataSize(dst), 0);  // still not created
    } else {
      EXPECT_TRUE(cap.reports.empty());
      EXPECT_EQ(pack(dst), image);
    }
  }
  std::signal(SIGPIPE, previous);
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
  ASSERT_TRUE(
      zebtest::reportedOnly(cap, {zeb::kStsUnmatchedSizes, "CvAssociativeMemory::ReadPackedData",
                                  "Size of input data do not match to actual settings", 2975}));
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
  writeFile(file, fileOf("AMv0.6", image));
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

TEST_F(MemoryFile, RefusalsWithoutReports) {
  Handle h(ZEB_KEY_64S);
  const std::string file = path("none.am").string();
  {
    ErrorCapture cap;
    EXPECT_FALSE(zebSave(h, file.c_str(), true));  // not created
    ASSERT_TRUE(
        zebtest::reportedOnly(cap, {zeb::kStsNullPtr, "CvAssociativeMemory::WritePackedData",
                                    "Associative memory is not created", 2935}));
    EXPECT_FALSE(fs::exists(file));
  }
  zebCreate(h, 288, 216, 3, 1, 1);
  ErrorCapture cap;
  EXPECT_FALSE(zebSave(h, nullptr, true));
  EXPECT_FALSE(zebLoad(h, nullptr));
  EXPECT_FALSE(zebSave(998, file.c_str(), true));
  EXPECT_FALSE(zebLoad(998, file.c_str()));
  EXPECT_FALSE(zebLoad(h, file.c_str()));           // no such file
  EXPECT_FALSE(zebLoad(h, dir_.string().c_str()));  // a folder
  EXPECT_FALSE(zebSave(h, "", true));
  EXPECT_TRUE(cap.reports.empty());
  EXPECT_TRUE(names(dir_).empty());
}

}  // namespace
