// Table-driven CRC-32C (Castagnoli) and CRC-64/NVME, used by on-disk formats
// that checksum their metadata.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resizer {

// CRC-64/NVME of the bytes (reflected polynomial 0x9A6C9329AC4BC9B5, initial
// value and final XOR all ones).
uint64_t Crc64Update(const void* bytes, size_t length);

// CRC-32C of the bytes continued from a finished CRC-32C value `crc` (0 to
// start).
uint32_t Crc32cUpdate(const void* bytes, size_t length, uint32_t crc);

}  // namespace resizer
