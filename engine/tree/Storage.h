// Contiguous storage of a tree: fixed-size nodes and keys in chunks that
// never move, and the entries of all member lists in one array. Everything
// refers to everything else by 32-bit index.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace zeb {

using NodeId = uint32_t;
inline constexpr NodeId kNoNode = 0xFFFFFFFFu;

// The bookkeeping of a pool of fixed-size slots: chunks of up to 2^kShift
// slots that never move, each an array of Unit; the slots never handed out
// past the last one; and the freed slots, most recent first, each holding
// the index of the next in its first bytes. A slot is `stride` units from
// the one before it; a chunk holds `units` units a slot (its slots and
// whatever a pool keeps after them).
template <class Unit, int Shift>
class SlotChunks {
 public:
  static constexpr int kShift = Shift;
  static constexpr uint32_t kChunk = 1u << kShift;

  void clear() {
    chunks_.clear();
    capacities_.clear();
    top_ = 0;
    free_ = kNoNode;
    live_ = 0;
  }
  size_t live() const { return live_; }
  // One past the largest index ever handed out.
  NodeId extent() const { return top_; }

 protected:
  Unit* chunk(size_t c) const { return chunks_[c].get(); }
  uint32_t chunkCapacity(size_t c) const { return capacities_[c]; }
  // Slots in all chunks.
  size_t slotCapacity() const {
    size_t slots = 0;
    for (uint32_t c : capacities_) slots += c;
    return slots;
  }

  // A freed slot, else the next one never handed out (in a new chunk when the
  // last is full).
  NodeId take(size_t stride, size_t units) {
    NodeId i;
    if (free_ != kNoNode) {
      i = free_;
      std::memcpy(&free_, static_cast<const void*>(slot(i, stride)), sizeof free_);
    } else {
      if ((top_ & (kChunk - 1)) >= capacity(top_ >> kShift)) top_ = (top_ | (kChunk - 1)) + 1;
      if ((top_ >> kShift) >= chunks_.size()) grow(nextChunk(), units);
      i = top_++;
    }
    ++live_;
    return i;
  }
  void putBack(NodeId i, size_t stride) {
    std::memcpy(static_cast<void*>(slot(i, stride)), &free_, sizeof free_);
    free_ = i;
    --live_;
  }
  // Room for n slots in all, in chunks of exactly what is asked while the
  // pool is empty (a loaded tree wastes no chunk tail).
  void reserveSlots(size_t n, size_t units) {
    if (top_ != 0 || free_ != kNoNode) return;
    while (n > 0) {
      const uint32_t c = static_cast<uint32_t>(std::min<size_t>(n, kChunk));
      grow(c, units);
      n -= c;
    }
  }

 private:
  Unit* slot(NodeId i, size_t stride) const {
    return chunks_[i >> kShift].get() + static_cast<size_t>(i & (kChunk - 1)) * stride;
  }
  uint32_t capacity(size_t chunk) const {
    return chunk < capacities_.size() ? capacities_[chunk] : kChunk;
  }
  // A growing pool starts small and doubles to whole chunks, so a tree of a
  // few nodes (and a memory of thousands of such trees) stays small.
  uint32_t nextChunk() const {
    return capacities_.empty()
               ? std::min<uint32_t>(kChunk, 16)
               : std::min<uint32_t>(kChunk, std::max<uint32_t>(16, capacities_.back() * 2));
  }
  void grow(uint32_t count, size_t units) {
    if (chunks_.size() >= (size_t{1} << (32 - kShift)) - 1) throw std::bad_alloc();
    chunks_.emplace_back(new Unit[count * units]);
    capacities_.push_back(count);
  }

  std::vector<std::unique_ptr<Unit[]>> chunks_;
  std::vector<uint32_t> capacities_;
  NodeId top_ = 0;  // first index never handed out
  NodeId free_ = kNoNode;
  size_t live_ = 0;
};

