// Fuzz target of the reader of cluster images: every input is read as the
// cluster image of a fixed packed image. Checked properties: the packed image
// is always read (restored or filed); the tree packs back to the same bytes;
// the restored hierarchy carries searches, training, removal and pruning.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ClusterImageFixture.h"

namespace {

int quiet(int, const char*, const char*, const char*, int, void*) { return 0; }

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<uint8_t> frame() {
  std::vector<uint8_t> p(64 * 64);
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<uint8_t>((i % 64) * 3 + (i / 64) * 5 + ((i * 7919) % 13));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zebRedirectError(quiet, nullptr, nullptr);
  const std::vector<uint8_t>& image = zebfuzz::fixtureImage();
  static const std::vector<uint8_t> pixels = frame();
  unsigned short h = zebOpen(ZEB_KEY_64S);
  require(zebReadPackedDataClustered(h, image.data(), image.size(), data, size));
  require(zebfuzz::packOf(h) == image);
  zebSetImageAsArray(h, 64, 64, pixels.data(), nullptr);
  int rect[4];
  for (int x = 0; x <= 24; x += 8) {
    zebRead_64S(h, x, 4, 40, 40, rect, nullptr, nullptr, nullptr, nullptr, true);
    zebRead_64S(h, x, 4, 40, 40, rect, nullptr, nullptr, nullptr, nullptr, false);
  }
  zeb64S value = 2;
  zebWrite_64S(h, 12, 12, 40, 40, &value, true);
  zebRemoveWithId_64S(h, &value);
  zebOptimizeAssociativeTree(h);
  zebClose(h);
  return 0;
}
