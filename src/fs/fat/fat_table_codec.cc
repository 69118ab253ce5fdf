// The FAT entry encodings of the three widths.
#include "fs/fat/fat_table_codec.h"

#include "common/byte_order.h"

namespace resizer {

// Locates, checks, reads and writes FAT entries in a raw buffer holding one piece of the table.
// FatEntriesInChunk gives the range to walk; LoadFatEntry and StoreFatEntry subtract firstByte to
// find an entry, so it must not start before the chunk. No state is kept between calls. The 12-bit
// upper bound rounds down: 512 bytes from 0 give [0, 341), as entry 341 starts at byte 511 and
// would need byte 512.
FatChunkEntries FatEntriesInChunk(uint32_t bits, uint64_t firstByte, uint64_t bytes) {
  switch (bits) {
    case 12:
      return {(firstByte * 2 + 2) / 3, (firstByte + bytes) * 2 / 3};
    case 16:
      return {firstByte / 2, (firstByte + bytes) / 2};
    default:
      return {firstByte / 4, firstByte / 4 + bytes / 4};
  }
}

bool FatReservedEntriesSet(uint32_t bits, const uint8_t* b) {
  switch (bits) {
    case 12:
      return (b[0] & 0xF0) == 0xF0 && b[1] == 0xFF && b[2] == 0xFF;
    case 16:
      return Common::LoadLe16(b) >= 0xFFF0 && Common::LoadLe16(b + 2) == 0xFFFF;
    default:
      return (Common::LoadLe32(b) & 0x0FFFFFF0) == 0x0FFFFFF0 &&
             (Common::LoadLe32(b + 4) & 0x0FFFFFFF) == 0x0FFFFFFF;
  }
}

bool FatFirstEntryMarked(uint32_t bits, const uint8_t* b) {
  switch (bits) {
    case 12:
      // Only the low half of b[1] belongs to entry 0; the high half is already entry 1.
      return (b[0] & 0xF0) == 0xF0 && (b[1] & 0x0F) == 0x0F;
    case 16:
      return (b[0] & 0xF0) == 0xF0 && b[1] == 0xFF;
    default:
      return (Common::LoadLe32(b) & 0x0FFFFFF0) == 0x0FFFFFF0;
  }
}

bool LoadFatEntry(uint32_t bits, const uint8_t* b, uint64_t firstByte, uint64_t bytes, uint64_t e,
                  uint32_t* value) {
  uint32_t v;
  switch (bits) {
    case 12: {
      const uint64_t at = e * 3 / 2 - firstByte;
      if (at + 2 > bytes) return false;
      const uint16_t word = Common::LoadLe16(b + at);
      // An odd entry has the word's upper 12 bits: entry 5 starts in the high half of byte 7.
      v = (e & 1) ? word >> 4 : word & 0xFFF;
      // Widened marks compare alike at each width: 0xFF8 becomes 0x0FFFFFF8.
      if (v >= 0xFF7) v |= 0x0FFFF000;
      break;
    }
    case 16: {
      const uint64_t at = e * 2 - firstByte;
      if (at + 2 > bytes) return false;
      v = Common::LoadLe16(b + at);
      if (v >= 0xFFF7) v |= 0x0FFF0000;
      break;
    }
    default: {
      const uint64_t at = e * 4 - firstByte;
      if (at + 4 > bytes) return false;
      v = Common::LoadLe32(b + at) & 0x0FFFFFFF;
      break;
    }
  }
  *value = v;
  return true;
}

bool StoreFatEntry(uint32_t bits, uint8_t* b, uint64_t firstByte, uint64_t bytes, uint64_t e,
                   uint32_t value) {
  switch (bits) {
    case 12: {
      const uint64_t at = e * 3 / 2 - firstByte;
      if (at + 2 > bytes) return false;
      uint16_t word = Common::LoadLe16(b + at);
      // The neighbour's four bits survive: storing 0xABC as an odd entry over 0x1237 gives 0xABC7.
      // An even entry's value above 0xFFF would spill into the next entry.
      word = (e & 1) ? static_cast<uint16_t>((word & 0x000F) | (value << 4))
                     : static_cast<uint16_t>((word & 0xF000) | value);
      Common::StoreLe16(b + at, word);
      return true;
    }
    case 16: {
      const uint64_t at = e * 2 - firstByte;
      if (at + 2 > bytes) return false;
      Common::StoreLe16(b + at, static_cast<uint16_t>(value));
      return true;
    }
    default: {
      const uint64_t at = e * 4 - firstByte;
      if (at + 4 > bytes) return false;
      Common::StoreLe32(b + at, value);
      return true;
    }
  }
}

}  // namespace resizer
