// The cluster image: written from the hierarchy that reading a packed image
// into a memory of its own builds; read back by checking it whole, then
// making the bases from the records and the clusters from the image.
#include "persist/ClusterImage.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "frame/KeyDistance.h"
#include "objects/Tracking.h"
#include "persist/Packed.h"
#include "persist/PackedFormat.h"

namespace zeb {

using namespace packed;
namespace ci = clusterimage;

namespace {

// Appends fields in call order: each call grows the vector by the field's size and writes into the
// new tail with the put helpers.
class Writer {
 public:
  void u16(uint16_t v) { grow(2), put16(end(2), v); }
  void u32(uint32_t v) { grow(4), put32(end(4), v); }
  void u64(uint64_t v) { grow(8), put64(end(8), v); }
  void key(const int16_t* k, int n) {
    grow(2 * static_cast<size_t>(n));
    putKey(end(2 * static_cast<size_t>(n)), k, n);
  }
  std::vector<uint8_t> bytes;

 private:
  void grow(size_t n) { bytes.resize(bytes.size() + n); }
  // The last n bytes; used at once, since the next resize may move the buffer.
  uint8_t* end(size_t n) { return bytes.data() + bytes.size() - n; }
};

// The records of a checked packed image: where each starts, its level, its
// parent and its children, by record index.
struct Records {
  std::vector<int64_t> offset;  // of the record in the image
  std::vector<int32_t> parent;  // record index; -1 for the root
  std::vector<int16_t> level;
  // Record i's children are children[firstChild[i]] up to, not including, children[firstChild[i +
  // 1]].
  std::vector<uint32_t> firstChild;  // into `children`, n + 1 entries
  std::vector<uint32_t> children;    // record indices, in image order

  // The image must have passed checkPacked.
  template <size_t D>
  void read(const uint8_t* image) {
    const Header h = readHeader(image);
    const int64_t n = h.count;
    // A table of parent ids, kParentEntryBytes per record, follows the header; the records follow
    // the table.
    const uint8_t* parents = image + kHeaderBytes;
    offset.resize(static_cast<size_t>(n));
    parent.resize(static_cast<size_t>(n));
    level.resize(static_cast<size_t>(n));
    // A writer walks the tree in pre-order: a record's parent is on the path
    // to the record before it. Any other order (parents still come first)
    // is looked up by id.
    std::vector<int32_t> path;
    std::unordered_map<int64_t, int32_t> indexOf;
    bool preOrder = true;
    int64_t pos = kHeaderBytes + kParentEntryBytes * n;
    for (int64_t i = 0; i < n; ++i) {
      offset[static_cast<size_t>(i)] = pos;
      // A record begins with its own 64-bit id.
      const int64_t id = static_cast<int64_t>(get64(image + pos));
      const int64_t parentId = static_cast<int64_t>(get64(parents + kParentEntryBytes * i));
      int32_t p = -1;
      if (i > 0) {
        // Ids A, B under A, C under B, then D under A: at D the path is A, B, C; C and B are
        // popped and A is the parent.
        while (preOrder && !path.empty() &&
               static_cast<int64_t>(get64(image + offset[static_cast<size_t>(path.back())])) !=
                   parentId)
          path.pop_back();
        // An emptied path ends pre-order; every id read so far goes into the map, and each later
        // record is added as it is read.
        if (preOrder && path.empty()) {
          preOrder = false;
          for (int64_t j = 0; j < i; ++j)
            indexOf.emplace(static_cast<int64_t>(get64(image + offset[static_cast<size_t>(j)])),
                            static_cast<int32_t>(j));
        }
        // at throws std::out_of_range for a parent id not among the earlier records.
        p = preOrder ? path.back() : indexOf.at(parentId);
      }
      parent[static_cast<size_t>(i)] = p;
      level[static_cast<size_t>(i)] =
          static_cast<int16_t>(p < 0 ? 0 : level[static_cast<size_t>(p)] + 1);
      if (preOrder)
        path.push_back(static_cast<int32_t>(i));
      else
        indexOf.emplace(id, static_cast<int32_t>(i));
      // Advances by the fixed part plus the variable length stored at baseRecordBytes(D) in the
      // record.
      pos += fixedRecordBytes(D) + get32(image + pos + baseRecordBytes(D));
    }
    // A counting sort by parent: counts land one entry up and prefix sums make them starts.
    // Parents 0, 0, 1 for records 1 to 3 give counts 0, 2, 1, 0, 0, starts 0, 2, 3, 3, 3 and
    // children 1, 2, 3.
    firstChild.assign(static_cast<size_t>(n) + 1, 0);
    for (int64_t i = 1; i < n; ++i)
      ++firstChild[static_cast<size_t>(parent[static_cast<size_t>(i)]) + 1];
    for (size_t i = 1; i < firstChild.size(); ++i) firstChild[i] += firstChild[i - 1];
    children.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    // Each parent's fill position; filling by ascending i keeps children in image order.
    std::vector<uint32_t> next(firstChild.begin(), firstChild.end() - 1);
    for (int64_t i = 1; i < n; ++i)
      children[next[static_cast<size_t>(parent[static_cast<size_t>(i)])]++] =
          static_cast<uint32_t>(i);
  }
  uint32_t childCount(size_t i) const { return firstChild[i + 1] - firstChild[i]; }
};

// Levels a memory has after reading the image (created: its own; else
// those creation derives from the header).
template <size_t D>
int levelsAfterRead(const Memory<D>& m, const Header& h) {
  // A created memory keeps its own levels; else a geometry is built from the header as creation
  // would.
  if (m.created()) return m.geometry.levels;
  Geometry g;
  g.build(h.keyWidth, h.keyHeight, creationLevels(h), false);
  return g.levels;
}

// Walks a cluster image, building the hierarchy it holds into a memory whose
// bases were made from the records, and checking it as it goes.
template <size_t D>
class Parser {
 public:
  Parser(Memory<D>* m, const Records& records, const uint8_t* data, int64_t length, int levels,
         const Geometry& g, const std::vector<NodeId>* bases)
      : m_(m), r_(records), p_(data), end_(data + length), levels_(levels), g_(g), bases_(bases) {}

