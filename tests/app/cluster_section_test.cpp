// The cluster image stored in the data file beside the engine block: loading
// with it searches exactly as loading by filing the bases, and a missing,
// stale or damaged one only costs the filing.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "AppTestSupport.h"
#include "ClusterSection.h"
#include "Crc32c.h"
#include "FilmIndex.h"
#include "TestSupport.h"
#include "VideoSource.h"

using namespace avi2zeb;

namespace {

using apptest::GreyFrames;
using apptest::readGrey;

void feed(FilmIndex& index, RunKind kind, const GreyFrames& g) {
  index.restartCount(kind);
  for (size_t i = 0; i < g.frames.size(); ++i)
    index.processFrame(kind, g.frames[i], g.positions[i]);
}

// What a search of `query` gives: every frame as the engine matched it, and
// the ranges.
struct Found {
  std::vector<FrameMatch> frames;
  std::vector<MatchRange> ranges;
};

Found search(FilmIndex& index, const std::vector<GreyFrames>& queries) {
  Found found;
  for (const GreyFrames& q : queries) {
    index.beginSearch();
    feed(index, RunKind::Search, q);
    found.frames.insert(found.frames.end(), index.runFrames().begin(), index.runFrames().end());
    index.finishRun();
    found.ranges.insert(found.ranges.end(), index.ranges().begin(), index.ranges().end());
  }
  return found;
}

void expectSame(const Found& a, const Found& b, const std::string& what) {
  ASSERT_EQ(a.frames.size(), b.frames.size()) << what;
  for (size_t i = 0; i < a.frames.size(); ++i) {
    EXPECT_EQ(a.frames[i].film, b.frames[i].film) << what << ", frame " << i;
    EXPECT_EQ(a.frames[i].filmMs, b.frames[i].filmMs) << what << ", frame " << i;
    EXPECT_EQ(a.frames[i].similarity, b.frames[i].similarity) << what << ", frame " << i;
  }
  EXPECT_EQ(a.ranges, b.ranges) << what;
}

// A data file's bytes parsed as the reader parses them.
ParsedDataFile parsed(const std::vector<uint8_t>& bytes) {
  return parseDataFile(bytes.data(), bytes.size());
}

// The offset in `bytes` (a data file) of the payload of its section `tag`.
size_t payloadOffset(const std::vector<uint8_t>& bytes, const std::string& tag) {
  const size_t part = DataHeader::size() + static_cast<size_t>(GetU32(bytes.data() + 14));
  const uint32_t count = GetU32(bytes.data() + part + 20);
  size_t at = part + kSectionsHeadSize;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t length = GetU64(bytes.data() + at + 16);
    if (std::string(reinterpret_cast<const char*>(bytes.data() + at), 4) == tag)
      return at + kSectionHeadSize;
    at += kSectionHeadSize + length;
  }
  return 0;
}

class ClusterSectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    megamind_ = new GreyFrames(readGrey(zebtest::samplePath("Megamind.avi")));
    vtest_ = new GreyFrames(readGrey(zebtest::samplePath("vtest.avi"), 400));
    queries_ = new std::vector<GreyFrames>{readGrey(zebtest::samplePath("Megamind_bugy.avi")),
                                           readGrey(zebtest::samplePath("vtest.avi"))};
  }
  static void TearDownTestSuite() {
    delete megamind_;
    delete vtest_;
    delete queries_;
  }

  // Adds Megamind (and, with `both`, the start of vtest) to `index`.
  static void addFilms(FilmIndex& index, bool both) {
    ASSERT_EQ(index.beginAdd("Megamind", 11250), AddOutcome::Started);
    feed(index, RunKind::Add, *megamind_);
    if (!both) return;
    ASSERT_EQ(index.beginAdd("vtest", 40000), AddOutcome::Started);
    feed(index, RunKind::Add, *vtest_);
  }

  // The bytes of the data file `index` writes, with or without its cluster
  // image.
  static std::vector<uint8_t> dataFile(const FilmIndex& index, bool clusters) {
    DataHeader header;
    std::vector<uint8_t> packed;
    DataSections sections;
    EXPECT_TRUE(index.pack(header, packed, &sections, clusters));
    EXPECT_EQ(sections.get(kClusterTag) != nullptr, clusters);
    return encodeDataFile(header, packed, sections);
  }

  static GreyFrames* megamind_;
  static GreyFrames* vtest_;
  static std::vector<GreyFrames>* queries_;
};

