// The packed data image of the active tree: one pre-order walk out, one
// checked pass and one insertion pass in.
#include "persist/Packed.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "frame/KeyTypes.h"
#include "objects/Tracking.h"
#include "persist/PackedFormat.h"

namespace zeb {

using namespace packed;

namespace {

// Writes the 24-byte fixed part of a base record: the id in 8 bytes at 0, use count and the
// initial and current thresholds in 4 bytes each at 8, 12 and 16, the two corrections in 2 bytes
// each at 20 and 22, then the D data bytes at 24. Signed fields are stored as their unsigned bit
// patterns, and readRecord casts them back, so the two must keep the same offsets or every stored
// image reads wrong.
template <size_t D>
void putRecord(uint8_t* out, const BaseRecord<D>& r) {
  put64(out, static_cast<uint64_t>(r.id));
  put32(out + 8, static_cast<uint32_t>(r.useCount));
  put32(out + 12, static_cast<uint32_t>(r.initialThreshold));
  put32(out + 16, static_cast<uint32_t>(r.currentThreshold));
  put16(out + 20, static_cast<uint16_t>(r.correctionX));
  put16(out + 22, static_cast<uint16_t>(r.correctionY));
  std::memcpy(out + 24, r.data, D);
}

// A hash of its own keeps the id table's code private to the library.
struct IdHash {
  size_t operator()(int64_t id) const noexcept { return std::hash<int64_t>{}(id); }
};

// What is known of each id read so far (a value other than `none`). Ids of
// an image lie in 1 .. its current base index; when that range is not much
// larger than the image's record count (ids are never reused, so removals
// leave gaps) the table is an array indexed by id, else a hash table.
template <class T>
class IdTable {
 public:
  // Picks the form from the id range. With 1000 records the dense limit is 8 * 1000 + 1048576 =
  // 1056576, so currentIndex 500000 gets an array of 500001 slots. currentIndex 2000000, or a
  // negative one from a damaged header, gets a hash table reserved for min(1000, 4096) entries.
  IdTable(int64_t currentIndex, int64_t records, T none) : none_(none) {
    const int64_t dense = 8 * records + (int64_t{1} << 20);
    if (currentIndex >= 0 && currentIndex <= dense)
      byId_.assign(static_cast<size_t>(currentIndex) + 1, none);
    else
      hashed_.reserve(static_cast<size_t>(std::min<int64_t>(records, 4096)));
  }
  // `none` for an id not set (or outside the range the table was made for).
  T find(int64_t id) const {
    // Ids read from an image may be anything, so an id outside the array answers `none` instead of
    // indexing past it.
    if (!byId_.empty())
      return id >= 0 && static_cast<uint64_t>(id) < byId_.size() ? byId_[static_cast<size_t>(id)]
                                                                 : none_;
    auto it = hashed_.find(id);
    return it == hashed_.end() ? none_ : it->second;
  }
  // `id` must lie in 0 .. currentIndex.
  void set(int64_t id, T value) {
    // The array branch does no bounds check. checkPacked confirms each id is in 1 .. currentIndex
    // before setting it, and readPacked runs only on an image that passed that check.
    if (!byId_.empty())
      byId_[static_cast<size_t>(id)] = value;
    else
      hashed_[id] = value;
  }

