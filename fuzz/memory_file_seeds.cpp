// Writes the seed corpus of memory_file_load into the directory given: files
// saved by zebSave from small trees of every key type, the same files
// without their trailer, with bytes after it, and as version 7 wrote them.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "KeyTypeCalls.h"
#include "zeb062/AssociativeMemory.h"

namespace {

// Builds a w x h frame from a gradient whose x slope (2, 3 or 4 per pixel) depends on seed % 3, a
// checker of 9 x 7 blocks that adds 90, and 0..31 of noise from the top five bits of a
// congruential state; the sum wraps to 8 bits.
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

// Trains picture i (texture seed 7 + i) under the value whose byte k is i * 40 + k, in an 80 x 80
// rectangle moved 5 pixels right per picture; only picture 0 also trains its block of shifted
// copies.
void train(unsigned short h, short type, int i) {
  const std::vector<uint8_t> f = frame(120, 100, 7 + i);
  zebSetImageAsArray(h, 120, 100, f.data(), nullptr);
  zebfuzz::DataBytes value;
  for (size_t k = 0; k < sizeof value; ++k) value[k] = static_cast<uint8_t>(i * 40 + k);
  const int x = 10 + 5 * i;
  zebfuzz::writeAs(type, h, x, 10, 80, 80, value, i == 0);
}

// Returns an empty vector when the file cannot be opened, which the size check in main then
// refuses.
std::vector<uint8_t> read(const std::string& path) {
  std::vector<uint8_t> out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return out;
}

// True only when every byte was written and the close succeeded.
bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Appends the low `bytes` bytes of v, least significant first.
void put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  for (const size_t code : zeb::kKeyTypeCodes) {
    const short type = static_cast<short>(code);
    const std::string prefix = dir + "/type" + std::to_string(type) + "_";
    const unsigned short h = zebOpen(type);
    zebCreate(h, 80, 80, 0, 1, 1);
    for (int i = 0; i < 2; ++i) train(h, type, i);
    const std::string saved = prefix + "saved";
    if (!zebSave(h, saved.c_str(), true)) return 1;
    const std::vector<uint8_t> file = read(saved);
    // The file must hold the 11-byte header and the 44-byte trailer, or the trimming below would
    // run before the start.
    if (file.size() < 11 + 44) return 1;
    // The format's file without the trailer, and with other bytes after it.
    std::vector<uint8_t> plain(file.begin(), file.end() - 44);
    if (!write(prefix + "plain", plain)) return 1;
    std::vector<uint8_t> followed = file;
    followed.insert(followed.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
    if (!write(prefix + "followed", followed)) return 1;
    // Version 7: the checksums in the header.
    const std::vector<uint8_t> image(plain.begin() + 11, plain.end());
    // Version 7 header: the tag, S, the XXH3-64 of the image, then the low 32 bits of the XXH3-64
    // of those 19 header bytes, 23 bytes in all, where imageStart of memory_file_load expects the
    // image.
    std::vector<uint8_t> seven = {'A', 'M', 'v', '0', '.', '7', 0};
    put(seven, image.size(), 4);
    put(seven, XXH3_64bits(image.data(), image.size()), 8);
    put(seven, static_cast<uint32_t>(XXH3_64bits(seven.data(), seven.size())), 4);
    seven.insert(seven.end(), image.begin(), image.end());
    if (!write(prefix + "v7", seven)) return 1;
    zebClose(h);
  }
  std::printf("wrote 16 seeds\n");
  return 0;
}
