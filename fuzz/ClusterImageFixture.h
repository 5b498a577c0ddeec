// The packed image the cluster-image fuzz target reads, the same on every
// run: a small 64S tree of three levels filed from random keys, with use
// counts, thresholds and a few removals (holes in its lists).
#pragma once

#include <cstdint>
#include <vector>

#include "persist/ClusterImage.h"
#include "tree/Tree.h"
#include "zeb062/AssociativeMemory.h"

namespace zebfuzz {

inline std::vector<uint8_t> packOf(unsigned short h) {
  std::vector<uint8_t> out(static_cast<size_t>(zebGetPackedDataSize(h)));
  zebWritePackedData(h, out.data());
  return out;
}

inline const std::vector<uint8_t>& fixtureImage() {
  static const std::vector<uint8_t> image = [] {
    unsigned short h = zebOpen(ZEB_KEY_64S);
    zebCreate(h, 40, 40, 3, 1, 1);
    auto& m = static_cast<zeb::Memory<8>&>(*zeb::resolve(h));
    uint32_t state = 777;
    auto next = [&] {
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    int64_t id = 1;
    std::vector<zeb::NodeId> parents{m.activeRootId()};
    for (int level = 1; level <= 3; ++level) {
      std::vector<zeb::NodeId> made;
      std::vector<int16_t> key(static_cast<size_t>(m.keyW(level)) * m.keyH(level));
      for (zeb::NodeId p : parents)
        for (int i = 0; i < 4; ++i) {
          for (int16_t& e : key) e = static_cast<int16_t>(static_cast<int>(next() % 4001) - 2000);
          zeb::BaseRecord<8> r;
          r.id = ++id;
          r.useCount = static_cast<int32_t>(next() % 30);
          r.initialThreshold = 30000 + static_cast<int32_t>(next() % 20000);
          r.currentThreshold = 30000 + static_cast<int32_t>(next() % 20000);
          r.data[0] = static_cast<uint8_t>(i);
          made.push_back(m.createBase(p, zeb::Rect{}, key.data(), &r));
        }
      parents.swap(made);
    }
    m.active().currentIndex = id;
    std::vector<uint8_t> out = packOf(h);
    zebClose(h);
    return out;
  }();
  return image;
}

}  // namespace zebfuzz
