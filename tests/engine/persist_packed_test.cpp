// Packed data image: exact layout, pre-order walk, round trips for every key
// type, mismatch reports, creation on read, progress, and damaged images.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TreeViews.h"
#include "persist/Packed.h"
#include "persist/PackedFormat.h"
#include "train_key_types.h"
#include "tree/Tree.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zeb::Memory;
using zebtest::ErrorCapture;

// Resolves the handle and downcasts to Memory<D>. The cast is static and unchecked, so D must be
// the data width of the handle's key type, as used here: 8 for ZEB_KEY_64S, 4 for ZEB_KEY_32S and
// 20 for ZEB_KEY_160U.
template <size_t D>
Memory<D>& memoryOf(unsigned short h) {
  return static_cast<Memory<D>&>(*zeb::resolve(h));
}

// Sizes the buffer from zebGetPackedDataSize, then fills it with zebWritePackedData, so the result
// is the whole image. A fresh 64S memory gives 84 bytes.
Bytes pack(unsigned short h) {
  Bytes out(static_cast<size_t>(zebGetPackedDataSize(h)));
  zebWritePackedData(h, out.data());
  return out;
}

// Everything a read could change, for "the memory is unchanged" checks.
struct Snapshot {
  // When the memory is not created, only this field is filled. Two open memories then compare
  // equal whatever else they hold.
  bool created = false;
  Bytes image;
  int bases = 0, clusters = 0;
  int64_t index = 0, counter = 0;
  short deepest = 0;
  // The defaulted comparison checks every field, which is what EXPECT_EQ(snapshot(h), before)
  // relies on.
  bool operator==(const Snapshot&) const = default;
};

// The image covers ids, records, keys and the header. The counters cover state that a reader may
// recount rather than copy.
Snapshot snapshot(unsigned short h) {
  Snapshot s;
  s.created = zeb::resolve(h)->created();
  // An open memory has no image or counters to record, so it is compared by the created flag
  // alone.
  if (!s.created) return s;
  s.image = pack(h);
  s.bases = zebGetTotalABases(h);
  s.clusters = zebGetClustersTotal(h);
  s.index = zebGetCurIndex(h);
  s.counter = zebGetWrRdCounter(h);
  s.deepest = zebGetTotalLevels(h);
  return s;
}

struct Handle {
  // Opens a memory of the given key type and closes it at scope end. The conversion to unsigned
  // short lets a Handle go straight into the C functions.
  explicit Handle(short type) : h(zebOpen(type)) {}
  ~Handle() { zebClose(h); }
  operator unsigned short() const { return h; }
  unsigned short h;
};

