// Table-driven CRC-16 (reflected 0xA001) and big-endian CRC-32.
#include "fs/ext/ext_checksums.h"

#include <array>

namespace resizer {

namespace {

// Both lookup tables are built at compile time, one entry per byte value, so the update functions
// take a whole byte per lookup. Neither function presets or inverts the value: the caller supplies
// the seed, and can checksum data in pieces by passing each result on.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> MakeCrc32BeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    // For i = 1 the set bit reaches the top after seven shifts, and the eighth leaves 0x04C11DB7.
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc16 = MakeCrc16Table();
constexpr auto kCrc32Be = MakeCrc32BeTable();

}  // namespace

uint16_t Crc16Update(uint16_t crc, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16[(crc ^ p[i]) & 0xFF]);
  return crc;
}

uint32_t Crc32BeUpdate(uint32_t crc, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kCrc32Be[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

}  // namespace resizer
