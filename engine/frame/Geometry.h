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
  // Finest key level the base key allows; deeper levels reuse its key size.
  int levelLimit = 0;
  int levels = 0;  // key levels of the memory, at most levelLimit

  // Per level i = 0..levels: the pyramid span widened by one key element,
  // (spanWidth * (n + 2) / (n + 1), spanHeight * (n + 2) / (n + 1)) with n
  // the smaller side of the key of level i + 1.
  std::vector<std::pair<int, int>> levelGeometry;
  // Recomputed for each interest-area size.
  float scaleX = 0, scaleY = 0;
  std::vector<Rect> levelRects;     // levels + 1: x offset, y offset, width, height
  Rect span;                        // origin and scaled span
  std::vector<Rect> trainingRects;  // levels: relative to the interest area
  // Room for one query key of the finest level.
  std::vector<int16_t> scratch;
  // Room for the four shifted windows of a query of the finest level.
  std::vector<int16_t> shiftedScratch;

  // Derives everything from the creation arguments: the key image size
  // (raised to 40), the base key, span, level limit and levels, the per-level
  // sizes, and the tables for an interest area of the key image's size.
  // Without `withScratch`, only the levels and their sizes are derived: what a
  // check of a packed image needs, without the key scratch buffers that
  // grow with the key image (hundreds of megabytes for the largest sides).
  void build(int width, int height, int levelsArgument, bool withScratch = true);
  // The sizes of build without its tables: key image, base key, span, level
  // limit and levels. Allocates nothing.
  void deriveSizes(int width, int height, int levelsArgument);
  // Elements of the finest key (the largest one), 0 without levels.
  int64_t finestKeyElements() const;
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

// Whether a memory created with these arguments stays within the bounds of
// zeb062/AssociativeMemory.h; computed without allocating.
enum class CreationFit { Fits, KeyImageSize, KeyElements, Trees };
CreationFit creationFit(int width, int height, int levelsArgument, int trees);

}  // namespace zeb
