// The cluster image beside a packed image: a read that restores the stored
// hierarchy must leave exactly the memory that filing every base builds, and
// a cluster image that does not belong to the image, or is damaged, must
// fall back to filing.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <sstream>
#include <vector>

#include "TestSupport.h"
#include "TreeViews.h"
#include "persist/ClusterImage.h"
#include "persist/Packed.h"
#include "tree/Tree.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zeb::Memory;

// Owns one opened memory of the given key type and closes it on destruction; the implicit
// conversion lets a Handle be passed wherever the library takes a handle number.
struct Handle {
  explicit Handle(short type) : h(zebOpen(type)) {}
  ~Handle() { zebClose(h); }
  operator unsigned short() const { return h; }
  unsigned short h;
};

// Resolves a handle to its typed memory. The cast takes D on trust, so callers must match it to
// the key type they opened: these tests use 8 with ZEB_KEY_64S and 4 with ZEB_KEY_32S.
template <size_t D>
Memory<D>& memoryOf(unsigned short h) {
  return static_cast<Memory<D>&>(*zeb::resolve(h));
}

// Sizes the buffer from the size the memory reports, then has the memory write its packed image
// into it.
Bytes pack(unsigned short h) {
  Bytes out(static_cast<size_t>(zebGetPackedDataSize(h)));
  zebWritePackedData(h, out.data());
  return out;
}

// Keeps frame i only when i is a multiple of `stride`, and stops at `limit` kept frames or at the
// clip's end. For example, stride 2 and limit 135 keep frames 0, 2, 4 and so on. Each kept frame
// is shrunk to 320 x 240 and turned grey.
std::vector<cv::Mat> frames(const std::string& clip, int stride, int limit) {
  cv::VideoCapture cap(zebtest::samplePath(clip));
  std::vector<cv::Mat> out;
  cv::Mat f, small, grey;
  for (int i = 0; cap.read(f) && static_cast<int>(out.size()) < limit; ++i) {
    if (i % stride) continue;
    cv::resize(f, small, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    // `grey` is reused on every pass, so each stored frame must be its own copy.
    out.push_back(grey.clone());
  }
  return out;
}

// A 64S memory trained as the indexer trains, on real frames.
void trainIndexer(unsigned short h, const std::vector<cv::Mat>& shots, int64_t first) {
  // Data values run from `first`, one per frame. A frame is written when the read finds nothing,
  // or when the already-incremented counter is a multiple of 4. With first 0, frame 3 carries data
  // 3 and n becomes 4, so it is written even when found. The 288 x 216 region at (16, 12) fits
  // inside the 320 x 240 frames.
  int64_t n = first;
  for (const cv::Mat& f : shots) {
    zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
    int64_t data = n++;
    int rect[4];
    if (!zebRead_64S(h, 16, 12, 288, 216, rect, nullptr, nullptr, nullptr, nullptr, false) ||
        n % 4 == 0)
      zebWrite_64S(h, 16, 12, 288, 216, &data, true);
  }
}

void createIndexer(unsigned short h) {
  // The key image is 288 x 216 with 3 levels. The first test sets the match threshold, scale step
  // and optimisation interval again on the memories read from the image before it compares their
  // sessions.
  zebCreate(h, 288, 216, 3, 1, 1);
  zebSetParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 20.0);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_INTERVAL, 1e12);
}

