// Writes the seed corpus of packed_image_read: real packed images of small
// trees of every key type, one file each, into the directory given.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "KeyTypeCalls.h"
#include "zeb062/AssociativeMemory.h"

namespace {

// A textured frame of w x h pixels; `seed` varies the texture.
std::vector<uint8_t> frame(int w, int h, uint32_t seed) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  uint32_t state = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
          (x * (2 + seed % 3) + y * 3 + ((x / 9 + y / 7) % 2) * 90 + (state >> 27)) & 0xFF);
    }
  return p;
}

void train(unsigned short h, short type, int x, int y, int w, int hh, uint8_t tag, bool scan) {
  zebfuzz::DataBytes value;
  for (size_t i = 0; i < sizeof value; ++i) value[i] = static_cast<uint8_t>(tag + i);
  zebfuzz::writeAs(type, h, x, y, w, hh, value, scan);
}

bool save(const std::string& path, unsigned short h) {
  std::vector<uint8_t> image(static_cast<size_t>(zebGetPackedDataSize(h)));
  zebWritePackedData(h, image.data());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int written = 0;
  for (const size_t code : zeb::kKeyTypeCodes) {
    const short type = static_cast<short>(code);
    const std::string prefix = dir + "/type" + std::to_string(type) + "_";
    unsigned short h = zebOpen(type);

    // A lone root, of the size the fuzz target's created memory has.
    zebCreate(h, 80, 80, 0, 1, 1);
    if (!save(prefix + "root80", h)) return 1;

    // Two pictures, the first with its block of shifted copies.
    for (int i = 0; i < 2; ++i) {
      const std::vector<uint8_t> f = frame(120, 100, 7 + i);
      zebSetImageAsArray(h, 120, 100, f.data(), nullptr);
      train(h, type, 10 + 5 * i, 10, 80, 80, static_cast<uint8_t>(i * 40), i == 0);
    }
    if (!save(prefix + "tree80", h)) return 1;

    // A two-level tree of another key size, with a removal hole.
    zebCreate(h, 50, 60, 2, 1, 1);
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> f = frame(64, 64, 21 + i);
      zebSetImageAsArray(h, 64, 64, f.data(), nullptr);
      train(h, type, 4, 2, 50, 60, static_cast<uint8_t>(100 + i), false);
    }
    zebfuzz::DataBytes removed;
    for (size_t i = 0; i < sizeof removed; ++i) removed[i] = static_cast<uint8_t>(101 + i);
    zebfuzz::removeAs(type, h, removed);
    if (!save(prefix + "tree50x60", h)) return 1;
    zebClose(h);
    written += 3;
  }
  std::printf("%d seeds in %s\n", written, dir.c_str());
  return 0;
}
