#include "Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define AVI2ZEB_CRC32_INSTRUCTION 1
#endif

namespace avi2zeb {

namespace {

// Eight tables of 256 entries: the byte-wise table and its seven successors,
// so that eight bytes are folded per step ("slicing by 8").
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected 0x1EDC6F41
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};

constexpr Tables kTables;

// `crc` is the inverted running value.
uint32_t sliced(const uint8_t* p, size_t size, uint32_t crc) {
  const auto& t = kTables.t;
  while (size >= 8) {
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + 4, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    low = __builtin_bswap32(low);
    high = __builtin_bswap32(high);
#endif
    low ^= crc;
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^
          t[0][high >> 24];
    p += 8;
    size -= 8;
  }
  while (size--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#ifdef AVI2ZEB_CRC32_INSTRUCTION
// The processor's CRC-32C instruction (SSE 4.2), eight bytes a step: about
// five times the tables' speed, which the checks of a large data file feel.
__attribute__((target("sse4.2"))) uint32_t instruction(const uint8_t* p, size_t size,
                                                       uint32_t crc) {
  for (; size > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; --size)
    crc = _mm_crc32_u8(crc, *p++);
#ifdef __x86_64__
  uint64_t wide = crc;
  for (; size >= 8; size -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    wide = _mm_crc32_u64(wide, v);
  }
  crc = static_cast<uint32_t>(wide);
#endif
  for (; size >= 4; size -= 4, p += 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    crc = _mm_crc32_u32(crc, v);
  }
  for (; size > 0; --size) crc = _mm_crc32_u8(crc, *p++);
  return crc;
}

const bool kHasInstruction = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

}  // namespace

uint32_t Crc32c(const void* data, size_t size, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(data);
#ifdef AVI2ZEB_CRC32_INSTRUCTION
  if (kHasInstruction) return ~instruction(p, size, ~crc);
#endif
  return ~sliced(p, size, ~crc);
}

uint32_t Crc32cPortable(const void* data, size_t size, uint32_t crc) {
  return ~sliced(static_cast<const uint8_t*>(data), size, ~crc);
}

}  // namespace avi2zeb