GreyFrames* ClusterSectionTest::megamind_ = nullptr;
GreyFrames* ClusterSectionTest::vtest_ = nullptr;
std::vector<GreyFrames>* ClusterSectionTest::queries_ = nullptr;

}  // namespace

TEST_F(ClusterSectionTest, SearchesAreTheSameWithAndWithoutItAndWithAStaleOrDamagedOne) {
  ASSERT_FALSE(megamind_->frames.empty());
  ASSERT_FALSE(vtest_->frames.empty());
  FilmIndex built;
  addFilms(built, true);
  const std::vector<uint8_t> withClusters = dataFile(built, true);
  const std::vector<uint8_t> without = dataFile(built, false);
  FilmIndex smaller;
  addFilms(smaller, false);
  const std::vector<uint8_t> other = dataFile(smaller, true);

  // The section belongs to the engine block it was made from.
  const ParsedDataFile file = parsed(withClusters);
  ASSERT_EQ(file.status, DataFileStatus::Ok) << describe(file);
  EXPECT_TRUE(file.notes.empty());
  const Section* section = file.sections.get(kClusterTag);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->version, kClusterSectionVersion);
  EXPECT_EQ(GetU32(section->payload.data()), Crc32c(file.packed.data(), file.packed.size()));
  EXPECT_EQ(GetU64(section->payload.data() + 4), file.packed.size());
  const ClusterImageBytes image = ClusterImageOf(file);
  ASSERT_NE(image.data, nullptr);
  EXPECT_EQ(image.size, section->payload.size() - kClusterSectionHeadSize);
  EXPECT_EQ(parsed(without).packed, file.packed);
  EXPECT_EQ(ClusterImageOf(parsed(without)).data, nullptr);

  // The reference: loaded by filing every base, as every file loaded before.
  FilmIndex reference;
  ASSERT_EQ(reference.restore(parsed(without)), DataFileStatus::Ok);
  const Found expected = search(reference, *queries_);
  ASSERT_FALSE(expected.ranges.empty());

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool imageOffered;  // the section gives an image for the engine block
    bool noted;         // the reader says it left the section out
  };
  std::vector<Case> cases;
  cases.push_back({"with its cluster image", withClusters, true, false});
  {
    // The cluster image of another engine block, as a writer that keeps
    // sections it does not know leaves it behind.
    DataSections sections = file.sections;
    sections.put(kClusterTag, kWholeIndex, kClusterSectionVersion,
                 parsed(other).sections.get(kClusterTag)->payload);
    cases.push_back(
        {"with a stale one", encodeDataFile(file.header, file.packed, sections), false, false});
  }
  {
    // Made from this engine block but stale all the same: the tie holds, the
    // engine's own check does not.
    DataSections sections = file.sections;
    std::vector<uint8_t> payload = parsed(other).sections.get(kClusterTag)->payload;
    PutClusterSectionHead(payload.data(), file.engineCrc, file.packed.size());
    sections.put(kClusterTag, kWholeIndex, kClusterSectionVersion, std::move(payload));
    cases.push_back({"with another block's image under this block's tie",
                     encodeDataFile(file.header, file.packed, sections), true, false});
  }
  {
    std::vector<uint8_t> bytes = withClusters;
    const size_t at = payloadOffset(bytes, kClusterTag);
    EXPECT_GT(at, 0u);
    bytes[at + kClusterSectionHeadSize + 100] ^= 0x10;
    cases.push_back({"with a damaged one", bytes, false, true});
  }
  {
    // Cut short: not an image the engine takes.
    DataSections sections = file.sections;
    std::vector<uint8_t> payload = section->payload;
    payload.resize(payload.size() - 7);
    sections.put(kClusterTag, kWholeIndex, kClusterSectionVersion, std::move(payload));
    cases.push_back(
        {"with a cut image", encodeDataFile(file.header, file.packed, sections), true, false});
  }
  {
    DataSections sections = file.sections;
    sections.put(kClusterTag, kWholeIndex, kClusterSectionVersion + 1, section->payload);
    cases.push_back({"with a later version's section",
                     encodeDataFile(file.header, file.packed, sections), false, false});
  }

  for (const Case& c : cases) {
    const ParsedDataFile f = parsed(c.bytes);
    ASSERT_EQ(f.status, DataFileStatus::Ok) << c.name << ": " << describe(f);
    EXPECT_EQ(f.packed, file.packed) << c.name;
    EXPECT_EQ(ClusterImageOf(f).data != nullptr, c.imageOffered) << c.name;
    EXPECT_EQ(f.notes.size(), c.noted ? 1u : 0u) << c.name;
    if (c.noted) {
      EXPECT_EQ(f.notes[0], "section CLUS of the index fails its checksum and is left out");
      EXPECT_EQ(f.sections.get(kClusterTag), nullptr) << c.name;
    }
    // Every other section came through.
    EXPECT_EQ(f.sections.get(kTrackTag, 0)->payload, file.sections.get(kTrackTag, 0)->payload);
    FilmIndex loaded;
    ASSERT_EQ(loaded.restore(f), DataFileStatus::Ok) << c.name;
    EXPECT_EQ(loaded.filmCount(), 2) << c.name;
    EXPECT_EQ(loaded.engineStats().totalBases, reference.engineStats().totalBases) << c.name;
    // Saved again before a search counts uses, the loaded index writes the
    // cluster image of its own engine block.
    const std::vector<uint8_t> again = dataFile(loaded, true);
    const ParsedDataFile reread = parsed(again);
    EXPECT_EQ(reread.packed, file.packed) << c.name;
    ASSERT_NE(reread.sections.get(kClusterTag), nullptr) << c.name;
    EXPECT_EQ(reread.sections.get(kClusterTag)->payload, section->payload) << c.name;
    expectSame(search(loaded, *queries_), expected, c.name);
  }
}