  // The body after the header; false when it is not sound.
  bool run(uint32_t clusterCount, uint32_t keyCount) {
    p_ += ci::kHeaderBytes;
    seen_.assign(r_.level.size(), 0);
    // Records above the last level, the root among them, in record order as makeClusterImage wrote
    // them: 12 bytes of serial count and use total each, then the root cluster's member list.
    for (size_t i = 0; i < r_.level.size(); ++i) {
      if (r_.level[i] >= levels_) continue;
      if (!has(12)) return false;
      const uint32_t serials = take32();
      const int64_t useTotal = static_cast<int64_t>(take64());
      if (serials < 1) return false;
      owner_ = i;
      serials_ = serials;
      NodeId root = kNoNode;
      auto& b = m_->base((*bases_)[i]);
      m_->innerOf(b).serials = serials;
      b.useTotal = useTotal;
      root = m_->innerOf(b).rootCluster;
      filed_ = 0;
      if (!list(1, root)) return false;
      // seen_ stops a child being filed twice; this count stops one being left out.
      if (filed_ != r_.childCount(i)) return false;
    }
    // Sound only when the bytes are used up exactly and both counts match the header's.
    return p_ == end_ && clusters_ == clusterCount && ownKeys_ == keyCount;
  }

 private:
  bool has(int64_t bytes) const { return end_ - p_ >= bytes; }
  uint32_t take32() {
    const uint32_t v = get32(p_);
    p_ += 4;
    return v;
  }
  uint64_t take64() {
    const uint64_t v = get64(p_);
    p_ += 8;
    return v;
  }
  int clusterLevels() const { return Memory<D>::clusterLevelsOf(r_.level[owner_]); }
  // Cluster keys sit at the level of the owner's children, capped at levelLimit.
  int keyLevel() const { return std::min<int>(r_.level[owner_] + 1, g_.levelLimit); }

