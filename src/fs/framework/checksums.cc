// CRC tables, and CRC-32C through the processor's own instruction where it
// has one (SSE 4.2 on x86-64): the XFS check runs it over every metadata
// block and inode. Both keep the register complemented between calls, so a
// finished value continues a checksum without extra steps.
#include "fs/framework/checksums.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace resizer {

namespace {

template <typename T, T kPolynomial>
constexpr std::array<T, 256> MakeTable() {
  std::array<T, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    T r = i;
    for (int b = 0; b < 8; ++b) r = (r & 1) ? (r >> 1) ^ kPolynomial : r >> 1;
    table[i] = r;
  }
  return table;
}

constexpr auto kCrc32cTable = MakeTable<uint32_t, 0x82F63B78u>();
constexpr auto kCrc64Table = MakeTable<uint64_t, 0x9A6C9329AC4BC9B5ull>();

#if defined(__x86_64__)
// The complemented register `r` over the bytes, eight at a time.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* p, size_t length,
                                                          uint32_t r) {
  uint64_t wide = r;
  for (; length >= 8; p += 8, length -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    wide = _mm_crc32_u64(wide, word);
  }
  r = static_cast<uint32_t>(wide);
  for (; length > 0; ++p, --length) r = _mm_crc32_u8(r, *p);
  return r;
}

bool HaveCrc32cInstruction() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t Crc32cUpdate(const void* bytes, size_t length, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(bytes);
#if defined(__x86_64__)
  if (HaveCrc32cInstruction()) return ~Crc32cHardware(p, length, ~crc);
#endif
  uint32_t r = ~crc;
  for (size_t i = 0; i < length; ++i) r = kCrc32cTable[(r ^ p[i]) & 0xFF] ^ (r >> 8);
  return ~r;
}

uint64_t Crc64Update(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t r = ~uint64_t{0};
  for (size_t i = 0; i < length; ++i) r = kCrc64Table[(r ^ p[i]) & 0xFF] ^ (r >> 8);
  return ~r;
}

uint32_t ExFatBootChecksum(Common::ByteSpan sectors, uint32_t sectorSize) {
  uint32_t sum = 0;
  const size_t n = std::min<size_t>(sectors.size(), size_t{11} * sectorSize);
  for (size_t i = 0; i < n; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ExFatChecksumStep(sum, sectors[i]);
  }
  return sum;
}

}  // namespace resizer