TEST_F(ClusterSectionTest, AnAddAfterALoadWithTheImageSavesTheImageOfTheNewBlock) {
  FilmIndex first;
  addFilms(first, false);
  FilmIndex loaded;
  ASSERT_EQ(loaded.restore(parsed(dataFile(first, true))), DataFileStatus::Ok);
  ASSERT_EQ(loaded.beginAdd("vtest", 40000), AddOutcome::Started);
  feed(loaded, RunKind::Add, *vtest_);
  const ParsedDataFile file = parsed(dataFile(loaded, true));
  ASSERT_EQ(file.status, DataFileStatus::Ok);
  const ClusterImageBytes image = ClusterImageOf(file);
  ASSERT_NE(image.data, nullptr);
  // The image is what a fresh memory makes of the new engine block.
  FilmIndex fresh;
  const int64_t size =
      zebGetClusterDataSize(fresh.handle(), file.packed.data(), file.packed.size());
  ASSERT_EQ(static_cast<size_t>(size), image.size);
  std::vector<uint8_t> made(image.size);
  ASSERT_TRUE(zebWriteClusterData(fresh.handle(), file.packed.data(), file.packed.size(),
                                  made.data(), made.size()));
  EXPECT_EQ(made, std::vector<uint8_t>(image.data, image.data + image.size));
}