 private:
  // Stands for both "not set" and "out of range", so it must be a value no real entry takes.
  T none_;
  std::vector<T> byId_;
  std::unordered_map<int64_t, T, IdHash> hashed_;
};

// The root, at level 0, carries no key. Levels past levelLimit use the limit's key size. Each
// element takes 2 bytes, so with keyW 5 and keyH 4 a key is 2 * 5 * 4 = 40 bytes.
int64_t keyBytesOfLevel(const Geometry& g, int level) {
  if (level == 0) return 0;
  const int gl = std::min(level, g.levelLimit);
  return 2 * static_cast<int64_t>(g.keyW(gl)) * g.keyH(gl);
}

}  // namespace

// Must match what writePacked lays out: the header, then one parent entry and one fixed record per
// base, then all the bases' key bytes as counted in baseKeyBytes.
template <size_t D>
int64_t packedSize(const Memory<D>& m) {
  if (!m.created()) return 0;
  const TreeDesc& desc = m.active();
  return kHeaderBytes +
         static_cast<int64_t>(desc.basesTotal) * (kParentEntryBytes + fixedRecordBytes(D)) +
         desc.baseKeyBytes;
}

// The layout is the header, then a parent-id table with one entry per record in write order, then
// the records, each followed by its 32-bit key byte count and its key. The walk is pre-order, so
// every parent is written before its children, and both checkPacked and readPacked depend on that
// order.
template <size_t D>
void writePacked(Memory<D>& m, uint8_t* out) {
  using BaseT = typename Memory<D>::BaseT;
  if (!out || !m.created()) return;
  const TreeDesc& desc = m.active();
  const int64_t n = desc.basesTotal;
  const int64_t size = packedSize(m);

  Header h;
  h.keyWidth = m.geometry.keyWidth;
  h.keyHeight = m.geometry.keyHeight;
  h.keyType = Memory<D>::kKeyType;
  h.keyBytes = static_cast<uint32_t>(desc.baseKeyBytes);
  h.deepestLevel = desc.deepestLevel;
  h.levels = static_cast<int16_t>(m.geometry.levels);
  h.count = desc.basesTotal;
  h.currentIndex = desc.currentIndex;
  h.counter = desc.wrRdCounter;
  writeHeader(out, h);

  uint8_t* parents = out + kHeaderBytes;
  int64_t pos = kHeaderBytes + kParentEntryBytes * n;
  int64_t written = 0;
  m.progress.store(0, std::memory_order_relaxed);
  auto visit = [&](auto& self, NodeId bi, int64_t parentId) -> void {
    BaseT& b = m.base(bi);
    const int32_t elements = m.keyElements(b);
    const int64_t k = 2 * static_cast<int64_t>(elements);
    // The counters bound the image; never write past what they promised.
    if (written >= n || pos + fixedRecordBytes(D) + k > size) return;
    put64(parents + kParentEntryBytes * written, static_cast<uint64_t>(parentId));
    uint8_t* r = out + pos;
    putRecord<D>(r, b.record);
    put32(r + baseRecordBytes(D), static_cast<uint32_t>(k));
    if (const int16_t* key = m.keyOf(b))
      putKey(r + fixedRecordBytes(D), key, elements);
    else
      std::memset(r + fixedRecordBytes(D), 0, static_cast<size_t>(k));
    pos += fixedRecordBytes(D) + k;
    // Computed before `written` is incremented, so it runs from 0 to 100. For n = 200, the last
    // record gives 101 * 199 / 200 = 100.
    m.progress.store(static_cast<int32_t>(101 * written / n), std::memory_order_relaxed);
    ++written;
    ListHead* children = m.childrenOf(b);
    if (!children) return;
    m.lists().dropKnownHole(*children);
    for (uint32_t i = 0; i < children->size; ++i) {
      const NodeId c = m.lists().at(*children, static_cast<int>(i));
      // Holes in the child list read as kNoNode and are skipped, so they take no record.
      if (c != kNoNode) self(self, c, b.record.id);
    }
  };
  // Parent id 0 marks the root. Ids start at 1, so no real base has id 0.
  visit(visit, m.activeRootId(), 0);
}

// Checks everything readPacked later relies on without touching m. For a memory not yet created,
// it builds the geometry that create would build from the header, so levels and key sizes are
// judged against that geometry.
template <size_t D>
bool checkPacked(const Memory<D>& m, const uint8_t* data, int64_t length, bool reportErrors) {
  auto refuse = [&](const ErrorSite& site) {
    if (reportErrors) report(site);
    return false;
  };
  if (!data) return refuse(err::ReadPackedNull);
  const bool bounded = length >= 0;
  auto fits = [&](int64_t end) { return !bounded || end <= length; };
  if (!fits(kHeaderBytes)) return refuse(damaged::ShortHeader);

  const Header h = readHeader(data);
  if (h.keyType != Memory<D>::kKeyType) return refuse(err::ReadPackedType);
  Geometry own;
  const Geometry* g = &m.geometry;
  if (m.created()) {
    if (h.keyWidth != m.geometry.keyWidth || h.keyHeight != m.geometry.keyHeight)
      return refuse(err::ReadPackedKeySize);
  } else {
    if (h.keyWidth < 40 || h.keyHeight < 40 || h.keyWidth > kMaxKeyImageSide ||
        h.keyHeight > kMaxKeyImageSide)
      return refuse(damaged::BadKeyImageSize);
    own.build(h.keyWidth, h.keyHeight, creationLevels(h), false);
    if (own.levels != h.levels) return refuse(damaged::BadLevels);
    if (own.finestKeyElements() > ZEB_MAX_KEY_ELEMENTS) return refuse(damaged::BadKeyImageSize);
    g = &own;
  }

  const int64_t n = h.count;
  if (n < 0) return refuse(damaged::BadCount);
  if (n == 0) return refuse(damaged::NoRoot);
  const int64_t smallest = kParentEntryBytes + fixedRecordBytes(D);
  // Each record takes at least `smallest` bytes, so a count above this bound cannot fit within
  // `length`.
  if (bounded && n > (length - kHeaderBytes) / smallest) return refuse(damaged::BadCount);

  const uint8_t* parents = data + kHeaderBytes;
  int64_t pos = kHeaderBytes + kParentEntryBytes * n;
  constexpr int16_t kUnseen = -1;
  // kUnseen marks an id not read yet. This catches duplicate ids, and it also catches a parent
  // that comes after its child.
  IdTable<int16_t> levelOf(h.currentIndex, n, kUnseen);
  for (int64_t i = 0; i < n; ++i) {
    if (!fits(pos + fixedRecordBytes(D))) return refuse(damaged::PastEnd);
    const uint8_t* r = data + pos;
    const int64_t parentId = static_cast<int64_t>(get64(parents + kParentEntryBytes * i));
    const int64_t id = static_cast<int64_t>(get64(r));
    const int64_t k = get32(r + baseRecordBytes(D));
    int level = 0;
    // Only the first record may have parent id 0. A later record with parent 0 finds kUnseen and
    // is refused as an unknown parent, so an image has exactly one root.
    if (i == 0) {
      if (parentId != 0) return refuse(damaged::NoRoot);
    } else {
      const int16_t parentLevel = parentId == 0 ? kUnseen : levelOf.find(parentId);
      if (parentLevel == kUnseen) return refuse(damaged::UnknownParent);
      level = parentLevel + 1;
      if (level > g->levels) return refuse(damaged::TooDeep);
    }
    if (id <= 0 || id > h.currentIndex || levelOf.find(id) != kUnseen)
      return refuse(damaged::BadId);
    // The key size must equal its level's exactly. The root must have k = 0.
    if (k != keyBytesOfLevel(*g, level)) return refuse(damaged::BadKeySize);
    if (!fits(pos + fixedRecordBytes(D) + k)) return refuse(damaged::PastEnd);
    levelOf.set(id, static_cast<int16_t>(level));
    pos += fixedRecordBytes(D) + k;
  }
  return true;
}

template <size_t D>
bool readPacked(Memory<D>& m, const uint8_t* data, int64_t length) {
  // Everything is checked before the first change, so a refused image leaves
  // the memory exactly as it was.
  if (!checkPacked(m, data, length, true)) return false;
  const Header h = readHeader(data);
  // Runs only after the check has passed. The old tree is dropped here, and the new one is built
  // in its place.
  if (m.created()) {
    // The followed objects go with the tree they were recognised in.
    releaseTracking(m);
    m.clearActiveTree();
    m.active().deepestLevel = 0;
  } else {
    m.create(h.keyWidth, h.keyHeight, creationLevels(h), 1, true);
  }
  TreeDesc& desc = m.active();
  desc.currentIndex = h.currentIndex;
  desc.wrRdCounter = h.counter;

  const int64_t n = h.count;
  const uint8_t* parents = data + kHeaderBytes;
  const uint8_t* r = parents + kParentEntryBytes * n;
  std::vector<int16_t> key;
  m.progress.store(0, std::memory_order_relaxed);
  try {
    // The base of every id read so far: parents come before their children.
    IdTable<NodeId> baseOf(h.currentIndex, n, kNoNode);
    for (int64_t i = 0; i < n; ++i) {
      const BaseRecord<D> rec = readRecord<D>(r);
      const uint32_t k = get32(r + baseRecordBytes(D));
      const int64_t parentId = static_cast<int64_t>(get64(parents + kParentEntryBytes * i));
      // After the check, only record 0 has parent id 0. Its record overwrites the existing root
      // base in place instead of creating a new base.
      if (parentId == 0) {
        m.base(m.activeRootId()).record = rec;
        baseOf.set(rec.id, m.activeRootId());
      } else {
        const NodeId parent = baseOf.find(parentId);
        // The stored count is in bytes, at 2 bytes per element.
        key.resize(k / 2);
        getKey(key.data(), r + fixedRecordBytes(D), static_cast<int32_t>(k / 2));
        const NodeId b = m.createBase(parent, Rect{}, key.data(), &rec);
        // A failed createBase is treated as running out of memory. The handler below then empties
        // the active tree and rethrows, so the caller gets the exception with an empty tree, not
        // the old one.
        if (b == kNoNode) throw std::bad_alloc();
        baseOf.set(rec.id, b);
      }
      m.progress.store(static_cast<int32_t>(101 * i / n), std::memory_order_relaxed);
      r += fixedRecordBytes(D) + k;
    }
    // Runs once, after every insertion, not after each one.
    m.lists().shrinkToFit();
  } catch (...) {
    // Never leave a half-built tree behind.
    m.clearActiveTree();
    throw;
  }
  return true;
}

// Instantiates the four functions for each key type that ZEB_KEY_TYPES lists. Only the size D is
// used here.
#define ZEB_INSTANTIATE(D, S, T)                                                 \
  template int64_t packedSize<D>(const Memory<D>&);                              \
  template void writePacked<D>(Memory<D>&, uint8_t*);                            \
  template bool checkPacked<D>(const Memory<D>&, const uint8_t*, int64_t, bool); \
  template bool readPacked<D>(Memory<D>&, const uint8_t*, int64_t);
ZEB_KEY_TYPES(ZEB_INSTANTIATE)
#undef ZEB_INSTANTIATE

}  // namespace zeb
