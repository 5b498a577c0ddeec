// A collection of data files (shards): their names, the film tables read
// without the engine blocks, the shard budget, and the merge of the shards'
// matches into the ranges of one index.
#include "Collection.h"

#include <gtest/gtest.h>

#include <fstream>

#include "AppTestSupport.h"
#include "DataTable.h"
#include "FilmIndex.h"
#include "MatchRanges.h"

using namespace avi2zeb;

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A packed image head (Part of the engine's layout) of `bases` bases, then
// `rest` bytes.
std::vector<uint8_t> packedImage(int32_t bases, int64_t curIndex, size_t rest) {
  std::vector<uint8_t> p(40 + rest, 0x5A);
  std::memset(p.data(), 0, 40);
  p[16] = 3;  // deepest level
  for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<uint8_t>(bases >> (8 * i));
  for (int i = 0; i < 8; ++i) p[24 + i] = static_cast<uint8_t>(curIndex >> (8 * i));
  p[32] = 7;  // write/read counter
  return p;
}

// A data file of `films` films at `path`, its shard place when `place`.
void writeShard(const std::string& path, const std::vector<std::string>& films,
                const ShardPlace* place = nullptr, int32_t bases = 10) {
  DataHeader h;
  for (const std::string& f : films) h.appendFilm(f, 12000);
  DataSections sections;
  for (size_t i = 0; i < films.size(); ++i) {
    FilmIdentity id;
    id.title = films[i];
    id.path = "/videos/" + films[i] + ".avi";
    sections.put(kIdentityTag, static_cast<uint32_t>(i), kIdentityVersion, EncodeIdentity(id));
  }
  if (place) StoreShardPlace(sections, *place);
  const std::vector<uint8_t> packed = packedImage(bases, bases, 100);
  h.setPackedSize(static_cast<int32_t>(packed.size()));
  std::string error;
  ASSERT_TRUE(writeDataFile(path, h, packed, sections, &error)) << error;
}

}  // namespace

