// The directory entry set that describes one exFAT file or directory: its
// File entry (0x85), then a Stream Extension entry (0xC0) with its size and
// clusters, then File Name entries (0xC1) of 15 UTF-16 units each, possibly
// followed by further secondary entries. The File entry's SecondaryCount
// says how many entries follow; its SetChecksum covers every byte of the set
// but its own two. The stream entry also holds a hash of the up-cased name,
// which the kernel compares before the name when it looks a file up: a set
// whose hash does not match is listed but cannot be opened.
#pragma once

#include <cstdint>

#include "common/byte_order.h"
#include "fs/exfat/exfat_upcase_table.h"

namespace resizer {

inline constexpr uint8_t kExFatEntryFile = 0x85;
inline constexpr uint8_t kExFatEntryStream = 0xC0;
inline constexpr uint8_t kExFatEntryName = 0xC1;
inline constexpr uint32_t kExFatEntryBytes = 32;
inline constexpr uint32_t kExFatNameUnitsPerEntry = 15;

// What a file entry set holds for the clusters it names.
struct ExFatFileSet {
  uint32_t entries = 0;  // the File entry and its secondaries
  uint16_t attributes = 0;
  bool noFatChain = false;  // the clusters are one run, not a FAT chain
  uint32_t firstCluster = 0;
  uint64_t dataLength = 0;
};

enum class ExFatSetFault {
  kNone,
  kTruncated,    // the set runs past the end of its directory
  kLayout,       // too few secondaries, no stream entry first, name entries
                 // missing or too few for the name length, an entry not in use
  kChecksum,     // SetChecksum does not match
  kNameHash,     // the stream entry's name hash does not match the name
  kValidLength,  // the valid data length is beyond the data length
  kClusters,     // a first cluster with no data, data with no first cluster, or
                 // an empty file said to have no FAT chain
  kNameUnit,     // a unit 0 inside the name's length
};

// The set checksum over whole entries, bytes 2 and 3 of the first left out.
uint16_t ExFatSetChecksum(Common::ByteSpan set);

// The name hash of `n` UTF-16 units, up-cased through `upcase`.
uint16_t ExFatNameHash(const char16_t* name, uint32_t n, const ExFatUpcaseTable& upcase);

// Decodes and checks the set whose File entry starts `rest` (the directory's
// bytes from there to its end); `out` is filled when the set is sound.
ExFatSetFault DecodeExFatFileSet(Common::ByteSpan rest, const ExFatUpcaseTable& upcase,
                                 ExFatFileSet* out);

}  // namespace resizer