// A tree of random keys filed through the restoring form, `fan` children a
// base, with use counts and thresholds that vary.
template <size_t D>
void fillRandom(Memory<D>& m, int fan, uint32_t seed) {
  // Ids continue from the active index. Every parent of a level gets `fan` children, so fan 5 over
  // 3 levels files 5 + 25 + 125 bases. The key buffer is sized once per level and refilled for
  // each child.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> element(-2000, 2000);
  int64_t id = m.active().currentIndex;
  std::vector<zeb::NodeId> parents{m.activeRootId()};
  for (int level = 1; level <= m.geometry.levels; ++level) {
    std::vector<zeb::NodeId> next;
    std::vector<int16_t> key(static_cast<size_t>(m.keyW(level)) * m.keyH(level));
    for (zeb::NodeId p : parents)
      for (int i = 0; i < fan; ++i) {
        for (int16_t& e : key) e = static_cast<int16_t>(element(random));
        zeb::BaseRecord<D> r;
        r.id = ++id;
        r.useCount = static_cast<int32_t>(random() % 50);
        // Every third child has an initial threshold of 0, so both kinds appear in the image.
        r.initialThreshold = (i % 3 == 0) ? 0 : 30000 + 3000 * level;
        r.currentThreshold = 40000 + 2000 * level + static_cast<int32_t>(random() % 9000);
        for (size_t k = 0; k < D; ++k) r.data[k] = static_cast<uint8_t>(random());
        next.push_back(m.createBase(p, zeb::Rect{}, key.data(), &r));
      }
    // The bases just filed become the parents of the next level.
    parents.swap(next);
  }
  // Stores the last id used, so that ids handed out later follow the random tree.
  m.active().currentIndex = id;
}

// Reads `image` into the fresh memory `filed` by filing every base, and into
// `restored` through its cluster image; both must hold the same tree.
template <size_t D>
void expectRestoredAsFiled(const Bytes& image, unsigned short filed, unsigned short restored) {
  ASSERT_TRUE(
      zeb::readPacked(memoryOf<D>(filed), image.data(), static_cast<int64_t>(image.size())));
  // The cluster image is built from the packed bytes alone, with no memory involved.
  const Bytes clusters = zeb::makeClusterImage<D>(image.data(), static_cast<int64_t>(image.size()));
  ASSERT_FALSE(clusters.empty());
  // Starts false, so the expectation below holds only if the read itself reports the restoring
  // path.
  bool fast = false;
  ASSERT_TRUE(zeb::readPackedClustered(memoryOf<D>(restored), image.data(),
                                       static_cast<int64_t>(image.size()), clusters.data(),
                                       static_cast<int64_t>(clusters.size()), &fast));
  EXPECT_TRUE(fast);
  EXPECT_EQ(zebtest::dumpTree(memoryOf<D>(restored)), zebtest::dumpTree(memoryOf<D>(filed)));
  // Packing the restored memory again must reproduce the image byte for byte, not merely an equal
  // tree.
  EXPECT_EQ(pack(restored), image);
  EXPECT_EQ(zebGetClustersTotal(restored), zebGetClustersTotal(filed));
}

// What a series of Reads and Writes on real frames reports, as text.
std::string session(unsigned short h, const std::vector<cv::Mat>& shots) {
  // Each frame is read twice, first without and then with the past flag, and each result is
  // logged. The frame is written when the incremented counter, which starts from 1000, is a
  // multiple of 3. The last line logs the base and cluster totals.
  std::ostringstream log;
  int64_t n = 1000;
  for (const cv::Mat& f : shots) {
    zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
    for (bool past : {false, true}) {
      int rect[4];
      zeb64S* data = nullptr;
      int64_t id = 0, uses = 0;
      double similarity = 0;
      const bool found =
          zebRead_64S(h, 16, 12, 288, 216, rect, &data, &id, &uses, &similarity, past);
      log << found << ' ' << id << ' ' << uses << ' ' << similarity << ' ' << *data << ' '
          << rect[0] << ' ' << rect[1] << '\n';
    }
    int64_t value = n++;
    if (n % 3 == 0) zebWrite_64S(h, 16, 12, 288, 216, &value, true);
  }
  log << zebGetTotalABases(h) << ' ' << zebGetClustersTotal(h) << '\n';
  return log.str();
}