  // The member list of a cluster of `level` (cluster node `c` when building).
  bool list(int level, NodeId c) {
    if (!has(8)) return false;
    const uint32_t size = take32();
    const int32_t knownHole = static_cast<int32_t>(take32());
    // Each entry takes at least 4 bytes, so a larger size cannot fit and is refused before it
    // drives the reservation.
    if (size > static_cast<uint64_t>(end_ - p_) / 4) return false;
    if (knownHole < -1 || knownHole >= static_cast<int64_t>(size)) return false;
    // At the deepest cluster level entries are the owner's child indices; above it each is kLive
    // followed by a nested cluster.
    const bool deepest = level >= clusterLevels();
    int32_t holes = 0;
    m_->lists().reserve(m_->cluster(c).members, size);
    for (uint32_t e = 0; e < size; ++e) {
      if (!has(4)) return false;
      const uint32_t entry = take32();
      NodeId member = kNoNode;
      // A hole stays in the list as kNoNode and is counted.
      if (entry == ci::kHole) {
        ++holes;
      } else if (!deepest) {
        if (entry != ci::kLive || !cluster(level + 1, c, &member)) return false;
      } else {
        // The child's place among the owner's children, as makeClusterImage wrote it.
        if (entry >= r_.childCount(owner_)) return false;
        const uint32_t child = r_.children[r_.firstChild[owner_] + entry];
        if (seen_[child]) return false;
        seen_[child] = 1;
        ++filed_;
        member = (*bases_)[child];
        m_->base(member).home = c;
      }
      m_->lists().append(m_->cluster(c).members, member);
    }
    ListHead& members = m_->cluster(c).members;
    members.knownHole = knownHole;
    members.holeCount = holes;
    return true;
  }

  bool cluster(int level, NodeId parent, NodeId* made) {
    // Serial, threshold, 64-bit use total and key reference: 20 bytes.
    if (!has(20)) return false;
    const uint32_t serial = take32();
    const int32_t threshold = static_cast<int32_t>(take32());
    const int64_t useTotal = static_cast<int64_t>(take64());
    const uint32_t ref = take32();
    if (serial < 2 || serial > serials_) return false;
    const int kl = keyLevel();
    const int n = g_.keyW(kl) * g_.keyH(kl);
    // Clusters are counted in the writer's depth-first order, so kClusterKey can name earlier
    // ones.
    const uint32_t ordinal = clusters_++;
    uint32_t slot = 0;
    // The kind is in the bits of kKindMask, the index in the rest.
    const uint32_t index = ref & ~ci::kKindMask;
    switch (ref & ci::kKindMask) {
      case ci::kOwnKey:
        // An own key carries its n elements inline, with index 0.
        if (index != 0 || !has(2 * static_cast<int64_t>(n))) return false;
        ++ownKeys_;
        slot = m_->keyPool(kl).add();
        getKey(m_->keyPool(kl).at(slot), p_, n);
        p_ += 2 * static_cast<int64_t>(n);
        break;
      case ci::kBaseKey:
        // A base key names a non-root record whose capped level matches this key level.
        if (index == 0 || index >= r_.level.size() ||
            std::min<int>(r_.level[index], g_.levelLimit) != kl)
          return false;
        slot = shared(kl, m_->base((*bases_)[index]).key);
        break;
      case ci::kClusterKey:
        // A cluster key names an earlier cluster of the same key level.
        if (index >= ordinal || keyLevels_[index] != kl) return false;
        slot = shared(kl, slots_[index]);
        break;
      default:
        return false;
    }
    // Kept for every cluster, whatever its kind, so later references can be checked by ordinal.
    keyLevels_.push_back(static_cast<uint8_t>(kl));
    NodeId c = kNoNode;
    slots_.push_back(slot);
    TreeSlot<D>& t = m_->activeSlot();
    c = t.clusters.add();
    ClusterNode& q = t.clusters[c];
    q.level = static_cast<int16_t>(level);
    q.keyLevel = static_cast<uint8_t>(kl);
    q.key = slot;
    q.threshold = threshold;
    q.useTotal = useTotal;
    q.serial = serial;
    q.parent = parent;
    TreeDesc& desc = m_->active();
    desc.clustersTotal += 1;
    desc.clusterKeyBytes += 2 * n;
    *made = c;
    // The member list follows at once; nested clusters recurse through list with level + 1.
    return list(level, c);
  }

  uint32_t shared(int keyLevel, uint32_t slot) {
    KeyPool& pool = m_->keyPool(keyLevel);
    // When the pool accepts sharing the slot is reused; otherwise the key's np elements are copied
    // to a new slot.
    if (pool.share(slot)) return slot;
    const uint32_t copy = pool.add();
    std::memcpy(pool.at(copy), pool.at(slot), sizeof(int16_t) * static_cast<size_t>(pool.np()));
    return copy;
  }

