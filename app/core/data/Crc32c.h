// CRC-32C (Castagnoli), the checksum of the data file's sections.
#pragma once

#include <cstddef>
#include <cstdint>

namespace avi2zeb {

// Continues a CRC-32C over `size` more bytes; start with crc = 0.
// Crc32c("123456789") is 0xE3069283.
uint32_t Crc32c(const void* data, size_t size, uint32_t crc = 0);
// The same by tables alone, whatever the processor offers.
uint32_t Crc32cPortable(const void* data, size_t size, uint32_t crc = 0);

}  // namespace avi2zeb
