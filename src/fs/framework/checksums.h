// Table-driven CRC-32C (Castagnoli) and CRC-64/NVME, used by on-disk formats
// that checksum their metadata, and the exFAT boot-region checksum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

namespace resizer {

// CRC-64/NVME of the bytes (reflected polynomial 0x9A6C9329AC4BC9B5, initial
// value and final XOR all ones).
uint64_t Crc64Update(const void* bytes, size_t length);

// CRC-32C of the bytes continued from a finished CRC-32C value `crc` (0 to
// start).
uint32_t Crc32cUpdate(const void* bytes, size_t length, uint32_t crc);

// One step of the exFAT checksums: rotate right by one, add the byte.
inline uint32_t ExFatChecksumStep(uint32_t sum, uint8_t byte) {
  return ((sum >> 1) | (sum << 31)) + byte;
}
// The checksum of an exFAT boot region's first eleven sectors (`sectors`
// holds them), leaving out the volume flags and the percentage in use. The
// raw processor needs it too, to keep a copied boot region whole.
uint32_t ExFatBootChecksum(Common::ByteSpan sectors, uint32_t sectorSize);

}  // namespace resizer