// Little-endian field writer for hand-made images.
struct Builder {
  Bytes b;
  // Each width casts through the unsigned type of its own size before raw appends its low bytes,
  // least significant first. For example, i32(288) appends 20 01 00 00.
  Builder& i16(int16_t v) { return raw(static_cast<uint64_t>(static_cast<uint16_t>(v)), 2); }
  Builder& i32(int32_t v) { return raw(static_cast<uint64_t>(static_cast<uint32_t>(v)), 4); }
  Builder& i64(int64_t v) { return raw(static_cast<uint64_t>(v), 8); }
  // Byte i is bits 8i to 8i+7 of v. Anything above the n requested bytes is dropped.
  Builder& raw(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// A key of `n` elements with values that differ per seed.
std::vector<int16_t> makeKey(int n, int seed) {
  std::vector<int16_t> k(n);
  // Each element is ((37i + 1013·seed) mod 4001) − 2000, which stays within −2000..2000 and so
  // fits int16. Seed 1 gives −987 for i = 0 and −950 for i = 1.
  for (int i = 0; i < n; ++i) k[i] = static_cast<int16_t>(((i * 37 + seed * 1013) % 4001) - 2000);
  return k;
}

template <size_t D>
zeb::BaseRecord<D> makeRecord(int64_t id, int seed) {
  // Every field is offset by the seed, so records of different seeds differ field by field and a
  // field written to the wrong place shows up. Data byte i is seed·7 + i, cut to 8 bits.
  zeb::BaseRecord<D> r;
  r.id = id;
  r.useCount = 11 + seed;
  r.initialThreshold = 900 + seed;
  r.currentThreshold = 1000 + seed;
  r.correctionX = static_cast<int16_t>(-3 - seed);
  r.correctionY = static_cast<int16_t>(5 + seed);
  for (size_t i = 0; i < D; ++i) r.data[i] = static_cast<uint8_t>(seed * 7 + i);
  return r;
}

// Adds a stored base under `parent` through the restoring form of base creation.
template <size_t D>
zeb::NodeId addBase(Memory<D>& m, zeb::NodeId parent, int64_t id, int seed) {
  // The new base sits one level below its parent and takes a key of keyW × keyH elements for that
  // level. In the 288 × 216 three-level memories here, that is 3 × 3 at level 1 and 7 × 7 at level
  // 2.
  const int level = m.base(parent).level + 1;
  auto key = makeKey(m.keyW(level) * m.keyH(level), seed);
  auto rec = makeRecord<D>(id, seed);
  // Raising the current index to the id keeps the memory's own image sound, because a reader
  // refuses any id above the header's current index.
  if (id > m.active().currentIndex) m.active().currentIndex = id;
  // An empty rectangle is passed; the record supplies the stored fields that the image holds.
  return m.createBase(parent, zeb::Rect{}, key.data(), &rec);
}

// Reads a little-endian field at a byte offset, for checking single header and record fields.
int64_t get64At(const Bytes& b, size_t off) {
  return static_cast<int64_t>(zeb::packed::get64(b.data() + off));
}
uint32_t get32At(const Bytes& b, size_t off) { return zeb::packed::get32(b.data() + off); }

// ---------------------------------------------------------------- layout

TEST(PackedImage, FreshMemoryOf64SIs84ExactBytes) {
  Handle h(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  ASSERT_EQ(zebGetPackedDataSize(h), 84);
  Builder want;
  // Header order: key width 288, height 216, key type 8, total base key bytes 0, deepest level 0,
  // levels 3, record count 1, current index 1 and a final 64-bit 0, 40 bytes in all.
  want.i32(288).i32(216).i32(8).i32(0).i16(0).i16(3).i32(1).i64(1).i64(0);  // header
  want.i64(0);                                                              // parent table
  // Root record layout: 8-byte id, three 32-bit fields, two 16-bit corrections, eight data bytes,
  // then a key byte count of 0 because the root has no key. That is 36 bytes.
  want.i64(1).i32(0).i32(0).i32(0).i16(0).i16(0).i64(0).i32(0);             // root record, K = 0
  ASSERT_EQ(want.b.size(), 84u);
  EXPECT_EQ(pack(h), want.b);
}

TEST(PackedImage, WalksPreOrderWithParentTable) {
  Handle h(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  auto& m = memoryOf<8>(h);
  const zeb::NodeId root = m.activeRootId();
  // Ids follow creation order (A 2, B 3, A1 4). An id-ordered walk would put B before A1, so the
  // checks below tell the two orders apart.
  const zeb::NodeId a = addBase(m, root, 2, 1);
  addBase(m, root, 3, 2);  // B, created before A1
  addBase(m, a, 4, 3);     // A1
  const Bytes img = pack(h);
  ASSERT_EQ(static_cast<int64_t>(img.size()), zeb::packedSize(m));
  // The record count sits at offset 20 of the 40-byte header.
  ASSERT_EQ(get32At(img, 20), 4u);
  // Parent table: R's 0, then A under R, A1 under A, B under R.
  EXPECT_EQ(get64At(img, 40), 0);
  EXPECT_EQ(get64At(img, 48), 1);
  EXPECT_EQ(get64At(img, 56), 2);
  EXPECT_EQ(get64At(img, 64), 1);
  // Records R, A, A1, B with key byte counts 0, 2*3*3, 2*7*7, 2*3*3.
  const std::vector<std::pair<int64_t, uint32_t>> want = {{1, 0}, {2, 18}, {4, 98}, {3, 18}};
  // Records start after the header and four 8-byte parent entries. Each record is 36 fixed bytes
  // plus its key bytes, with the key byte count at record offset 32. So R ends at 108, A at 162,
  // A1 at 296 and B at 350.
  size_t pos = 40 + 8 * 4;
  for (auto [id, k] : want) {
    EXPECT_EQ(get64At(img, pos), id);
    EXPECT_EQ(get32At(img, pos + 32), k);
    pos += 36 + k;
  }
  EXPECT_EQ(pos, img.size());
  // The header totals the key bytes of every record: 18 + 98 + 18 = 134.
  EXPECT_EQ(get32At(img, 12), 18u + 98u + 18u);                             // base key bytes
  EXPECT_EQ(static_cast<int16_t>(zeb::packed::get16(img.data() + 16)), 2);  // deepest level
}

TEST(PackedImage, RecordFieldsAreLittleEndianInOrder) {
  Handle h(ZEB_KEY_160U);
  // Even with zero levels, a base under the root gets a nine-element key of 18 bytes, as the
  // expected record below shows.
  zebCreate(h, 80, 80, 0, 1, 1);
  auto& m = memoryOf<20>(h);
  addBase(m, m.activeRootId(), 2, 4);
  const Bytes img = pack(h);
  // With 20 data bytes, a 160U record's fixed part is 8 + 4 + 4 + 4 + 2 + 2 + 20 + 4 = 48 bytes.
  // The parent table of the two bases takes 16.
  const size_t r = 40 + 16 + 48;  // second record: after the root's 48 bytes
  const auto rec = makeRecord<20>(2, 4);
  Builder want;
  want.i64(2).i32(rec.useCount).i32(rec.initialThreshold).i32(rec.currentThreshold);
  want.i16(rec.correctionX).i16(rec.correctionY);
  for (uint8_t byte : rec.data) want.raw(byte, 1);
  want.i32(18);
  for (int16_t e : makeKey(9, 4)) want.i16(e);
  ASSERT_EQ(img.size(), r + want.b.size());
  // Compares the whole tail from the second record on, so any extra or missing byte fails too.
  EXPECT_EQ(Bytes(img.begin() + r, img.end()), want.b);
}

TEST(PackedImage, SkipsHolesAndDropsTheKnownHole) {
  Handle h(ZEB_KEY_32S);
  zebCreate(h, 288, 216, 3, 1, 1);
  auto& m = memoryOf<4>(h);
  const zeb::NodeId root = m.activeRootId();
  addBase(m, root, 2, 1);
  const zeb::NodeId b = addBase(m, root, 3, 2);
  addBase(m, b, 5, 5);
  addBase(m, root, 4, 3);
  // Removes the child at position 1, which is B (id 3), together with its child 5. A (id 2) and id
  // 4 are left under the root.
  m.removeChild(root, 1);
  m.liveChildren(m.base(root));  // remembers the hole as the known hole
  // The removed child's entry remains as a hole, giving three entries for two live children.
  ASSERT_EQ(zebtest::childEntries(m, root).size(), 3u);
  const Bytes img = pack(h);
  // Packing also drops the remembered hole from the child list. Writing an image thus changes the
  // memory's child entries while the tree itself stays the same.
  EXPECT_EQ(zebtest::childEntries(m, root).size(), 2u);
  // A 32S record has four data bytes, so 32 fixed bytes. The parent table's 24 plus three records'
  // 96 make 3 × 40, plus 18 key bytes for each of the two level-1 bases.
  ASSERT_EQ(static_cast<int64_t>(img.size()), 40 + 3 * 40 + 18 + 18);
  EXPECT_EQ(get32At(img, 20), 3u);
  // The second record starts after the header, the parent table and the keyless 32-byte root, and
  // holds id 2. The next one, 32 + 18 bytes later, holds id 4, so neither id 3 nor its child left
  // a record.
  EXPECT_EQ(get64At(img, 40 + 24 + 32), 2);
  EXPECT_EQ(get64At(img, 40 + 24 + 32 + 32 + 18), 4);
}

TEST(PackedImage, WriteReportsNullBufferAndMissingTrees) {
  Handle h(ZEB_KEY_64S);
  ErrorCapture cap;
  uint8_t buf[84];
  // Writing before zebCreate reports that the memory is not created. The buffer exists only so the
  // pointer is not null.
  zebWritePackedData(h, buf);
  zebCreate(h, 288, 216, 3, 1, 1);
  zebWritePackedData(h, nullptr);
  zebReadPackedData(h, nullptr);
  // Reports arrive in call order: not created, then the null pointer on write, then the null
  // pointer on read.
  ASSERT_EQ(cap.reports.size(), 3u);
  const struct {
    int line;
    const char* function;
    const char* message;
  } want[] = {
      {2935, "CvAssociativeMemory::WritePackedData", "Associative memory is not created"},
      {2933, "CvAssociativeMemory::WritePackedData", "The pointer of packed data is NULL"},
      {2967, "CvAssociativeMemory::ReadPackedData", "The pointer of packed data is NULL"},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cap.reports[i].status, zeb::kStsNullPtr);
    EXPECT_EQ(cap.reports[i].line, want[i].line);
    EXPECT_EQ(cap.reports[i].function, want[i].function);
    EXPECT_EQ(cap.reports[i].message, want[i].message);
    EXPECT_EQ(cap.reports[i].file, "AssociativeMemory");
  }
  // An unknown handle gives size 0. The created memory still gives its 84 bytes after the refused
  // calls.
  EXPECT_EQ(zebGetPackedDataSize(999), 0);
  EXPECT_EQ(zebGetPackedDataSize(h), 84);
}

// ------------------------------------------------------------ round trips

struct Trained {
  cv::Mat frame;
  ZebRect rect;
};

std::vector<Trained> trainingSet() {
  // Three 320 × 240 gray frames, each paired with a 288 × 216 rectangle matching the key image
  // size; the last sits at a different offset.
  return {{zebtest::sampleGray("baboon.jpg", {320, 240}), {16, 12, 288, 216}},
          {zebtest::sampleGray("fruits.jpg", {320, 240}), {16, 12, 288, 216}},
          {zebtest::sampleGray("building.jpg", {320, 240}), {10, 20, 288, 216}}};
}

template <size_t D>
struct Data {
  uint8_t bytes[D];
};

template <size_t D>
Data<D> dataValue(int i) {
  Data<D> d;
  // Byte k of value i is 0x30 + 13i + k, so the values for the few i used here differ from one
  // another.
  for (size_t k = 0; k < D; ++k) d.bytes[k] = static_cast<uint8_t>(0x30 + 13 * i + k);
  return d;
}

template <size_t D>
void writeAny(unsigned short h, const ZebRect& r, const Data<D>& d, bool scan) {
  using K = zebtest::KeyOfWidth<D>;
  // Dispatches to the write function of the key type whose data width is D, passing the raw bytes
  // as that type's value.
  K::write(h, r.x, r.y, r.width, r.height, reinterpret_cast<const typename K::Value*>(d.bytes),
           scan);
}

struct ReadOutcome {
  bool found;
  std::string data;
  int64_t id;
  bool operator==(const ReadOutcome&) const = default;
};

template <size_t D>
ReadOutcome readAny(unsigned short h, const ZebRect& r) {
  void* p = nullptr;
  int64_t id = 0;
  bool found = false;
  int out[4];
  using K = zebtest::KeyOfWidth<D>;
  // The found data is copied out as D bytes so outcomes from different memories can be compared. A
  // null pointer becomes an empty string.
  found = K::read(h, r.x, r.y, r.width, r.height, out, reinterpret_cast<typename K::Value**>(&p),
                  &id, nullptr, nullptr, false);
  return {found, p ? std::string(static_cast<const char*>(p), D) : std::string(), id};
}

void setFrame(unsigned short h, const cv::Mat& f) {
  // Gives the memory the frame's width, height and pixel pointer.
  zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
}

template <size_t D>
void roundTrip() {
  // D serves both as the key type code for zebOpen and as the data width; forEachKeyType supplies
  // each type's kCode.
  SCOPED_TRACE("key type " + std::to_string(D));
  const auto set = trainingSet();
  Handle src(static_cast<short>(D));
  zebCreate(src, 288, 216, 3, 1, 1);
  for (size_t i = 0; i < set.size(); ++i) {
    setFrame(src, set[i].frame);
    // Each frame stores its own value. Only the first write passes scan as true.
    writeAny<D>(src, set[i].rect, dataValue<D>(static_cast<int>(i)), i == 0);
  }
  // The round trip must cover a tree of more than six bases, not a trivial image.
  ASSERT_GT(zebGetTotalABases(src), 6);
  const Bytes image = pack(src);
  const int bases = zebGetTotalABases(src);
  const int64_t index = zebGetCurIndex(src), counter = zebGetWrRdCounter(src);
  const short deepest = zebGetTotalLevels(src);

  // Into an open memory, and into a created one that already holds a tree.
  Handle fresh(static_cast<short>(D)), busy(static_cast<short>(D));
  zebCreate(busy, 288, 216, 3, 1, 1);
  setFrame(busy, set[1].frame);
  writeAny<D>(busy, {0, 0, 288, 216}, dataValue<D>(9), true);
  // The capture starts after busy is trained, so only reports from the reads count.
  ErrorCapture cap;
  for (unsigned short h : {fresh.h, busy.h}) {
    // Reading into busy replaces the tree it held. Afterwards its counts and image match the
    // source exactly.
    ASSERT_TRUE(zebReadPackedDataSized(h, image.data(), image.size()));
    EXPECT_EQ(zebGetTotalABases(h), bases);
    EXPECT_EQ(zebGetCurIndex(h), index);
    EXPECT_EQ(zebGetWrRdCounter(h), counter);
    EXPECT_EQ(zebGetTotalLevels(h), deepest);
    EXPECT_EQ(zebGetPackedDataSize(h), static_cast<int>(image.size()));
    EXPECT_EQ(pack(h), image);  // ids, records, keys, order and header
  }
  EXPECT_TRUE(cap.reports.empty());

  // Recognition finds in the copies what it finds in the original.
  for (const auto& t : set) {
    // Every memory gets the same frame before each read, so all three are asked about the same
    // picture.
    for (unsigned short h : {src.h, fresh.h, busy.h}) setFrame(h, t.frame);
    // The source's own outcome is the reference; each copy must find the same data and id.
    const ReadOutcome want = readAny<D>(src, t.rect);
    EXPECT_TRUE(want.found);
    EXPECT_EQ(readAny<D>(fresh, t.rect), want);
    EXPECT_EQ(readAny<D>(busy, t.rect), want);
  }
}

TEST(PackedImage, RoundTripsEveryKeyType) {
  // Each key type's code is taken from the type of the generic lambda's argument.
  zebtest::forEachKeyType([](auto key) { roundTrip<decltype(key)::kCode>(); });
}

// The header's deepest level is the deepest any base ever reached, removed
// bases included; a reader recounts it from the bases it reads. The rest of
// the image reads back unchanged, and the recounted image is a fixed point.
TEST(PackedImage, DeepestLevelIsRecountedFromTheBasesRead) {
  const auto set = trainingSet();
  Handle src(ZEB_KEY_64S);
  zebCreate(src, 288, 216, 3, 1, 1);
  setFrame(src, set[0].frame);
  const Data<8> value = dataValue<8>(0);
  writeAny<8>(src, set[0].rect, value, false);
  ASSERT_EQ(zebGetTotalLevels(src), 3);
  zebRemoveWithId_64S(src, reinterpret_cast<const zeb64S*>(value.bytes));
  ASSERT_EQ(zebGetTotalABases(src), 1);
  EXPECT_EQ(zebGetTotalLevels(src), 3);  // the deepest level reached so far

  const Bytes image = pack(src);
  // The image header keeps that 3 at offset 16.
  EXPECT_EQ(zeb::packed::get16(image.data() + 16), 3);
  Handle copy(ZEB_KEY_64S);
  ASSERT_TRUE(zebReadPackedDataSized(copy, image.data(), image.size()));
  // The copy recounts from the single root it read, giving 0.
  EXPECT_EQ(zebGetTotalLevels(copy), 0);
  Bytes again = pack(copy);
  EXPECT_EQ(zeb::packed::get16(again.data() + 16), 0);
  // Patching the two deepest-level bytes back shows that nothing else in the image differs.
  again[16] = image[16];
  again[17] = image[17];
  EXPECT_EQ(again, image);

  Handle third(ZEB_KEY_64S);
  const Bytes recounted = pack(copy);
  ASSERT_TRUE(zebReadPackedDataSized(third, recounted.data(), recounted.size()));
  // A memory read from the recounted image writes it back byte for byte.
  EXPECT_EQ(pack(third), recounted);
}

TEST(PackedImage, PlainReaderReadsWholeImage) {
  Handle src(ZEB_KEY_64S), dst(ZEB_KEY_64S);
  zebCreate(src, 288, 216, 3, 1, 1);
  auto& m = memoryOf<8>(src);
  const zeb::NodeId a = addBase(m, m.activeRootId(), 2, 1);
  addBase(m, a, 3, 2);
  const Bytes image = pack(src);
  // Given no length, this reader takes the header, parent table and all three records from the
  // pointer.
  zebReadPackedData(dst, image.data());
  EXPECT_EQ(pack(dst), image);
  EXPECT_EQ(zebGetTotalABases(dst), 3);
}

// ------------------------------------------------------------ mismatches

TEST(PackedImage, KeyTypeMismatchReportsAndChangesNothing) {
  // A 32S image is read into 64S memories, one created with a base of its own and one only opened.
  Handle small(ZEB_KEY_32S), target(ZEB_KEY_64S), open(ZEB_KEY_64S);
  zebCreate(small, 288, 216, 3, 1, 1);
  const Bytes image = pack(small);
  zebCreate(target, 288, 216, 3, 1, 1);
  auto& m = memoryOf<8>(target);
  addBase(m, m.activeRootId(), 2, 1);
  for (unsigned short h : {target.h, open.h}) {
    const Snapshot before = snapshot(h);
    ErrorCapture cap;
    EXPECT_FALSE(zebReadPackedDataSized(h, image.data(), image.size()));
    // The plain reader refuses the same way and gives the second report.
    zebReadPackedData(h, image.data());
    ASSERT_EQ(cap.reports.size(), 2u);
    for (const auto& r : cap.reports) {
      EXPECT_EQ(r.status, zeb::kStsUnmatchedSizes);
      EXPECT_EQ(r.line, 2975);
      EXPECT_EQ(r.function, "CvAssociativeMemory::ReadPackedData");
      EXPECT_EQ(r.message, "Size of input data do not match to actual settings");
    }
    // For the open memory the snapshot holds only the created flag, which stays false: a refused
    // read does not create the memory.
    EXPECT_EQ(snapshot(h), before);
  }
}

TEST(PackedImage, KeySizeMismatchReportsAndChangesNothing) {
  Handle src(ZEB_KEY_64S), target(ZEB_KEY_64S);
  zebCreate(src, 288, 216, 3, 1, 1);
  const Bytes image = pack(src);
  // Same key type, but a 320 × 240 key image and a two-level chain of its own bases.
  zebCreate(target, 320, 240, 3, 1, 1);
  auto& m = memoryOf<8>(target);
  addBase(m, addBase(m, m.activeRootId(), 2, 1), 3, 2);
  const Snapshot before = snapshot(target);
  ErrorCapture cap;
  EXPECT_FALSE(zebReadPackedDataSized(target, image.data(), image.size()));
  ASSERT_TRUE(
      zebtest::reportedOnly(cap, {zeb::kStsUnmatchedSizes, "CvAssociativeMemory::ReadPackedData",
                                  "'Key image size' do not match to actual settings", 2981}));
  EXPECT_EQ(snapshot(target), before);
}

TEST(PackedImage, ReadIntoOpenMemoryCreatesItWithDefaults) {
  Handle src(ZEB_KEY_64S), dst(ZEB_KEY_64S);
  zebCreate(src, 200, 100, 2, 3, 0);  // three trees, no clusters
  zebSetParam(src, ZEB_PARAM_OPTIMIZATION_INTERVAL, 1000.0);
  const Bytes image = pack(src);
  zebCreate(dst, 288, 216, 3, 1, 1);
  zebSetParam(dst, ZEB_PARAM_OPTIMIZATION_INTERVAL, 500.0);
  zebSetParam(dst, ZEB_PARAM_MATCH_THRESHOLD_BASE, 7.0);
  // Destroying leaves the handle open, so the read must create the memory itself.
  zebDestroy(dst);  // open, not created
  ASSERT_TRUE(zebReadPackedDataSized(dst, image.data(), image.size()));
  auto& m = memoryOf<8>(dst);
  ASSERT_TRUE(m.created());
  // The reader creates one tree with clusters, even though the source had three trees and none.
  EXPECT_EQ(m.descs.size(), 1u);
  EXPECT_TRUE(m.active().clustersEnabled);
  EXPECT_NE(m.rootClusterOf(*m.activeRoot()), zeb::kNoNode);
  // These are defaults, neither the source's 1000 nor the 500 and 7 set on dst before it was
  // destroyed, so parameters do not travel in the image.
  EXPECT_EQ(m.active().optimizationInterval, 45000.0);
  EXPECT_EQ(m.active().matchThresholdBase, 20000.0);
  EXPECT_EQ(m.active().optimizationCountLimit, 40);
  EXPECT_EQ(m.active().scaleStep, 0.25f);
  // Key image size and level count do come from the image header.
  EXPECT_EQ(zebGetKeyImageSize(dst).width, 200);
  EXPECT_EQ(zebGetKeyImageSize(dst).height, 100);
  EXPECT_EQ(m.geometry.levels, 2);
  EXPECT_EQ(pack(dst), image);
}

TEST(PackedImage, MemoryWithoutLevelsKeepsNoLevels) {
  Handle src(ZEB_KEY_64S), dst(ZEB_KEY_64S);
  // A negative level count gives a memory with no levels, and the read keeps that 0.
  zebCreate(src, 288, 216, -1, 1, 1);
  ASSERT_EQ(memoryOf<8>(src).geometry.levels, 0);
  const Bytes image = pack(src);
  ASSERT_TRUE(zebReadPackedDataSized(dst, image.data(), image.size()));
  EXPECT_EQ(memoryOf<8>(dst).geometry.levels, 0);
  EXPECT_EQ(pack(dst), image);
}

// --------------------------------------------------------------- progress

TEST(PackedImage, ProgressEndsAtFloorOf101TimesNMinus1OverN) {
  // n = 2 gives floor(101/2) = floor(50.5) = 50, and n = 200 gives floor(20099/200) =
  // floor(100.495) = 100.
  for (auto [n, last] : {std::pair{2, 50}, std::pair{200, 100}}) {
    Handle src(ZEB_KEY_64S), dst(ZEB_KEY_64S);
    zebCreate(src, 288, 216, 3, 1, 1);
    auto& m = memoryOf<8>(src);
    // n − 1 bases under the root, plus the root, make n.
    for (int i = 1; i < n; ++i) addBase(m, m.activeRootId(), i + 1, i);
    ASSERT_EQ(zebGetTotalABases(src), n);
    const Bytes image = pack(src);
    // The writer leaves the same final progress as the reader below.
    EXPECT_EQ(zebGetProgress(src), last) << "write, n = " << n;
    ASSERT_TRUE(zebReadPackedDataSized(dst, image.data(), image.size()));
    EXPECT_EQ(zebGetProgress(dst), last) << "read, n = " << n;
  }
}

// ---------------------------------------------------------- damaged images

// A sound 64S image of key size 288 x 216 with three levels: root R (id 1),
// A (id 2, level 1, 3 x 3 key) and A1 (id 3, level 2, 7 x 7 key).
struct Golden {
  int32_t width = 288, height = 216, type = 8;
  int16_t levels = 3;
  int32_t count = 3;
  int64_t index = 3;
  int64_t parents[3] = {0, 1, 2};
  int64_t ids[3] = {1, 2, 3};
  uint32_t keyBytes[3] = {0, 18, 98};
  // By level: the root has no elements, the levels below have 3 × 3 and 7 × 7, giving 0, 18 and 98
  // key bytes.
  static constexpr int kElements[3] = {0, 9, 49};
  // Ids spread over a range far larger than the records.
  void sparse() {
    // Current index 2^40 and ids 2^33 and 2^40. A1's parent entry follows A's new id, so the tree
    // stays sound.
    index = int64_t{1} << 40;
    ids[1] = int64_t{1} << 33;
    ids[2] = index;
    parents[2] = ids[1];
  }

  Bytes build() const {
    Builder b;
    // Header with base key bytes 116 = 18 + 98, deepest level 2 and a final field of 17.
    b.i32(width).i32(height).i32(type).i32(116).i16(2).i16(levels).i32(count).i64(index).i64(17);
    for (int64_t p : parents) b.i64(p);
    for (int i = 0; i < 3; ++i) {
      // Record i holds use count i, thresholds 500 + i and 600 + i, zero corrections, the 64-bit
      // data 100 + i, then the key byte count.
      b.i64(ids[i]).i32(i).i32(500 + i).i32(600 + i).i16(0).i16(0).i64(100 + i).i32(keyBytes[i]);
      // The elements of the record's true level, whatever its count field says.
      for (int16_t e : makeKey(kElements[i], i)) b.i16(e);
    }
    return b.b;
  }
};

TEST(PackedImage, GoldenImageIsSound) {
  const Bytes img = Golden().build();
  // Size check: 40 header bytes, 3 × 8 parent entries plus 3 × 36 fixed record bytes (= 3 × 44),
  // and 116 key bytes, 288 in all.
  ASSERT_EQ(img.size(), 40u + 3 * 44 + 116);
  Handle h(ZEB_KEY_64S);
  ErrorCapture cap;
  // The checker accepts the image for an open memory, and the read that follows writes it back
  // unchanged.
  EXPECT_TRUE(zebCheckPackedData(h, img.data(), img.size()));
  ASSERT_TRUE(zebReadPackedDataSized(h, img.data(), img.size()));
  EXPECT_TRUE(cap.reports.empty());
  EXPECT_EQ(pack(h), img);
}

TEST(PackedImage, SparseIdsReadBackAsTheyWere) {
  Golden g;
  g.sparse();
  const Bytes img = g.build();
  Handle h(ZEB_KEY_64S);
  ErrorCapture cap;
  EXPECT_TRUE(zebCheckPackedData(h, img.data(), img.size()));
  ASSERT_TRUE(zebReadPackedDataSized(h, img.data(), img.size()));
  EXPECT_TRUE(cap.reports.empty());
  EXPECT_EQ(pack(h), img);
}

// Chooses whether expectRefused first gives the memory a tree of its own or leaves it open.
enum class Target { Created, Open };

struct DamageCase {
  const char* name;
  std::function<void(Golden&)> damage;
  Target target;
  int status, line;
  const char* message;
};

// Runs a damaged image against a memory that holds a tree of its own (or an
// open one): refused with the given report, nothing changed.
void expectRefused(const uint8_t* img, size_t length, Target target, int status, int line,
                   const char* message, const std::string& name) {
  SCOPED_TRACE(name);
  Handle h(ZEB_KEY_64S);
  // The created target holds bases 5, 6 and 7 and a counter of 99. Any read that overwrote
  // something would therefore change the snapshot.
  if (target == Target::Created) {
    zebCreate(h, 288, 216, 3, 1, 1);
    auto& m = memoryOf<8>(h);
    const zeb::NodeId a = addBase(m, m.activeRootId(), 5, 1);
    addBase(m, a, 6, 2);
    addBase(m, m.activeRootId(), 7, 3);
    m.active().wrRdCounter = 99;
  }
  const Snapshot before = snapshot(h);
  // The checker runs before the capture starts; only the sized read must give exactly one report.
  EXPECT_FALSE(zebCheckPackedData(h, img, length));
  ErrorCapture cap;
  EXPECT_FALSE(zebReadPackedDataSized(h, img, length));
  ASSERT_EQ(cap.reports.size(), 1u);
  EXPECT_EQ(cap.reports[0].status, status);
  EXPECT_EQ(cap.reports[0].function, "CvAssociativeMemory::ReadPackedData");
  // A line of 0 or a null message leaves that field unchecked for cases that do not pin it.
  if (line) {
    EXPECT_EQ(cap.reports[0].line, line);
  }
  if (message) {
    EXPECT_EQ(cap.reports[0].message, message);
  }
  EXPECT_EQ(snapshot(h), before);
}

TEST(PackedImage, DamagedImagesAreRefusedBeforeAnythingChanges) {
  using namespace zeb::packed::damaged;
  // Each case breaks one rule the reader keeps: a parent entry must name a record read earlier,
  // only the first record has parent 0, key byte counts must fit the record's level, and ids must
  // be distinct, nonzero and not above the current index.
  const DamageCase cases[] = {
      {"unknown parent", [](Golden& g) { g.parents[2] = 99; }, Target::Created, zeb::kStsBadArg,
       UnknownParent.line, UnknownParent.message},
      {"parent after child", [](Golden& g) { g.parents[1] = 3; }, Target::Open, zeb::kStsBadArg,
       UnknownParent.line, UnknownParent.message},
      {"second root", [](Golden& g) { g.parents[2] = 0; }, Target::Created, zeb::kStsBadArg,
       UnknownParent.line, UnknownParent.message},
      {"no root first", [](Golden& g) { g.parents[0] = 2; }, Target::Created, zeb::kStsBadArg,
       NoRoot.line, NoRoot.message},
      {"no records", [](Golden& g) { g.count = 0; }, Target::Open, zeb::kStsBadArg, NoRoot.line,
       NoRoot.message},
      {"negative count", [](Golden& g) { g.count = -1; }, Target::Created, zeb::kStsBadArg,
       BadCount.line, BadCount.message},
      {"absurd count", [](Golden& g) { g.count = 0x7fffffff; }, Target::Created, zeb::kStsBadArg,
       BadCount.line, BadCount.message},
      {"count past the records", [](Golden& g) { g.count = 4; }, Target::Created, zeb::kStsBadArg,
       0, nullptr},
      {"key bytes of the wrong level", [](Golden& g) { g.keyBytes[2] = 18; }, Target::Created,
       zeb::kStsBadArg, BadKeySize.line, BadKeySize.message},
      {"odd key bytes", [](Golden& g) { g.keyBytes[1] = 17; }, Target::Open, zeb::kStsBadArg,
       BadKeySize.line, BadKeySize.message},
      {"root with a key", [](Golden& g) { g.keyBytes[0] = 2; }, Target::Created, zeb::kStsBadArg,
       BadKeySize.line, BadKeySize.message},
      {"huge key byte count", [](Golden& g) { g.keyBytes[2] = 0x7ffffff0; }, Target::Open,
       zeb::kStsBadArg, BadKeySize.line, BadKeySize.message},
      {"repeated id", [](Golden& g) { g.ids[2] = 2; }, Target::Created, zeb::kStsBadArg, BadId.line,
       BadId.message},
      {"id zero", [](Golden& g) { g.ids[1] = 0; }, Target::Created, zeb::kStsBadArg, BadId.line,
       BadId.message},
      {"id above the current index", [](Golden& g) { g.ids[2] = 50; }, Target::Created,
       zeb::kStsBadArg, BadId.line, BadId.message},
      // Ids far apart (removals leave gaps, ids are never reused): the
      // reader keeps them in a hash table instead of an array by id.
      {"repeated id among sparse ids", [](Golden& g) { g.sparse(), g.ids[2] = g.ids[1]; },
       Target::Created, zeb::kStsBadArg, BadId.line, BadId.message},
      {"unknown parent among sparse ids", [](Golden& g) { g.sparse(), g.parents[2] = 7; },
       Target::Created, zeb::kStsBadArg, UnknownParent.line, UnknownParent.message},
      {"id above a sparse current index", [](Golden& g) { g.sparse(), g.ids[2] = g.index + 1; },
       Target::Created, zeb::kStsBadArg, BadId.line, BadId.message},
      {"deeper than the levels", [](Golden& g) { g.levels = 1; }, Target::Open, zeb::kStsBadArg,
       TooDeep.line, TooDeep.message},
      {"negative levels", [](Golden& g) { g.levels = -1; }, Target::Open, zeb::kStsBadArg,
       BadLevels.line, BadLevels.message},
      {"levels above the limit", [](Golden& g) { g.levels = 6; }, Target::Open, zeb::kStsBadArg,
       BadLevels.line, BadLevels.message},
      {"absurd key image size", [](Golden& g) { g.width = 0x40000000; }, Target::Open,
       zeb::kStsBadArg, BadKeyImageSize.line, BadKeyImageSize.message},
      {"key image too small", [](Golden& g) { g.height = 0; }, Target::Open, zeb::kStsBadArg,
       BadKeyImageSize.line, BadKeyImageSize.message},
      {"key type", [](Golden& g) { g.type = 4; }, Target::Created, zeb::kStsUnmatchedSizes, 2975,
       nullptr},
      {"key image size", [](Golden& g) { g.width = 320; }, Target::Created, zeb::kStsUnmatchedSizes,
       2981, nullptr},
  };
  // Each case starts from a fresh Golden, so damage never accumulates.
  for (const auto& c : cases) {
    Golden g;
    c.damage(g);
    const Bytes img = g.build();
    expectRefused(img.data(), img.size(), c.target, c.status, c.line, c.message, c.name);
  }
}

TEST(PackedImage, EveryTruncationIsRefused) {
  const Bytes whole = Golden().build();
  // Every cut from 0 up to one byte short of the whole image is tried against both targets.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    // A copy of exactly the cut length, so a read past it is a read past the buffer.
    std::unique_ptr<uint8_t[]> img(new uint8_t[std::max<size_t>(cut, 1)]);
    std::memcpy(img.get(), whole.data(), cut);
    // A cut inside the 40-byte header must be reported as a short header. Later cuts are left to
    // whichever check catches them first.
    const int line = cut < 40 ? zeb::packed::damaged::ShortHeader.line : 0;
    for (Target t : {Target::Created, Target::Open})
      expectRefused(img.get(), cut, t, zeb::kStsBadArg, line, nullptr,
                    "cut at " + std::to_string(cut));
  }
}

TEST(PackedImage, PlainReaderRefusesStructuralDamageToo) {
  Golden g;
  // An unknown parent: the reader without a length refuses it too, with one report and no change.
  g.parents[2] = 42;
  const Bytes img = g.build();
  Handle h(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  const Snapshot before = snapshot(h);
  ErrorCapture cap;
  zebReadPackedData(h, img.data());
  ASSERT_EQ(cap.reports.size(), 1u);
  EXPECT_EQ(cap.reports[0].line, zeb::packed::damaged::UnknownParent.line);
  EXPECT_EQ(snapshot(h), before);
}

TEST(PackedImage, TrailingBytesAreIgnored) {
  Bytes img = Golden().build();
  const Bytes sound = img;
  // Five 0xAB bytes follow the last record.
  img.resize(img.size() + 5, 0xAB);
  Handle h(ZEB_KEY_64S);
  ASSERT_TRUE(zebReadPackedDataSized(h, img.data(), img.size()));
  // Writing back gives the image without them, so nothing after the last record is kept.
  EXPECT_EQ(pack(h), sound);
}

}  // namespace

// Stored thresholds can be any 32-bit value. Filing such bases into the
// clusters scales them; the scaled thresholds saturate (undefined behaviour
// before, caught by UBSan) and the image reads back as it was.
TEST(PackedImage, ExtremeStoredThresholdsAreReadBack) {
  // Each value is written into both threshold fields of every record.
  for (const int32_t extreme : {INT32_MAX, INT32_MIN, -1}) {
    SCOPED_TRACE(extreme);
    Handle src(ZEB_KEY_64S), dst(ZEB_KEY_64S);
    zebCreate(src, 288, 216, 3, 1, 1);
    auto& m = memoryOf<8>(src);
    const zeb::NodeId a = addBase(m, m.activeRootId(), 2, 1);
    addBase(m, a, 3, 2);
    addBase(m, m.activeRootId(), 4, 3);
    Bytes image = pack(src);
    const int64_t n = zebGetTotalABases(src);
    // Thresholds are the 32-bit fields at record offsets 12 and 16. The little-endian key byte
    // count at offset 32 gives the step to the next record.
    size_t pos = 40 + 8 * static_cast<size_t>(n);
    for (int64_t i = 0; i < n; ++i) {
      for (size_t field : {size_t{12}, size_t{16}})
        for (int k = 0; k < 4; ++k)
          image[pos + field + k] = static_cast<uint8_t>(static_cast<uint32_t>(extreme) >> (8 * k));
      uint32_t keyBytes = 0;
      // The count is assembled from the highest byte down, so the byte at offset 32 ends as the
      // low byte.
      for (int k = 3; k >= 0; --k) keyBytes = (keyBytes << 8) | image[pos + 32 + k];
      pos += 36 + keyBytes;
    }
    // The walk must end exactly at the image end, which shows the offsets fit every record.
    ASSERT_EQ(pos, image.size());
    ASSERT_TRUE(zebReadPackedDataSized(dst, image.data(), image.size()));
    // The extreme thresholds come back exactly as written.
    EXPECT_EQ(pack(dst), image);
    EXPECT_EQ(zebGetTotalABases(dst), 4);
    EXPECT_GT(zebGetClustersTotal(dst), 0);  // the bases were filed into clusters
  }
}