TEST(ClusterImage, RestoresTheHierarchyThatFilingBuildsFromRealFrames) {
  Handle trained(ZEB_KEY_64S), filed(ZEB_KEY_64S), restored(ZEB_KEY_64S);
  createIndexer(trained);
  trainIndexer(trained, frames("Megamind.avi", 2, 135), 0);
  // The second clip's data values start at 500, so they stay apart from the first clip's.
  trainIndexer(trained, frames("tree.avi", 1, 60), 500);
  // Searches move used leaves forward and reorder nothing the image keeps.
  session(trained, frames("Megamind_bugy.avi", 9, 20));
  const Bytes image = pack(trained);
  // More than 100 bases ensures the hierarchy being compared has some size.
  ASSERT_GT(zebGetTotalABases(trained), 100);
  expectRestoredAsFiled<8>(image, filed, restored);

  // And both go on alike: the same outcomes, the same tree after.
  const auto more = frames("Megamind_bugy.avi", 5, 40);
  // Both memories get the same settings, so any difference in their sessions comes from the trees
  // they were read into.
  for (unsigned short h : {filed.h, restored.h}) {
    zebSetParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
    zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
    zebSetParam(h, ZEB_PARAM_OPTIMIZATION_INTERVAL, 1e12);
  }
  EXPECT_EQ(session(restored, more), session(filed, more));
  EXPECT_EQ(zebtest::dumpTree(memoryOf<8>(restored)), zebtest::dumpTree(memoryOf<8>(filed)));
  EXPECT_EQ(pack(restored), pack(filed));
}

TEST(ClusterImage, RestoresTheHierarchyOfEveryKeyTypeAndShape) {
  struct Case {
    int width, height, levels, fan;
  } cases[] = {{288, 216, 3, 5}, {40, 40, 3, 6}, {80, 80, 4, 3}, {160, 80, 2, 12}};
  // Each call gets a KeyWidth tag whose value gives D. The key type passed to Handle is D itself.
  auto run = [&](auto width) {
    constexpr size_t D = decltype(width)::value;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "D " << D << " key image " << c.width << 'x' << c.height);
      Handle trained(static_cast<short>(D)), filed(static_cast<short>(D)),
          restored(static_cast<short>(D));
      zebCreate(trained, c.width, c.height, c.levels, 1, 1);
      // The seed is width plus fan, for example 288 + 5 = 293, so each shape gets its own tree.
      fillRandom(memoryOf<D>(trained), c.fan, static_cast<uint32_t>(c.width + c.fan));
      expectRestoredAsFiled<D>(pack(trained), filed, restored);
    }
  };
  run(zeb::KeyWidth<4>{});
  run(zeb::KeyWidth<8>{});
  run(zeb::KeyWidth<20>{});
  run(zeb::KeyWidth<24>{});
}

