// Decoding of the HFS Plus volume header and the checks of its fork records
// against the volume: what the processor trusts of a header before it reads
// anything the header points at.
#pragma once

#include <cstdint>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer::hfsplus {

// The fields of a volume header that reading uses, in host order, with the
// five fork records kept raw (big-endian).
struct VolumeHeader {
  uint16_t signature = 0;
  uint16_t version = 0;
  uint32_t attributes = 0;
  uint32_t journalInfoBlock = 0;
  uint32_t fileCount = 0;
  uint32_t folderCount = 0;
  uint32_t blockSize = 0;
  uint32_t totalBlocks = 0;
  uint32_t freeBlocks = 0;
  uint32_t nextAllocation = 0;
  uint32_t nextCatalogId = 0;
  uint64_t encodings = 0;  // one bit per text encoding the catalog's names use
  uint64_t volumeId = 0;   // finder information words 6 and 7
  uint8_t allocationFork[kForkBytes] = {};
  uint8_t extentsFork[kForkBytes] = {};
  uint8_t catalogFork[kForkBytes] = {};
  uint8_t attributesFork[kForkBytes] = {};
  uint8_t startupFork[kForkBytes] = {};
};

// Decodes the 512 header bytes; false when fewer are given.
bool DecodeVolumeHeader(Common::ByteSpan bytes, VolumeHeader* out);

// The volume a fork is checked against: blocks below `firstUsable` hold
// the boot blocks and the header; `blockCount` blocks in all.
struct VolumeBounds {
  uint64_t firstUsable = 0;
  uint64_t blockCount = 0;
};

// The first block after the reserved 1536 bytes for a block size: a block
// lies in the reserved area when its number is at most 1535 / block size.
inline uint64_t FirstUsableBlock(uint64_t blockSize) {
  return (kReservedBytes - 1) / blockSize + 1;
}

// True when every used extent of the fork lies in the volume's usable
// blocks and the extents cover the fork's total blocks (or all eight are
// used, which any file but the extents overflow file may continue
// elsewhere). Extents that map more blocks than the total are accepted: the
// Linux driver reads a file by its extents, and such a volume mounts and
// reads whole.
bool CheckFork(const uint8_t* fork, uint32_t fileId, const VolumeBounds& bounds);

// True when a special file's fork record, as fsck.hfsplus reads it from the
// alternate header, gives the total blocks its extents map ("Invalid extent
// file PEOF", "Invalid catalog PEOF" otherwise): exactly, where an extent is
// left unused; where all eight are used, the extents overflow file (which
// has no other extents) exactly and any other file at least.
bool TotalBlocksMatchExtents(const uint8_t* fork, uint32_t fileId);

// Sets a fork record's total blocks to the sum of its extents where one of
// them is unused and the two differ. Returns true when it changed a byte.
bool SetTotalBlocksFromExtents(uint8_t* fork);

// The blocks a fork record maps: its total blocks, or the sum of its eight
// extents where that is larger.
uint64_t ForkMappedBlocks(const uint8_t* fork);

// True when the extents after the first empty one, and that one's start,
// are all zero: fsck.hfsplus reads the special files' extents from the
// alternate header and holds them, as every file's, to being used from the
// first ("Invalid extent entry").
bool ExtentsUsedFromFirst(const uint8_t* extents);

// Zeroes the extents after the first empty one and that one's start.
// Returns true when it changed a byte.
bool ClearExtentsAfterEmpty(uint8_t* extents);

// True when the clump sizes of the extents overflow, catalog, allocation and
// attributes files in the volume header `primary` are the ones fsck.hfsplus
// derives with the alternate header `alternate`: the header's own where it is
// a whole number of blocks no larger than a quarter of the volume (for the
// attributes file also not zero), else the alternate's where that one's is,
// else the bytes of the alternate's first extent. Any other value "needs
// minor repair". The attributes file is held only where the volume has one;
// the startup file's clump size is not checked. An attributes file's clump
// size of zero in `primary` is the Linux driver's (it makes the file so):
// taken, and said in `attributesClumpZero`.
bool ClumpSizesAsFsckDerives(const uint8_t* primary, const uint8_t* alternate,
                             bool* attributesClumpZero);

// True when the volume header's default resource and data fork clump sizes
// are ones fsck.hfsplus keeps: each a whole, non-zero number of blocks no
// larger than 1 MiB, whatever the volume's size. Any other value in the
// primary "needs minor repair"; the alternate's are not read.
bool DefaultClumpSizesUsable(const uint8_t* header);

// Gives the attributes file of the volume header `header`, where it has
// blocks and no clump size, the clump size fsck.hfsplus derives then: the
// bytes of its first extent. False when there was nothing to give.
bool GiveAttributesClump(uint8_t* header);

// Marks the volume header `header` as cleanly unmounted: the unmounted bit
// set and the inconsistent bit clear, as the Linux driver leaves a volume it
// unmounted. False when it was so already.
bool MarkCleanlyUnmounted(uint8_t* header);

// True when the extent lies in the usable blocks of the volume.
inline bool ExtentInVolume(const Extent& e, const VolumeBounds& bounds) {
  return e.start >= bounds.firstUsable && uint64_t{e.start} + e.count <= bounds.blockCount;
}

}  // namespace resizer::hfsplus
