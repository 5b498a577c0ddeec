// Fuzz target of the memory file reader (zebLoad). Every input is loaded as
// a regular file and, where it fits a pipe, as a pipe, each into a created
// memory holding a tree of its own. Checked properties: both reads agree; a
// refused file changes nothing; an accepted file gives the memory exactly
// what reading its image with zebReadPackedDataSized gives.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KeyTypeCalls.h"
#include "zeb062/AssociativeMemory.h"

namespace {

int quiet(int, const char*, const char*, const char*, int, void*) { return 0; }

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<uint8_t> pack(unsigned short h) {
  const int size = zebGetPackedDataSize(h);
  require(size >= 0);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  if (size > 0) zebWritePackedData(h, out.data());
  return out;
}

uint32_t get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Where the image of a file starts, by its tag: after the 23-byte header of
// version 7, else after 11 bytes.
size_t imageStart(const uint8_t* data, size_t size) {
  return size >= 7 && std::memcmp(data, "AMv0.7", 7) == 0 ? 23 : 11;
}

int keyTypeOf(const uint8_t* data, size_t size) {
  const size_t at = imageStart(data, size) + 8;
  if (size < at + 4) return ZEB_KEY_64S;
  const uint32_t t = get32(data + at);
  return zebfuzz::keyTypeOrDefault(t);
}

// A created memory of 80 x 80 with one rectangle of a textured frame trained.
unsigned short busyMemory(short type) {
  static const std::vector<uint8_t> frame = [] {
    std::vector<uint8_t> p(120 * 100);
    uint32_t state = 12345;
    for (size_t i = 0; i < p.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      p[i] = static_cast<uint8_t>(((i % 120) * 2 + (i / 120) * 3 + (state >> 26)) & 0xFF);
    }
    return p;
  }();
  const unsigned short h = zebOpen(type);
  zebCreate(h, 80, 80, 0, 1, 1);
  zebSetImageAsArray(h, 120, 100, frame.data(), nullptr);
  zebfuzz::DataBytes value = {1, 2, 3};
  zebfuzz::writeAs(type, h, 10, 10, 80, 80, value, false);
  return h;
}

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int regularFile = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zebRedirectError(quiet, nullptr, nullptr);
  regularFile = ::memfd_create("memory_file_load", MFD_CLOEXEC);
  require(regularFile >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const short type = static_cast<short>(keyTypeOf(data, size));

  // As a regular file.
  require(::ftruncate(regularFile, 0) == 0);
  require(::pwrite(regularFile, data, size, 0) == static_cast<ssize_t>(size));
  const unsigned short fromFile = busyMemory(type);
  const std::vector<uint8_t> before = pack(fromFile);
  const bool loaded = zebLoad(fromFile, fdPath(regularFile).c_str());
  const std::vector<uint8_t> after = pack(fromFile);
  if (!loaded) require(after == before);

  // What the image alone gives.
  if (loaded) {
    const size_t start = imageStart(data, size);
    require(size >= start);
    const size_t length = get32(data + 7);
    require(length <= size - start);
    const unsigned short direct = busyMemory(type);
    zebReadPackedDataSized(direct, data + start, length);
    require(pack(direct) == after);
    zebClose(direct);
  }

  // As a pipe, read as it streams.
  int ends[2];
  require(::pipe2(ends, O_CLOEXEC) == 0);
  if (::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) >= static_cast<int>(size) || size <= 65536) {
    require(::write(ends[1], data, size) == static_cast<ssize_t>(size));
    ::close(ends[1]);
    const unsigned short fromPipe = busyMemory(type);
    require(zebLoad(fromPipe, fdPath(ends[0]).c_str()) == loaded);
    require(pack(fromPipe) == after);
    zebClose(fromPipe);
  } else {
    ::close(ends[1]);
  }
  ::close(ends[0]);
  zebClose(fromFile);
  return 0;
}
