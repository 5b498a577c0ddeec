// Key geometry of a memory: base key, pyramid span, level limit, the key size
// of each level and the per-interest-size tables that turn an interest
// rectangle into one training rectangle and one element grid per level.
#pragma once

#include <cstdint>
#include <vector>

namespace zeb {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Geometry {
  int keyWidth = 0, keyHeight = 0;    // key image size (at least 40 each)
  int baseWidth = 0, baseHeight = 0;  // base key size
  int spanWidth = 0, spanHeight = 0;  // pyramid span
  int levelLimit = 0;                 // M
  int levels = 0;                     // L

  // Per level i = 0..L: (Pw*(n+2)/(n+1), Ph*(n+2)/(n+1)).
  std::vector<std::pair<int, int>> levelGeometry;
  // Recomputed for each interest-area size.
  float scaleX = 0, scaleY = 0;
  std::vector<Rect> levelRects;     // L + 1: x offset, y offset, width, height
  Rect span;                        // origin and scaled span
  std::vector<Rect> trainingRects;  // L: relative to the interest area
  // Room for one query key of the finest level.
  std::vector<int16_t> scratch;
  // Room for the four shifted windows of a query of the finest level.
  std::vector<int16_t> shiftedScratch;

  // Derives everything from the creation arguments (zebCreate steps 4..9, 11).
  // Without `withScratch`, only the levels and their sizes are derived: what a
  // check of a packed image needs, without the key scratch buffers that
  // grow with the key image (hundreds of megabytes for the largest sides).
  void build(int width, int height, int levelsArgument, bool withScratch = true);
  void clear() { *this = Geometry(); }

  // Key size of level g >= 1.
  int keyW(int g) const;
  int keyH(int g) const;

  // Recomputes the level, span and training tables for an interest area.
  void setInterestSize(int w, int h);
  // Whether (w, h) differs from the current interest size.
  bool interestSizeDiffers(int w, int h) const {
    return levelRects.empty() || levelRects[0].width != w || levelRects[0].height != h;
  }
};

// Largest power of two not above v (v >= 1), 0 for v < 1.
int floorPow2(int v);

}  // namespace zeb