// Elements of one type in chunks of 2^kShift: an element keeps its address
// for its whole life, so references to nodes stay valid while others are
// added. Removed slots are reused, most recent first.
template <class T, int kShift>
class Pool : public SlotChunks<T, kShift> {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) >= sizeof(NodeId));
  using Chunks = SlotChunks<T, kShift>;

 public:
  using Chunks::kChunk;

  T& operator[](NodeId i) { return this->chunk(i >> kShift)[i & (kChunk - 1)]; }
  const T& operator[](NodeId i) const { return this->chunk(i >> kShift)[i & (kChunk - 1)]; }

  // A new element, value-initialised.
  NodeId add() {
    const NodeId i = this->take(1, 1);
    (*this)[i] = T{};
    return i;
  }
  void remove(NodeId i) { this->putBack(i, 1); }
  // Room for n elements in all (see SlotChunks::reserveSlots).
  void reserve(size_t n) { this->reserveSlots(n, 1); }
  size_t capacityBytes() const { return sizeof(T) * this->slotCapacity(); }
};

// The keys of one key size, padded to whole groups of eight zero elements
// (the distance kernels read whole groups). A key may be shared: a cluster
// made for a base starts with the base's key, and each holder counts one
// reference. A chunk holds its keys (aligned as the allocator aligns), then
// one count each.
class KeyPool : public SlotChunks<uint8_t, 8> {
 public:
  static constexpr uint8_t kMaxRefs = 255;

  void init(int n, int np) {
    n_ = n;
    np_ = np;
  }
  bool ready() const { return np_ > 0; }
  int n() const { return n_; }
  int np() const { return np_; }

  int16_t* at(uint32_t slot) {
    return keys(slot >> kShift) + static_cast<size_t>(slot & (kChunk - 1)) * np_;
  }
  const int16_t* at(uint32_t slot) const { return const_cast<KeyPool*>(this)->at(slot); }
  // A zeroed key with one reference.
  uint32_t add() {
    const uint32_t slot = take(keyBytes(), keyBytes() + 1);
    std::memset(at(slot), 0, keyBytes());
    refs(slot) = 1;
    return slot;
  }
  // Another holder of the key; false when it has as many as it can count.
  bool share(uint32_t slot) {
    if (refs(slot) == kMaxRefs) return false;
    ++refs(slot);
    return true;
  }
  uint8_t holders(uint32_t slot) const { return const_cast<KeyPool*>(this)->refs(slot); }
  // One holder less; the key is freed with its last.
  void drop(uint32_t slot) {
    if (--refs(slot) > 0) return;
    putBack(slot, keyBytes());
  }
  // Room for count keys in all (see SlotChunks::reserveSlots).
  void reserve(size_t count) { reserveSlots(count, keyBytes() + 1); }
  size_t capacityBytes() const { return slotCapacity() * (keyBytes() + 1); }

 private:
  size_t keyBytes() const { return sizeof(int16_t) * static_cast<size_t>(np_); }
  int16_t* keys(size_t c) { return reinterpret_cast<int16_t*>(chunk(c)); }
  uint8_t& refs(uint32_t slot) {
    const size_t c = slot >> kShift;
    return chunk(c)[keyBytes() * chunkCapacity(c) + (slot & (kChunk - 1))];
  }

  int n_ = 0, np_ = 0;
};

// A list of members (children of a base, or members of a cluster) in list
// order, its entries in the tree's ListPool. A removed member leaves a hole
// (kNoNode) that the next insertion may reuse; holes are compacted lazily.
struct ListHead {
  uint32_t offset = 0, size = 0, capacity = 0;
  int32_t knownHole = -1;  // index of one hole, reused by the next insertion
  int32_t holeCount = 0;
};

// The entries of every list of a tree in one array. A list's block moves
// when it grows, and the array itself may move with any insertion: entry
// pointers are good until the next insert into any list.
class ListPool {
 public:
  uint32_t* data(const ListHead& l) { return entries_.data() + l.offset; }
  const uint32_t* data(const ListHead& l) const { return entries_.data() + l.offset; }
  uint32_t at(const ListHead& l, int i) const {
    return entries_[l.offset + static_cast<uint32_t>(i)];
  }
  void set(const ListHead& l, int i, uint32_t v) {
    entries_[l.offset + static_cast<uint32_t>(i)] = v;
  }