  Memory<D>* m_;
  const Records& r_;
  const uint8_t* p_;
  const uint8_t* end_;
  const int levels_;
  const Geometry& g_;
  const std::vector<NodeId>* bases_;
  // Record index of the inner base whose clusters are being read.
  size_t owner_ = 0;
  uint32_t serials_ = 0;
  // Child bases filed under owner_ so far.
  uint32_t filed_ = 0;
  uint32_t clusters_ = 0, ownKeys_ = 0;
  std::vector<uint8_t> seen_;
  std::vector<uint8_t> keyLevels_;  // by ordinal
  std::vector<uint32_t> slots_;     // by ordinal, when building
};

template <size_t D>
void writeHeader(Writer& w, const uint8_t* packed, int64_t length, int64_t n, int levels) {
  // As readPackedClustered reads it: magic, version at 8, D at 12, packed image hash at 16, its
  // length at 24, record count at 32, levels at 36, two zero bytes, then the counts at 40 and 44.
  for (char c : ci::kMagic) w.bytes.push_back(static_cast<uint8_t>(c));
  w.u32(ci::kVersion);
  w.u32(static_cast<uint32_t>(D));
  w.u64(XXH3_64bits(packed, static_cast<size_t>(length)));
  w.u64(static_cast<uint64_t>(length));
  w.u32(static_cast<uint32_t>(n));
  w.u16(static_cast<uint16_t>(levels));
  w.u16(0);
  w.u32(0);  // cluster count, filled in at the end
  w.u32(0);  // own key count, filled in at the end
}

// Makes the bases of a checked image from its records, without filing them
// into clusters; returns them by record index.
template <size_t D>
std::vector<NodeId> makeBases(Memory<D>& m, const uint8_t* image, const Records& r) {
  const Header h = readHeader(image);
  const int64_t n = h.count;
  const int levels = m.geometry.levels;
  TreeSlot<D>& t = m.activeSlot();
  TreeDesc& desc = m.active();
  const bool clusters = desc.clustersEnabled;
  size_t inner = 0;
  // Counts per key level, so each pool is reserved once at its final size.
  std::vector<size_t> perKeyLevel(t.keys.size() + 1, 0);
  for (int64_t i = 1; i < n; ++i) {
    const int level = r.level[static_cast<size_t>(i)];
    if (level < levels) ++inner;
    ++perKeyLevel[static_cast<size_t>(m.keyLevelOf(level))];
  }
  t.bases.reserve(static_cast<size_t>(n));
  t.inners.reserve(inner);
  for (size_t g = 1; g < t.keys.size(); ++g) t.keys[g].reserve(perKeyLevel[g]);
  t.lists.reserveEntries(static_cast<size_t>(n));

  std::vector<NodeId> bases(static_cast<size_t>(n), kNoNode);
  bases[0] = t.root;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* rec = image + r.offset[static_cast<size_t>(i)];
    if (i == 0) {
      // Record 0 goes into the existing root, which gets no key here.
      m.base(t.root).record = readRecord<D>(rec);
    } else {
      const int level = r.level[static_cast<size_t>(i)];
      const int kl = m.keyLevelOf(level);
      KeyPool& pool = t.keys[static_cast<size_t>(kl)];
      const NodeId b = t.bases.add();
      BaseNode<D>& base = t.bases[b];
      base.record = readRecord<D>(rec);
      base.level = static_cast<int16_t>(level);
      base.key = pool.add();
      getKey(pool.at(base.key), rec + fixedRecordBytes(D), pool.n());
      // Bases above the last level become inner; with clusters enabled a leaf's use total starts
      // at its use count.
      if (level < levels) {
        m.makeInner(b, base.record.id);
      } else if (clusters) {
        base.useTotal = base.record.useCount;
      }
      // Parents come before children, so the parent's node already exists.
      const NodeId parent = bases[static_cast<size_t>(r.parent[static_cast<size_t>(i)])];
      ListHead& siblings = m.innerOf(t.bases[parent]).children;
      // Reserved once, at the exact child count, when the first child arrives.
      if (siblings.capacity == 0)
        t.lists.reserve(siblings,
                        r.childCount(static_cast<size_t>(r.parent[static_cast<size_t>(i)])));
      t.lists.append(siblings, b);
      bases[static_cast<size_t>(i)] = b;
      desc.basesTotal += 1;
      desc.baseKeyBytes += 2 * pool.n();
      if (clusters) desc.clustersTotal += 1;
      desc.deepestLevel = static_cast<int16_t>(std::max<int>(desc.deepestLevel, level));
    }
    // Progress scales i by 101 / n: with n = 10 record 9 reports 90.
    m.progress.store(static_cast<int32_t>(101 * i / n), std::memory_order_relaxed);
  }
  return bases;
}

}  // namespace