TEST(ClusterImage, OldImagesAndForeignOrDamagedClusterImagesAreFiled) {
  Handle trained(ZEB_KEY_64S), other(ZEB_KEY_64S);
  zebCreate(trained, 288, 216, 3, 1, 1);
  fillRandom(memoryOf<8>(trained), 4, 7);
  zebCreate(other, 288, 216, 3, 1, 1);
  fillRandom(memoryOf<8>(other), 4, 8);
  const Bytes image = pack(trained);
  const auto length = static_cast<int64_t>(image.size());
  const Bytes clusters = zeb::makeClusterImage<8>(image.data(), length);
  const Bytes foreign =
      zeb::makeClusterImage<8>(pack(other).data(), static_cast<int64_t>(pack(other).size()));
  Handle reference(ZEB_KEY_64S);
  // The tree that filing builds from the image is the expected result for every refused case.
  ASSERT_TRUE(zeb::readPacked(memoryOf<8>(reference), image.data(), length));
  const std::string filed = zebtest::dumpTree(memoryOf<8>(reference));

  // Returns a copy of the good cluster image with one byte replaced, leaving `clusters` intact for
  // the other cases.
  auto changed = [&](size_t at, uint8_t value) {
    Bytes c = clusters;
    c[at] = value;
    return c;
  };
  Bytes shorter(clusters.begin(), clusters.end() - 1);
  Bytes longer = clusters;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    bool none;
  } cases[] = {
      {"none", {}, true},
      {"another image's", foreign, false},
      {"cut short", shorter, false},
      {"one byte too many", longer, false},
      {"header only", Bytes(clusters.begin(), clusters.begin() + 48), false},
      {"newer version", changed(8, 2), false},
      {"other key type", changed(12, 4), false},
      {"other levels", changed(36, 2), false},
      {"wrong cluster count", changed(40, static_cast<uint8_t>(clusters[40] + 1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h(ZEB_KEY_64S);
    // Starts true, so the expectation proves that the read cleared it. The "none" case passes a
    // null pointer with size 0.
    bool fast = true;
    ASSERT_TRUE(zeb::readPackedClustered(memoryOf<8>(h), image.data(), length,
                                         c.none ? nullptr : c.bytes.data(),
                                         static_cast<int64_t>(c.bytes.size()), &fast));
    EXPECT_FALSE(fast);
    EXPECT_EQ(zebtest::dumpTree(memoryOf<8>(h)), filed);
  }

  // A memory whose levels or clusters differ from those the image was made
  // for files the bases its own way.
  for (int clustersOn : {1, 0}) {
    // Both memories get the same geometry: 4 levels with clusters on, or 3 levels with clusters
    // off. Either way it differs from the 3-level, clusters-on memory that packed the image, and
    // the plain read supplies the expected tree.
    Handle h(ZEB_KEY_64S), plain(ZEB_KEY_64S);
    zebCreate(h, 288, 216, clustersOn ? 4 : 3, 1, clustersOn);
    zebCreate(plain, 288, 216, clustersOn ? 4 : 3, 1, clustersOn);
    bool fast = true;
    ASSERT_TRUE(zeb::readPackedClustered(memoryOf<8>(h), image.data(), length, clusters.data(),
                                         static_cast<int64_t>(clusters.size()), &fast));
    EXPECT_FALSE(fast);
    ASSERT_TRUE(zeb::readPacked(memoryOf<8>(plain), image.data(), length));
    EXPECT_EQ(zebtest::dumpTree(memoryOf<8>(h)), zebtest::dumpTree(memoryOf<8>(plain)));
  }
}

// Every byte of a small cluster image changed: the read never reads outside
// either image and never leaves a broken tree; what it restores packs to the
// same image, and what it refuses is filed as ever.
TEST(ClusterImage, EveryDamagedByteIsRefusedOrHarmless) {
  // A small 32S tree makes it cheap to damage every byte of its cluster image twice.
  Handle trained(ZEB_KEY_32S);
  zebCreate(trained, 40, 40, 2, 1, 1);
  fillRandom(memoryOf<4>(trained), 5, 11);
  const Bytes image = pack(trained);
  const auto length = static_cast<int64_t>(image.size());
  const Bytes clusters = zeb::makeClusterImage<4>(image.data(), length);
  ASSERT_GT(clusters.size(), 100u);
  Handle reference(ZEB_KEY_32S);
  ASSERT_TRUE(zeb::readPacked(memoryOf<4>(reference), image.data(), length));
  const std::string filed = zebtest::dumpTree(memoryOf<4>(reference));
  // One memory is reused for every read, so each read must replace whatever the previous one left
  // behind.
  Handle h(ZEB_KEY_32S);
  int restoredCount = 0;
  for (size_t at = 0; at < clusters.size(); ++at)
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
      Bytes c = clusters;
      // XOR with 0x01 changes the lowest bit; XOR with 0xFF inverts the whole byte.
      c[at] ^= flip;
      bool fast = false;
      ASSERT_TRUE(zeb::readPackedClustered(memoryOf<4>(h), image.data(), length, c.data(),
                                           static_cast<int64_t>(c.size()), &fast));
      // Whether restored or filed, the memory must pack back to the original image.
      ASSERT_EQ(pack(h), image) << "byte " << at;
      if (fast)
        ++restoredCount;
      else
        ASSERT_EQ(zebtest::dumpTree(memoryOf<4>(h)), filed) << "byte " << at;
    }
  // Thresholds, use totals and key elements are taken as they are.
  EXPECT_GT(restoredCount, 0);
}

TEST(ClusterImage, ExportsWriteWhatTheyAnnounce) {
  Handle trained(ZEB_KEY_64S), h(ZEB_KEY_64S);
  zebCreate(trained, 288, 216, 3, 1, 1);
  fillRandom(memoryOf<8>(trained), 4, 3);
  const Bytes image = pack(trained);
  // The size is taken from the image without reading it into a memory. A result over 48 means it
  // holds more than the 48 bytes the header-only case above uses.
  const int64_t size = zebGetClusterDataSize(trained, image.data(), image.size());
  ASSERT_GT(size, 48);
  Bytes small(static_cast<size_t>(size) - 1), exact(static_cast<size_t>(size));
  // A buffer one byte short must be refused rather than partly written.
  EXPECT_FALSE(
      zebWriteClusterData(trained, image.data(), image.size(), small.data(), small.size()));
  EXPECT_TRUE(zebWriteClusterData(trained, image.data(), image.size(), exact.data(), exact.size()));
  // The exported bytes must match those the library builds itself.
  EXPECT_EQ(exact, zeb::makeClusterImage<8>(image.data(), static_cast<int64_t>(image.size())));
  EXPECT_TRUE(
      zebReadPackedDataClustered(h, image.data(), image.size(), exact.data(), exact.size()));
  EXPECT_EQ(pack(h), image);

  // Three refusals follow, and each is expected to raise exactly one report.
  zebtest::ErrorCapture cap;
  EXPECT_EQ(zebGetClusterDataSize(h, nullptr, 0), 0);
  Bytes bad = image;
  bad[8] = 4;  // a 32S image for a 64S memory
  // A 32S image must yield no size for a 64S memory.
  EXPECT_EQ(zebGetClusterDataSize(h, bad.data(), bad.size()), 0);
  EXPECT_FALSE(zebReadPackedDataClustered(h, bad.data(), bad.size(), exact.data(), exact.size()));
  EXPECT_EQ(cap.reports.size(), 3u);
  // After the refused read, the memory still holds the image read earlier.
  EXPECT_EQ(pack(h), image) << "a refused image changes nothing";
}

// A memory file of an earlier release (written before there were cluster
// images): it loads by filing, and its cluster image restores the same tree.
TEST(ClusterImage, AnEarlierReleasesMemoryFileLoadsAndRestoresTheSame) {
  Handle old(ZEB_KEY_64S), restored(ZEB_KEY_64S);
  ASSERT_TRUE(zebLoad(old, (std::string(ZEB_TEST_DATA) + "/memory_v7.am").c_str()));
  // The earlier release's file holds five bases. Its image is repacked, and the cluster image is
  // built from that repacked image.
  ASSERT_EQ(zebGetTotalABases(old), 5);
  const Bytes image = pack(old);
  const Bytes clusters = zeb::makeClusterImage<8>(image.data(), static_cast<int64_t>(image.size()));
  bool fast = false;
  ASSERT_TRUE(zeb::readPackedClustered(memoryOf<8>(restored), image.data(),
                                       static_cast<int64_t>(image.size()), clusters.data(),
                                       static_cast<int64_t>(clusters.size()), &fast));
  // The cluster image must be used, not merely accepted through filing.
  EXPECT_TRUE(fast);
  EXPECT_EQ(zebtest::dumpTree(memoryOf<8>(restored)), zebtest::dumpTree(memoryOf<8>(old)));
}

}  // namespace