  // Into the known hole if there is one, else appended. Returns the index.
  int insert(ListHead& l, uint32_t member) {
    if (l.knownHole >= 0 && l.knownHole < static_cast<int>(l.size) &&
        at(l, l.knownHole) == kNoNode) {
      const int index = l.knownHole;
      set(l, index, member);
      l.knownHole = -1;
      l.holeCount = std::max(0, l.holeCount - 1);
      return index;
    }
    l.knownHole = -1;
    append(l, member);
    return static_cast<int>(l.size) - 1;
  }
  void append(ListHead& l, uint32_t member) {
    if (l.size == l.capacity) regrow(l, std::max<uint32_t>(2, std::bit_ceil(l.size + 1)));
    entries_[l.offset + l.size++] = member;
  }
  // Unlinks the known hole's entry.
  void dropKnownHole(ListHead& l) {
    if (l.knownHole >= 0 && l.knownHole < static_cast<int>(l.size) &&
        at(l, l.knownHole) == kNoNode) {
      uint32_t* d = data(l);
      std::memmove(d + l.knownHole, d + l.knownHole + 1,
                   sizeof(uint32_t) * (l.size - static_cast<uint32_t>(l.knownHole) - 1));
      --l.size;
      l.holeCount = std::max(0, l.holeCount - 1);
    }
    l.knownHole = -1;
  }
  // Counts live members: drops the known hole, remembers the last hole
  // passed as the new known hole, and sets the hole count.
  int32_t liveCount(ListHead& l) {
    // Without holes the walk would find every entry live and no hole to
    // remember: skip it (the search asks this at every level of every window).
    if (l.holeCount == 0 && l.knownHole < 0) return static_cast<int32_t>(l.size);
    dropKnownHole(l);
    int32_t live = 0;
    const uint32_t* d = data(l);
    for (int i = 0; i < static_cast<int>(l.size); ++i) {
      if (d[i] != kNoNode)
        ++live;
      else
        l.knownHole = i;
    }
    l.holeCount = static_cast<int32_t>(l.size) - live;
    return live;
  }
  int indexOf(const ListHead& l, uint32_t member) const {
    const uint32_t* d = data(l);
    for (int i = 0; i < static_cast<int>(l.size); ++i)
      if (d[i] == member) return i;
    return -1;
  }
  void makeHole(ListHead& l, int index) {
    set(l, index, kNoNode);
    ++l.holeCount;
  }
  // Gives the list's block back; the list becomes empty.
  void release(ListHead& l) {
    if (l.capacity > 0) {
      const int c = std::bit_width(l.capacity) - 1;
      entries_[l.offset] = free_[c];
      free_[c] = l.offset;
    }
    l = ListHead{};
  }
  // An empty list with room for exactly n entries.
  void reserve(ListHead& l, uint32_t n) {
    if (n > l.capacity) regrow(l, n);
  }
  // Room for n more entries in the array (a load knows them all).
  void reserveEntries(size_t n) { entries_.reserve(entries_.size() + n); }
  // Gives back the room the array has grown beyond its entries.
  void shrinkToFit() { entries_.shrink_to_fit(); }
  void clear() {
    std::vector<uint32_t>().swap(entries_);
    std::fill(std::begin(free_), std::end(free_), kNoNode);
  }
  size_t capacityBytes() const { return entries_.capacity() * sizeof(uint32_t); }

 private:
  // Moves the list into a block of `capacity` entries.
  void regrow(ListHead& l, uint32_t capacity) {
    uint32_t offset;
    const bool exact = !std::has_single_bit(capacity);
    const int c = std::bit_width(capacity) - 1;
    if (!exact && free_[c] != kNoNode) {
      offset = free_[c];
      free_[c] = entries_[offset];
    } else {
      if (entries_.size() + capacity > 0xFFFFFFF0u) throw std::bad_alloc();
      offset = static_cast<uint32_t>(entries_.size());
      if (entries_.size() + capacity > entries_.capacity())
        entries_.reserve(std::max(entries_.size() + capacity, entries_.capacity() * 2));
      entries_.resize(entries_.size() + capacity);
    }
    if (l.size)
      std::memmove(entries_.data() + offset, entries_.data() + l.offset, sizeof(uint32_t) * l.size);
    const uint32_t size = l.size;
    const int32_t knownHole = l.knownHole, holeCount = l.holeCount;
    release(l);
    l.offset = offset;
    l.size = size;
    l.capacity = capacity;
    l.knownHole = knownHole;
    l.holeCount = holeCount;
  }

  std::vector<uint32_t> entries_;
  uint32_t free_[32] = {kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode,
                        kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode,
                        kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode,
                        kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode, kNoNode};
};

}  // namespace zeb
