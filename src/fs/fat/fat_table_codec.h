// The entries of the file allocation table itself in their three widths:
// 12-bit entries pack two into three bytes, 16- and 32-bit entries are
// little-endian words (of a 32-bit entry only the low 28 bits count).
//
// The table is read and written in chunks of whole sectors; each function
// takes a chunk with its byte offset in the table and its length, and never
// touches a byte outside it.
#pragma once

#include <cstdint>

namespace resizer {

// Sectors of one chunk: 126 for the 12- and 16-bit tables (a multiple of 3,
// so that 12-bit entries never straddle chunks), 127 for the 32-bit one.
inline uint32_t FatChunkSectors(uint32_t bits) {
  return bits == 32 ? 127 : 126;
}

// The entries [from, to) whose first byte lies in a chunk.
struct FatChunkEntries {
  uint64_t from = 0;
  uint64_t to = 0;
};

// The entries of `bits` (12, 16 or 32) bits that start in the chunk of
// `bytes` bytes at `firstByte` of the table.
FatChunkEntries FatEntriesInChunk(uint32_t bits, uint64_t firstByte, uint64_t bytes);

// Whether the two reserved entries at the table's start (in `chunk`, the
// first chunk) hold the media and end-of-chain values; a check would set
// them again otherwise.
bool FatReservedEntriesSet(uint32_t bits, const uint8_t* chunk);

// Whether the table's first entry (in `chunk`, the first chunk) has every
// bit but the low four set: a media byte of 0xF0 to 0xFF and every bit
// above it. fsck.fat gives up on a table whose first entry does not ("First
// FAT appears to be corrupt"); the media byte's low four bits, one unlike
// the boot sector's, and entry 1 (whose clean bit is the dirty flag) it
// lets pass.
bool FatFirstEntryMarked(uint32_t bits, const uint8_t* chunk);

// Entry e of the chunk, an end or bad mark widened to its 28-bit value, in
// *value; false when the entry runs past the chunk's end.
bool LoadFatEntry(uint32_t bits, const uint8_t* chunk, uint64_t firstByte, uint64_t bytes,
                  uint64_t e, uint32_t* value);

// Stores `value` (already in the width's range) as entry e of the chunk,
// keeping the other half of a shared 12-bit byte; false when the entry runs
// past the chunk's end.
bool StoreFatEntry(uint32_t bits, uint8_t* chunk, uint64_t firstByte, uint64_t bytes, uint64_t e,
                   uint32_t value);

}  // namespace resizer