template <size_t D>
std::vector<uint8_t> makeClusterImage(const uint8_t* packed, int64_t length) {
  Memory<D> shadow;
  // A packed image that does not read gives an empty cluster image.
  if (!readPacked(shadow, packed, length)) return {};
  const Header h = readHeader(packed);
  const int64_t n = h.count;
  const int levels = shadow.geometry.levels;
  TreeSlot<D>& t = shadow.activeSlot();

  // Bases in record order (the shadow's child lists hold no holes), each
  // one's place among its siblings, and which base's key a slot is.
  std::vector<NodeId> order;
  order.reserve(static_cast<size_t>(n));
  // A base's index among its siblings, which a deepest member list holds.
  std::vector<uint32_t> place(t.bases.extent(), 0);
  std::vector<std::vector<uint32_t>> keyOwner(t.keys.size());
  // Maps a key slot to the record index of the first base using it; with child lists in record
  // order, the pre-order position is that index.
  for (size_t g = 0; g < t.keys.size(); ++g) keyOwner[g].assign(t.keys[g].extent(), kNoNode);
  auto visit = [&](auto& self, NodeId b) -> void {
    const BaseNode<D>& base = t.bases[b];
    if (base.key != kNoNode) {
      uint32_t& owner = keyOwner[static_cast<size_t>(shadow.keyLevelOf(base.level))][base.key];
      if (owner == kNoNode) owner = static_cast<uint32_t>(order.size());
    }
    order.push_back(b);
    if (base.inner == kNoNode) return;
    const ListHead& children = t.inners[base.inner].children;
    for (uint32_t i = 0; i < children.size; ++i) {
      const NodeId c = t.lists.at(children, static_cast<int>(i));
      place[c] = i;
      self(self, c);
    }
  };
  visit(visit, t.root);

  Writer w;
  writeHeader<D>(w, packed, length, n, levels);
  std::vector<std::vector<uint32_t>> keyCluster(t.keys.size());
  for (size_t g = 0; g < t.keys.size(); ++g) keyCluster[g].assign(t.keys[g].extent(), kNoNode);
  uint32_t ordinal = 0, ownKeys = 0;
  // Mirrors Parser::list and Parser::cluster: size and known hole, then sibling indices or nested
  // clusters with their fields and key reference.
  auto members = [&](auto& self, NodeId c, int clusterLevels) -> void {
    const ClusterNode& q = t.clusters[c];
    w.u32(q.members.size);
    w.u32(static_cast<uint32_t>(q.members.knownHole));
    for (uint32_t e = 0; e < q.members.size; ++e) {
      const NodeId m = t.lists.at(q.members, static_cast<int>(e));
      if (m == kNoNode) {
        w.u32(ci::kHole);
      } else if (q.level >= clusterLevels) {
        w.u32(place[m]);
      } else {
        const ClusterNode& sub = t.clusters[m];
        w.u32(ci::kLive);
        w.u32(sub.serial);
        w.u32(static_cast<uint32_t>(sub.threshold));
        w.u64(static_cast<uint64_t>(sub.useTotal));
        const uint32_t base = keyOwner[sub.keyLevel][sub.key];
        uint32_t& earlier = keyCluster[sub.keyLevel][sub.key];
        // A base's key is referred to by record index; else an earlier cluster's by its ordinal;
        // else it is written inline and remembered under this ordinal.
        if (base != kNoNode) {
          w.u32(ci::kBaseKey | base);
        } else if (earlier != kNoNode) {
          w.u32(ci::kClusterKey | earlier);
        } else {
          w.u32(ci::kOwnKey);
          w.key(shadow.keyOf(sub), shadow.keyElements(sub));
          earlier = ordinal;
          ++ownKeys;
        }
        ++ordinal;
        self(self, m, clusterLevels);
      }
    }
  };
  // Only inner bases, in record order, as Parser::run walks them.
  for (NodeId b : order) {
    const BaseNode<D>& base = t.bases[b];
    if (base.inner == kNoNode) continue;
    const InnerNode& inner = t.inners[base.inner];
    w.u32(inner.serials);
    w.u64(static_cast<uint64_t>(base.useTotal));
    members(members, inner.rootCluster, Memory<D>::clusterLevelsOf(base.level));
  }
  // Fills the two counts the header left as zero.
  put32(w.bytes.data() + 40, ordinal);
  put32(w.bytes.data() + 44, ownKeys);
  return std::move(w.bytes);
}

