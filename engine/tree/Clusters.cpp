// Filing child bases into the cluster hierarchy of their parent, and
// splitting clusters as they fill.
#include <algorithm>
#include <climits>

#include "frame/KeyDistance.h"
#include "frame/KeyImage.h"
#include "tree/Tree.h"

namespace zeb {
namespace {

// Another holder of a key, or a copy when it has as many as it can count.
uint32_t shareKey(KeyPool& pool, uint32_t key) {
  if (pool.share(key)) return key;
  const uint32_t copy = pool.add();
  std::memcpy(pool.at(copy), pool.at(key), sizeof(int16_t) * static_cast<size_t>(pool.np()));
  return copy;
}

// out[e] = sum[e] / size (rounded toward zero) for e < n. Groups are
// small: their usual sizes divide by constants, which the compiler turns
// into multiplications.
template <int Size>
void meanOf(const int32_t* sum, int n, int16_t* out) {
  for (int e = 0; e < n; ++e) out[e] = static_cast<int16_t>(sum[e] / Size);
}

void meanInto(const int32_t* sum, int size, int n, int16_t* out) {
  switch (size) {
    case 1:
      return meanOf<1>(sum, n, out);
    case 2:
      return meanOf<2>(sum, n, out);
    case 3:
      return meanOf<3>(sum, n, out);
    case 4:
      return meanOf<4>(sum, n, out);
    default:
      for (int e = 0; e < n; ++e) out[e] = static_cast<int16_t>(sum[e] / size);
  }
}

}  // namespace

template <size_t D>
NodeId Memory<D>::newCluster(NodeId q, NodeId owner, uint32_t key, bool share,
                             int32_t memberThreshold) {
  TreeDesc& desc = active();
  TreeSlot<D>& t = activeSlot();
  const BaseT& o = t.bases[owner];
  const int ownerLevels = clusterLevelsOf(o.level);
  const int keyLevel = keyLevelOf(o.level + 1);
  KeyPool& pool = t.keys[static_cast<size_t>(keyLevel)];
  if (share) key = shareKey(pool, key);
  ClusterNode& parent = t.clusters[q];
  const NodeId ci = t.clusters.add();
  ClusterNode& c = t.clusters[ci];
  c.level = static_cast<int16_t>(parent.level + 1);
  c.keyLevel = static_cast<uint8_t>(keyLevel);
  c.key = key;
  // A threshold read from a packed image can be any 32-bit value: the
  // scaled one saturates instead of leaving the range.
  const double scaled = memberThreshold * clusterFactor(ownerLevels, parent.level);
  c.threshold = static_cast<int32_t>(std::clamp(scaled, double{INT32_MIN}, double{INT32_MAX}));
  desc.clusterKeyBytes += 2 * pool.n();
  c.serial = ++innerOf(o).serials;
  desc.clustersTotal += 1;
  t.lists.insert(parent.members, ci);
  c.parent = q;
  return ci;
}

template <size_t D>
NodeId Memory<D>::nearestMember(NodeId q, const int16_t* key, int n, int32_t* d) {
  TreeSlot<D>& t = activeSlot();
  ListHead& list = t.clusters[q].members;
  t.lists.dropKnownHole(list);
  NodeId best = kNoNode;
  int32_t bestD = INT32_MAX;
  const uint32_t* entries = t.lists.data(list);
  // Keys are padded with zeros: the kernel reads whole groups, and stops
  // once a member is no nearer than the best so far (exact below it).
  const int np = paddedKeyLength(n);
  for (int i = 0; i < static_cast<int>(list.size); ++i) {
    const NodeId m = entries[i];
    if (m == kNoNode) {
      list.knownHole = i;
      continue;
    }
    const int32_t dist = paddedDistanceBelow(key, keyOf(t.clusters[m]), np, bestD);
    if (best == kNoNode || dist < bestD) {
      best = m;
      bestD = dist;
    }
  }
  *d = bestD;
  return best;
}

template <size_t D>
void Memory<D>::clusterDescend(NodeId q, NodeId owner, NodeId b, int64_t useCount) {
  const int ownerLevels = clusterLevelsOf(base(owner).level);
  const BaseT& child = base(b);
  const int16_t* key = keyOf(child);
  const int n = keyElements(child);
  for (;;) {
    clusterSplit(q, owner);
    if (cluster(q).level >= ownerLevels) {
      fileInto(q, b, useCount);
      return;
    }
    int32_t d = 0;
    const NodeId nearest = nearestMember(q, key, n, &d);
    q = (nearest != kNoNode && d < cluster(nearest).threshold)
            ? nearest
            : newCluster(q, owner, child.key, true, child.threshold());
  }
}

template <size_t D>
void Memory<D>::addUseTotal(NodeId c, int64_t amount) {
  while (c != kNoNode) {
    ClusterNode& q = cluster(c);
    if (q.level > 1) {
      q.useTotal += amount;
      c = q.parent;
    } else {
      // A root cluster: its statistics are the owner's, and the climb goes
      // on in the hierarchy of the owner's parent.
      BaseT& owner = base(q.parent);
      owner.useTotal += amount;
      c = owner.home;
    }
  }
}

template <size_t D>
void Memory<D>::fileInto(NodeId z, NodeId b, int64_t useCount) {
  lists().insert(cluster(z).members, b);
  BaseT& child = base(b);
  if (useCount >= 0) {
    child.useTotal = useCount;
    addUseTotal(z, useCount);
  }
  child.home = z;
}

template <size_t D>
void Memory<D>::clusterSplit(NodeId qi, NodeId owner) {
  TreeSlot<D>& t = activeSlot();
  ClusterNode& q = t.clusters[qi];
  if (q.level < 2) return;
  ListPool& lists = t.lists;
  if (lists.liveCount(q.members) <= 3) return;
  const bool subClusters = q.level < clusterLevelsOf(t.bases[owner].level);
  KeyPool& pool = t.keys[q.keyLevel];
  const int n = pool.n();
  const int np = pool.np();
  auto memberKey = [&](NodeId m) {
    return subClusters ? pool.at(t.clusters[m].key) : pool.at(t.bases[m].key);
  };
  auto memberThreshold = [&](NodeId m) {
    return subClusters ? t.clusters[m].threshold : t.bases[m].threshold();
  };
  std::vector<int> live;
  for (int i = 0; i < static_cast<int>(q.members.size); ++i)
    if (lists.at(q.members, i) != kNoNode) live.push_back(i);
  const int count = static_cast<int>(live.size());
  auto member = [&](int i) { return lists.at(q.members, live[static_cast<size_t>(i)]); };
  // Seeds: the pair of members furthest apart.
  int seedA = -1, seedB = -1;
  int32_t far = 0;
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) {
      int32_t d = paddedDistanceBelow(memberKey(member(i)), memberKey(member(j)), np, INT32_MAX);
      if (d > far) {
        far = d;
        seedA = i;
        seedB = j;
      }
    }
  if (seedA < 0) return;
  std::vector<int16_t> centre[2] = {std::vector<int16_t>(static_cast<size_t>(np), 0),
                                    std::vector<int16_t>(static_cast<size_t>(np), 0)};
  const NodeId seeds[2] = {member(seedA), member(seedB)};
  int32_t centreThreshold[2];
  for (int c = 0; c < 2; ++c) {
    std::memcpy(centre[c].data(), memberKey(seeds[c]), sizeof(int16_t) * static_cast<size_t>(n));
    centreThreshold[c] = memberThreshold(seeds[c]);
  }
  std::vector<int> group(static_cast<size_t>(count), 1);
  std::vector<int> previous(static_cast<size_t>(count));
  std::vector<int32_t> sum(static_cast<size_t>(n));
  for (int round = 0; round < 7; ++round) {
    previous.swap(group);
    for (int i = 0; i < count; ++i) {
      const int16_t* k = memberKey(member(i));
      // The second distance only needs to be known up to the first: exact
      // up to d0, above it some value above d0.
      const int32_t d0 = paddedDistanceBelow(k, centre[0].data(), np, INT32_MAX);
      const int32_t d1 = paddedDistanceBelow(k, centre[1].data(), np, d0 + 1);
      group[static_cast<size_t>(i)] = d0 < d1 ? 0 : 1;
    }
    // The centres are the means of the groups: groups as they were make
    // the centres as they are, and every later round the same again.
    if (round > 0 && group == previous) break;
    for (int c = 0; c < 2; ++c) {
      int size = 0;
      std::fill(sum.begin(), sum.end(), 0);
      for (int i = 0; i < count; ++i) {
        if (group[static_cast<size_t>(i)] != c) continue;
        const int16_t* k = memberKey(member(i));
        for (int e = 0; e < n; ++e) sum[static_cast<size_t>(e)] += k[e];
        ++size;
      }
      if (size == 0) continue;  // an empty group keeps its previous centre
      meanInto(sum.data(), size, n, centre[c].data());
    }
  }
  int sizes[2] = {0, 0};
  for (int i = 0; i < count; ++i) ++sizes[group[static_cast<size_t>(i)]];
  // When one group ended empty there is nothing to move out; an empty
  // sibling would only catch searches that then find no member.
  if (sizes[0] == 0 || sizes[1] == 0) return;
  const int moving = sizes[0] < sizes[1] ? 0 : 1;
  const int staying = 1 - moving;
  // The centre of a group of one is its member's key: the cluster shares
  // it. Otherwise the kept cluster's key changes in place, unless it shares
  // it with others.
  auto soleMember = [&](int c) {
    for (int i = 0; i < count; ++i)
      if (group[static_cast<size_t>(i)] == c) return member(i);
    return kNoNode;
  };
  auto memberKeySlot = [&](NodeId m) { return subClusters ? t.clusters[m].key : t.bases[m].key; };
  if (sizes[staying] == 1) {
    const uint32_t kept = shareKey(pool, memberKeySlot(soleMember(staying)));
    pool.drop(q.key);
    q.key = kept;
  } else {
    if (pool.holders(q.key) > 1) {
      pool.drop(q.key);
      q.key = pool.add();
    }
    std::memcpy(pool.at(q.key), centre[staying].data(), sizeof(int16_t) * static_cast<size_t>(n));
  }
  q.threshold = centreThreshold[staying];
  uint32_t movingKey;
  if (sizes[moving] == 1) {
    movingKey = shareKey(pool, memberKeySlot(soleMember(moving)));
  } else {
    movingKey = pool.add();
    std::memcpy(pool.at(movingKey), centre[moving].data(),
                sizeof(int16_t) * static_cast<size_t>(n));
  }
  std::vector<NodeId> movers;
  for (int i = 0; i < count; ++i) {
    if (group[static_cast<size_t>(i)] != moving) continue;
    movers.push_back(member(i));
    lists.makeHole(q.members, live[static_cast<size_t>(i)]);
  }
  const NodeId sibling = newCluster(q.parent, owner, movingKey, false, centreThreshold[moving]);
  for (NodeId m : movers) {
    lists.append(t.clusters[sibling].members, m);
    if (subClusters)
      t.clusters[m].parent = sibling;
    else
      t.bases[m].home = sibling;
  }
}

ZEB_KEY_TYPES(ZEB_INSTANTIATE_MEMORY)

}  // namespace zeb
