// Fuzz target of the packed-data reader that is given the buffer's length.
// Every input is read into an open memory (which the reader creates) and into
// a created memory holding a tree of its own. Checked properties: the check
// and the read agree; a refused image changes nothing; an accepted image
// packs into exactly its announced size and reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KeyTypeCalls.h"
#include "zeb062/AssociativeMemory.h"

namespace {

int quiet(int, const char*, const char*, const char*, int, void*) { return 0; }

std::vector<uint8_t> pack(unsigned short h) {
  const int size = zebGetPackedDataSize(h);
  if (size < 0) std::abort();
  std::vector<uint8_t> out(static_cast<size_t>(size));
  zebWritePackedData(h, out.data());
  return out;
}

void require(bool condition) {
  if (!condition) std::abort();
}

// An accepted tree must pack and read back to the same bytes.
void expectStableRoundTrip(unsigned short h, short type) {
  const std::vector<uint8_t> first = pack(h);
  unsigned short copy = zebOpen(type);
  require(zebReadPackedDataSized(copy, first.data(), first.size()));
  require(pack(copy) == first);
  zebClose(copy);
}

// A textured 120 x 100 frame, the same on every run.
const std::vector<uint8_t>& frame() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> p(120 * 100);
    uint32_t state = 12345;
    for (size_t i = 0; i < p.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      p[i] = static_cast<uint8_t>(((i % 120) * 2 + (i / 120) * 3 + (state >> 26)) & 0xFF);
    }
    return p;
  }();
  return pixels;
}

// Trains one rectangle with a data value of zeros.
void trainOnce(unsigned short h, short type) {
  zebSetImageAsArray(h, 120, 100, frame().data(), nullptr);
  zebfuzz::DataBytes value = {};
  zebfuzz::writeAs(type, h, 10, 10, 80, 80, value, false);
}

int keyTypeOf(const uint8_t* data, size_t size) {
  if (size < 12) return ZEB_KEY_64S;
  const uint32_t t =
      data[8] | (data[9] << 8) | (data[10] << 16) | (static_cast<uint32_t>(data[11]) << 24);
  return zebfuzz::keyTypeOrDefault(t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zebRedirectError(quiet, nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const short type = static_cast<short>(keyTypeOf(data, size));

  unsigned short open = zebOpen(type);
  const bool sound = zebCheckPackedData(open, data, size);
  const bool read = zebReadPackedDataSized(open, data, size);
  require(sound == read);
  require(read == (zebGetPackedDataSize(open) > 0));
  if (read) expectStableRoundTrip(open, type);
  zebClose(open);

  unsigned short busy = zebOpen(type);
  zebCreate(busy, 80, 80, 0, 1, 1);
  trainOnce(busy, type);
  const std::vector<uint8_t> before = pack(busy);
  const bool soundHere = zebCheckPackedData(busy, data, size);
  const bool readHere = zebReadPackedDataSized(busy, data, size);
  require(soundHere == readHere);
  if (readHere)
    expectStableRoundTrip(busy, type);
  else
    require(pack(busy) == before);
  zebClose(busy);
  return 0;
}