TEST(Collection, ShardNamesPutTheNumberBeforeTheExtension) {
  const struct {
    std::string first;
    int number;
    std::string path;
  } cases[] = {
      {"/d/current.dat", 1, "/d/current.dat"},
      {"/d/current.dat", 2, "/d/current.2.dat"},
      {"/d/current.dat", 12, "/d/current.12.dat"},
      {"/d/index", 3, "/d/index.3"},
      {"a.b.dat", 2, "a.b.2.dat"},
      {"/d.x/index", 2, "/d.x/index.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShardPath(c.first, c.number), c.path) << c.first;
}

TEST(Collection, ByteSizesTakeAUnitAndRefuseTheRest) {
  const struct {
    std::string text;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {"4096", true, 4096},
      {"1K", true, 1024},
      {"512M", true, 512ull << 20},
      {"8G", true, 8ull << 30},
      {"2t", true, 2ull << 40},
      {"", false, 0},
      {"0", false, 0},
      {"-1G", false, 0},
      {"1.5G", false, 0},
      {"G", false, 0},
      {"1GB", false, 0},
      {"99999999999999999999", false, 0},
      {"17000000000T", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t bytes = 0;
    EXPECT_EQ(ParseByteSize(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(Collection, ANewShardStartsWhenTheFilmWouldPassTheBudgetOrTheTableIsFull) {
  const uint64_t budget = 32u << 20;  // 32 MiB
  // Engine blocks whose estimated memory is two thirds of the budget, and
  // a tenth more than it.
  const auto packed = static_cast<uint64_t>(budget / kMemoryPerPackedByte * 2 / 3);
  const auto past = static_cast<uint64_t>(budget / kMemoryPerPackedByte * 1.1);
  EXPECT_FALSE(NeedsNewShard(0, 0, 100u << 20, 60000, budget));   // an empty shard takes any film
  EXPECT_FALSE(NeedsNewShard(1, 600000, packed, 60000, budget));  // grows 10 %
  EXPECT_TRUE(NeedsNewShard(1, 600000, packed, 600000, budget));  // would double
  EXPECT_TRUE(NeedsNewShard(3, 600000, past, 0, budget));         // already past it
  EXPECT_TRUE(NeedsNewShard(kShardFilms, 600000, 1000, 1000, budget));
  EXPECT_FALSE(NeedsNewShard(kShardFilms - 1, 600000, 1000, 1000, budget));
}

// The films' signature tracks are for a loaded index: the collection's
// tables, kept for a whole command, hold the rest of the sections but not
// them, neither as read nor as updated after a save.
TEST(Collection, TablesKeepTheirSectionsButNotTheSignatureTracks) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("current.dat");
  writeShard(path, {"alpha", "beta"});
  ParsedDataFile file = readDataFile(path);
  ASSERT_EQ(file.status, DataFileStatus::Ok) << describe(file);
  for (uint32_t f = 0; f < 2; ++f)
    file.sections.put(kTrackTag, f, kTrackSectionVersion, std::vector<uint8_t>(1000, 7));
  ASSERT_TRUE(writeDataFile(path, file.header, file.packed, file.sections));
  ASSERT_NE(readDataFile(path).sections.get(kTrackTag, 1), nullptr);

  Collection c = Collection::Read(path);
  ASSERT_EQ(c.shards().size(), 1u);
  ASSERT_TRUE(c.shards()[0].ok()) << describe(c.shards()[0].table);
  const DataSections& kept = c.shards()[0].table.sections;
  EXPECT_EQ(kept.get(kTrackTag, 0), nullptr);
  EXPECT_EQ(kept.get(kTrackTag, 1), nullptr);
  ASSERT_NE(kept.get(kIdentityTag, 1), nullptr);
  ASSERT_EQ(c.films().size(), 2u);
  EXPECT_EQ(c.films()[1].identity.path, "/videos/beta.avi");

  c.update(1, path, file.header, file.sections);
  EXPECT_EQ(c.shards()[0].table.sections.get(kTrackTag, 0), nullptr);
  EXPECT_NE(c.shards()[0].table.sections.get(kIdentityTag, 0), nullptr);
  EXPECT_EQ(c.films()[0].identity.path, "/videos/alpha.avi");
}

TEST(Collection, TheFilmTableIsReadWithoutTheEngineBlockAndStillChecked) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("current.dat");
  writeShard(path, {"alpha", "beta"}, nullptr, 42);
  PackedSummary summary;
  const ParsedDataFile table = readDataFileTable(path, &summary);
  const ParsedDataFile whole = readDataFile(path);
  ASSERT_EQ(table.status, DataFileStatus::Ok) << describe(table);
  EXPECT_TRUE(table.packed.empty());
  EXPECT_EQ(std::memcmp(table.header.data(), whole.header.data(), DataHeader::size()), 0);
  EXPECT_EQ(table.sections.all().size(), whole.sections.all().size());
  EXPECT_TRUE(summary.valid);
  EXPECT_EQ(summary.bases, 42);
  EXPECT_EQ(summary.curIndex, 42);
  EXPECT_EQ(summary.deepestLevel, 3);
  EXPECT_EQ(summary.wrRdCounter, 7);

  // A damaged engine block does not stop the table (its bytes are not
  // read); a damaged table or section does, as the whole read.
  std::vector<uint8_t> bytes = fileBytes(path);
  const std::vector<uint8_t> sound = bytes;
  bytes[DataHeader::size() + 60] ^= 0x10;
  writeBytes(path, bytes);
  EXPECT_EQ(readDataFile(path).status, DataFileStatus::EngineBlockDamaged);
  EXPECT_EQ(readDataFileTable(path).status, DataFileStatus::Ok);
  const struct {
    const char* what;
    size_t offset;
    DataFileStatus status;
  } damages[] = {
      {"a title", 22 + 3, DataFileStatus::HeaderDamaged},
      {"the versioned part", sound.size() - 20, DataFileStatus::SectionsDamaged},
  };
  for (const auto& d : damages) {
    bytes = sound;
    bytes[d.offset] ^= 0x01;
    writeBytes(path, bytes);
    EXPECT_EQ(readDataFileTable(path).status, d.status) << d.what;
    EXPECT_EQ(readDataFile(path).status, d.status) << d.what;
  }
  // Cut short: inside the engine block, inside the table.
  for (const size_t size : {sound.size() - 200, size_t{1000}}) {
    bytes.assign(sound.begin(), sound.begin() + static_cast<long>(size));
    writeBytes(path, bytes);
    EXPECT_NE(readDataFileTable(path).status, DataFileStatus::Ok) << size;
  }
  EXPECT_EQ(readDataFileTable(dir.file("missing.dat")).status, DataFileStatus::CannotOpen);
}

TEST(Collection, ShardsAreFoundBesideTheFirstAndNumberTheirFilmsOnFromIt) {
  apptest::ScratchFolder dir;
  const std::string first = dir.file("current.dat");
  writeShard(first, {"a", "b"});
  const ShardPlace two{2, 2}, three{3, 5};
  writeShard(ShardPath(first, 2), {"c", "d", "e"}, &two);
  writeShard(ShardPath(first, 3), {"f"}, &three);
  // Not shards of it: other names, a leading zero, its own lock.
  writeShard(dir.file("current.02.dat"), {"x"}, &two);
  writeShard(dir.file("other.2.dat"), {"y"}, &two);
  std::ofstream(dir.file("current.dat.lock")).put('\0');

  const Collection c = Collection::Read(first);
  ASSERT_EQ(c.shards().size(), 3u);
  EXPECT_TRUE(c.damaged().empty());
  std::vector<std::string> titles;
  for (const CollectionFilm& f : c.films()) {
    EXPECT_EQ(f.number, static_cast<int>(titles.size()) + 1);
    titles.push_back(f.identity.title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(c.find("4"), 4);
  EXPECT_EQ(c.find("f"), 6);
  EXPECT_EQ(c.find("f.avi"), 6);
  EXPECT_EQ(c.find("7"), 0);
  EXPECT_EQ(c.nextNumber(), 7);
  EXPECT_EQ(c.uniqueTitle("e"), "e (2)");
  EXPECT_EQ(c.uniqueTitle("g"), "g");

  // A damaged shard takes no part; the others keep their numbers.
  std::vector<uint8_t> bytes = fileBytes(ShardPath(first, 2));
  bytes[30] ^= 0x01;
  writeBytes(ShardPath(first, 2), bytes);
  const Collection damaged = Collection::Read(first);
  ASSERT_EQ(damaged.damaged().size(), 1u);
  EXPECT_EQ(damaged.damaged()[0]->number, 2);
  std::vector<int> numbers;
  for (const CollectionFilm& f : damaged.films()) numbers.push_back(f.number);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 6}));
  EXPECT_EQ(damaged.find("c"), 0);

  // A shard whose place is not its name's, or whose films overlap those of
  // the shard before it, is refused; the named file alone is read as it is.
  writeShard(ShardPath(first, 2), {"c"}, &three);
  EXPECT_EQ(Collection::Read(first).damaged().size(), 1u);
  const ShardPlace early{2, 1};
  writeShard(ShardPath(first, 2), {"c"}, &early);
  EXPECT_EQ(Collection::Read(first).damaged().size(), 1u);
  const Collection alone = Collection::Read(ShardPath(first, 3));
  ASSERT_EQ(alone.films().size(), 1u);
  EXPECT_EQ(alone.films()[0].number, 6);
}

TEST(Collection, MergedShardMatchesTakeEachFrameBestMatchAcrossTheShards) {
  // Two shards of 2 and 1 films searched over the same 12 frames at 40 ms:
  // shard A sees film 1 in frames 0..7 weakly, shard B film 0 (collection
  // film 3) in frames 4..11 strongly.
  std::vector<FrameMatch> a(12), b(12);
  for (int k = 0; k < 12; ++k) {
    a[k].sourceMs = b[k].sourceMs = 40 * k;
    if (k < 8) a[k] = {40 * k, 1, 1000 + 40 * k, 0.3, false};
    if (k >= 4) b[k] = {40 * k, 0, 5000 + 40 * k, 0.6, false};
  }
  a[2].similarity = 0.6;  // a tie keeps the earlier shard's
  b[2] = {80, 0, 5080, 0.6, false};
  const ResolvedMatches merged = MergeRuns({{0, &a, nullptr}, {2, &b, nullptr}}, {});
  ASSERT_EQ(merged.frames.size(), 12u);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(merged.frames[k].film, k < 4 ? 1 : 2) << k;
  ASSERT_EQ(merged.ranges.size(), 2u);
  EXPECT_EQ(merged.ranges[0].film, 1);
  EXPECT_EQ(merged.ranges[1].film, 2);
  EXPECT_EQ(merged.ranges[1].filmStartMs, 5160);
  EXPECT_EQ(merged.ranges[1].frames, 8);
  // One part is ResolveMatches itself.
  EXPECT_EQ(MergeRuns({{0, &a, nullptr}}, {}).ranges, ResolveMatches(a, {}).ranges);
}

TEST(Collection, MergedShardMatchesTakeTheFilmWhosePicturesTheFramesShow) {
  // A picture per film and frame, every frame of every film another one.
  auto picture = [](int film, int frame) {
    FrameSignature s;
    for (int i = 0; i < kSignatureCells; ++i)
      s.cells[static_cast<size_t>(i)] =
          static_cast<int8_t>((i * 37 + film * 101 + frame * 53 + (i * frame) % 17) % 121 - 60);
    return s;
  };
  std::vector<SignatureTrack> tracks(3);
  for (int film = 1; film <= 2; ++film)
    for (int frame = 0; frame < 200; ++frame)
      ASSERT_TRUE(tracks[static_cast<size_t>(film)].append(40 * frame, picture(film, frame)));
  // The searched video shows film 2 from 5 s on. Shard A names its film 1
  // for every frame at a higher similarity than shard B (whose film 0 is the
  // collection's film 2) names the right film.
  const int n = 20;
  std::vector<FrameMatch> a(n), b(n);
  std::vector<FrameSignature> shown(n);
  for (int k = 0; k < n; ++k) {
    shown[static_cast<size_t>(k)] = picture(2, 125 + k);
    a[static_cast<size_t>(k)] = {40 * k, 1, 1000 + 40 * k, 0.72, false};
    b[static_cast<size_t>(k)] = {40 * k, 0, 5000 + 40 * k, 0.66, false};
  }
  struct Case {
    const char* name;
    bool signatures;
    int film;
  };
  for (const Case& c : {Case{"by the pictures", true, 2}, Case{"by similarity alone", false, 1}}) {
    SCOPED_TRACE(c.name);
    const std::vector<FrameSignature>* sig = c.signatures ? &shown : nullptr;
    const ResolvedMatches merged = MergeRuns({{0, &a, sig}, {2, &b, sig}}, tracks);
    for (int k = 0; k < n; ++k) EXPECT_EQ(merged.frames[static_cast<size_t>(k)].film, c.film) << k;
    if (c.signatures) {
      ASSERT_EQ(merged.ranges.size(), 1u);
      EXPECT_EQ(merged.ranges[0].film, 2);
      EXPECT_EQ(merged.ranges[0].frames, n);
      EXPECT_EQ(merged.ranges[0].filmStartMs, 5000);
      EXPECT_FALSE(IsPossibleMatch(merged.ranges[0].confidence));
    }
  }
}