template <size_t D>
bool readPackedClustered(Memory<D>& m, const uint8_t* packed, int64_t length,
                         const uint8_t* clusters, int64_t clustersLength, bool* restored) {
  // Cleared first, so every failing path leaves it false.
  if (restored) *restored = false;
  // The packed image itself must be sound; a bad cluster image only brings the plain read.
  if (!checkPacked(m, packed, length, true)) return false;
  const Header h = readHeader(packed);
  const int levels = levelsAfterRead(m, h);
  // Whether the cluster image is this image's, for a memory of these levels.
  bool usable = clusters && clustersLength >= ci::kHeaderBytes && length >= 0 &&
                std::equal(ci::kMagic, ci::kMagic + 8, clusters) &&
                get32(clusters + 8) == ci::kVersion && get32(clusters + 12) == D &&
                get64(clusters + 24) == static_cast<uint64_t>(length) &&
                get32(clusters + 32) == static_cast<uint32_t>(h.count) &&
                static_cast<int16_t>(get16(clusters + 36)) == levels &&
                (!m.created() || m.active().clustersEnabled) &&
                get64(clusters + 16) == XXH3_64bits(packed, static_cast<size_t>(length));
  if (!usable) return readPacked(m, packed, length);
  Records records;
  records.read<D>(packed);

  if (m.created()) {
    // Followed objects are released, with their lost notifications, before their tree is cleared.
    releaseTracking(m);
    m.clearActiveTree();
    m.active().deepestLevel = 0;
  } else {
    // Created from the header, with the levels levelsAfterRead derived.
    m.create(h.keyWidth, h.keyHeight, creationLevels(h), 1, true);
  }
  TreeDesc& desc = m.active();
  desc.currentIndex = h.currentIndex;
  desc.wrRdCounter = h.counter;
  m.progress.store(0, std::memory_order_relaxed);
  // The cluster image is checked as it is built, not in a pass before: the
  // tree is replaced either way, and an image found unsound part of the way
  // through is dropped with what it built, and the bases filed as ever.
  bool built = false;
  try {
    const std::vector<NodeId> bases = makeBases(m, packed, records);
    const uint32_t clusterCount = get32(clusters + 40);
    // Every cluster takes at least 20 bytes of the image.
    if (clusterCount <= static_cast<uint64_t>(clustersLength) / 20)
      m.activeSlot().clusters.reserve(m.activeSlot().inners.live() + clusterCount);
    Parser<D> build(&m, records, clusters, clustersLength, levels, m.geometry, &bases);
    built = build.run(clusterCount, get32(clusters + 44));
    if (built) m.lists().shrinkToFit();
  } catch (...) {
    m.clearActiveTree();
    throw;
  }
  // What was built is dropped and the plain read rebuilds the tree.
  if (!built) {
    m.clearActiveTree();
    return readPacked(m, packed, length);
  }
  // Set only when the tree came from the cluster image.
  if (restored) *restored = true;
  return true;
}

#define ZEB_INSTANTIATE(D, S, T)                                                            \
  template std::vector<uint8_t> makeClusterImage<D>(const uint8_t*, int64_t);               \
  template bool readPackedClustered<D>(Memory<D>&, const uint8_t*, int64_t, const uint8_t*, \
                                       int64_t, bool*);
ZEB_KEY_TYPES(ZEB_INSTANTIATE)
#undef ZEB_INSTANTIATE

}  // namespace zeb
