// Read-only views of a tree's storage for the white-box tests.
#pragma once

#include <vector>

#include "tree/Tree.h"

namespace zebtest {

// Entries of a list, holes (kNoNode) included, in list order.
template <size_t D>
std::vector<zeb::NodeId> entries(const zeb::Memory<D>& m, const zeb::ListHead& l) {
  const uint32_t* d = m.lists().data(l);
  return std::vector<zeb::NodeId>(d, d + l.size);
}

template <size_t D>
std::vector<zeb::NodeId> live(const zeb::Memory<D>& m, const zeb::ListHead& l) {
  std::vector<zeb::NodeId> out;
  for (zeb::NodeId n : entries(m, l))
    if (n != zeb::kNoNode) out.push_back(n);
  return out;
}

// Child list entries of a base (empty for a base of the last level).
template <size_t D>
std::vector<zeb::NodeId> childEntries(const zeb::Memory<D>& m, zeb::NodeId b) {
  const auto& base = m.base(b);
  if (base.inner == zeb::kNoNode) return {};
  return entries(m, m.innerOf(base).children);
}

template <size_t D>
std::vector<zeb::NodeId> liveChildren(const zeb::Memory<D>& m, zeb::NodeId b) {
  std::vector<zeb::NodeId> out;
  for (zeb::NodeId n : childEntries(m, b))
    if (n != zeb::kNoNode) out.push_back(n);
  return out;
}

template <size_t D>
std::vector<zeb::NodeId> liveMembers(const zeb::Memory<D>& m, zeb::NodeId cluster) {
  return live(m, m.cluster(cluster).members);
}

template <size_t D>
std::vector<int16_t> keyOfBase(const zeb::Memory<D>& m, zeb::NodeId b) {
  const auto& base = m.base(b);
  const int16_t* k = m.keyOf(base);
  return k ? std::vector<int16_t>(k, k + m.keyElements(base)) : std::vector<int16_t>{};
}

template <size_t D>
std::vector<int16_t> keyOfCluster(const zeb::Memory<D>& m, zeb::NodeId c) {
  const auto& cl = m.cluster(c);
  const int16_t* k = m.keyOf(cl);
  return k ? std::vector<int16_t>(k, k + m.keyElements(cl)) : std::vector<int16_t>{};
}

// Every base of the active tree, the root first, in pre-order.
template <size_t D>
std::vector<zeb::NodeId> allBases(const zeb::Memory<D>& m) {
  std::vector<zeb::NodeId> out;
  auto visit = [&](auto& self, zeb::NodeId b) -> void {
    out.push_back(b);
    for (zeb::NodeId c : liveChildren(m, b)) self(self, c);
  };
  visit(visit, m.activeRootId());
  return out;
}

// The base of an id, or kNoNode.
template <size_t D>
zeb::NodeId findBase(const zeb::Memory<D>& m, int64_t id) {
  for (zeb::NodeId b : allBases(m))
    if (m.base(b).record.id == id) return b;
  return zeb::kNoNode;
}

}  // namespace zebtest
