// Read-only views of a tree's storage for the white-box tests.
#pragma once

#include <sstream>
#include <string>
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

// Everything a tree holds that later calls can see or depend on, as text:
// the counters; every base in pre-order with its record, statistics and
// child list; every cluster with its key, threshold, statistics, id and
// member list, holes and known hole included.
template <size_t D>
std::string dumpTree(const zeb::Memory<D>& m) {
  std::ostringstream out;
  const zeb::TreeDesc& d = m.active();
  out << "bases " << d.basesTotal << " keys " << d.baseKeyBytes << " clusters " << d.clustersTotal
      << " clusterKeys " << d.clusterKeyBytes << " deepest " << d.deepestLevel << " index "
      << d.currentIndex << " counter " << d.wrRdCounter << "\n";
  auto list = [&](const zeb::ListHead& l) {
    out << " [" << l.knownHole << "/" << l.holeCount << "]";
  };
  auto key = [&](const int16_t* k, int n) {
    out << " key";
    for (int i = 0; i < n; ++i) out << ' ' << k[i];
  };
  auto cluster = [&](auto& self, const auto& owner, zeb::NodeId c, int depth) -> void {
    const zeb::ClusterNode& q = m.cluster(c);
    out << std::string(static_cast<size_t>(depth), ' ') << "cluster " << m.clusterId(owner, q)
        << " level " << q.level << " threshold " << q.threshold << " use " << q.useTotal;
    if (q.level > 1) key(m.keyOf(q), m.keyElements(q));
    list(q.members);
    out << "\n";
    const bool deepest = q.level >= zeb::Memory<D>::clusterLevelsOf(owner.level);
    for (zeb::NodeId e : entries(m, q.members)) {
      if (e == zeb::kNoNode) {
        out << std::string(static_cast<size_t>(depth + 1), ' ') << "hole\n";
      } else if (deepest) {
        out << std::string(static_cast<size_t>(depth + 1), ' ') << "base " << m.base(e).record.id
            << (m.base(e).home == c ? "" : " elsewhere") << "\n";
      } else {
        self(self, owner, e, depth + 1);
      }
    }
  };
  auto base = [&](auto& self, zeb::NodeId b) -> void {
    const auto& x = m.base(b);
    const auto& r = x.record;
    out << "base " << r.id << " level " << x.level << " use " << r.useCount << " thresholds "
        << r.initialThreshold << ' ' << r.currentThreshold << " correction " << r.correctionX << ' '
        << r.correctionY << " useTotal " << x.useTotal << " fresh " << x.fresh << " data";
    for (uint8_t v : r.data) out << ' ' << int{v};
    if (x.key != zeb::kNoNode) key(m.keyOf(x), m.keyElements(x));
    if (x.inner == zeb::kNoNode) {
      out << "\n";
      return;
    }
    const zeb::InnerNode& inner = m.innerOf(x);
    out << " serials " << inner.firstSerial << '+' << inner.serials << " children";
    for (zeb::NodeId c : entries(m, inner.children))
      out << ' ' << (c == zeb::kNoNode ? int64_t{-1} : m.base(c).record.id);
    list(inner.children);
    out << "\n";
    if (inner.rootCluster != zeb::kNoNode) cluster(cluster, x, inner.rootCluster, 1);
    for (zeb::NodeId c : liveChildren(m, b)) self(self, c);
  };
  base(base, m.activeRootId());
  return out.str();
}

}  // namespace zebtest
