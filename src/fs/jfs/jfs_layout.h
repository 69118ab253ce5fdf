// The fixed on-disk layout of a JFS aggregate: byte positions of the
// superblocks, aggregate inode maps and tables and the block-map file,
// field offsets of the superblock, inodes, xtree and dtree pages, dmaps and
// inode allocation groups, and the 8-byte extent descriptor.
//
// Every integer is little-endian; allocation words keep their first item in
// the most significant bit of a 32-bit word.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/byte_order.h"

namespace resizer::jfs {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kInodeSize = 512;
constexpr uint32_t kInodeExtentBytes = 16384;  // 32 inodes
constexpr uint32_t kInodesPerExtent = 32;
constexpr uint32_t kExtentsPerIag = 128;
constexpr uint32_t kInodesPerIag = kInodesPerExtent * kExtentsPerIag;
constexpr uint32_t kBlocksPerDmap = 8192;
constexpr uint32_t kMaxGroups = 128;
constexpr uint64_t kMaxBlocks = uint64_t{1} << 33;  // what one level-1 map page covers

// The allocation-group size of an aggregate of `blocks` blocks: one map page
// of blocks, or the smallest power of two that keeps the groups at 128.
// jfs_mkfs and the kernel's resize choose it so, and jfs_fsck takes a
// superblock that says otherwise for a damaged one.
inline uint32_t GroupSizeFor(uint64_t blocks) {
  return blocks <= uint64_t{kBlocksPerDmap} * kMaxGroups
             ? kBlocksPerDmap
             : uint32_t{1} << (std::bit_width(blocks - 1) - 7);
}

// Levels of pages below an xtree or dtree root: the most the kernel's tree
// walk holds. A directory of long names reaches five on volumes the kernel
// fills.
constexpr uint32_t kMaxTreeLevels = 8;

// Byte positions from the start of the partition.
constexpr uint64_t kSuperblockPos = 32768;
constexpr uint64_t kAggregateMapPos = 36864;
constexpr uint64_t kAggregateTablePos = 45056;
constexpr uint64_t kSecondarySuperblockPos = 61440;
constexpr uint64_t kBlockMapPos = 65536;

// Aggregate superblock.
constexpr size_t kSbMagic = 0;
constexpr size_t kSbVersion = 4;
constexpr size_t kSbSize = 8;
constexpr size_t kSbBlockSize = 16;
constexpr size_t kSbBlockShift = 20;
constexpr size_t kSbBlockPerSectorShift = 22;
constexpr size_t kSbSectorSize = 24;
constexpr size_t kSbSectorShift = 28;
constexpr size_t kSbAgSize = 32;
constexpr size_t kSbFlags = 36;
constexpr size_t kSbState = 40;
constexpr size_t kSbCompression = 44;
constexpr size_t kSbSecondaryTable = 48;
constexpr size_t kSbSecondaryMap = 56;
constexpr size_t kSbLogDevice = 64;
constexpr size_t kSbLogSerial = 68;
constexpr size_t kSbLogExtent = 72;
constexpr size_t kSbFsckExtent = 80;
constexpr size_t kSbTime = 88;
constexpr size_t kSbFsckLogLength = 96;
// The bytes of the fsck service log at the end of the fsck work area.
constexpr uint32_t kFsckLogBytes = 204800;
constexpr size_t kSbVolumeName = 101;
constexpr size_t kSbVolumeNameBytes = 11;
constexpr size_t kSbVolumeId = 136;
constexpr size_t kSbLabel = 152;
constexpr size_t kSbLabelBytes = 16;
constexpr size_t kSbLogId = 168;

// The unit of the superblock's size that new volumes are written with.
constexpr uint32_t kSbUnit = 512;

constexpr uint32_t kFlagInlineLog = 0x800;
// Directories keep an index table that each leaf entry names.
constexpr uint32_t kFlagDirIndex = 0x00200000;
// OS/2 volumes: names compare without regard to case.
constexpr uint32_t kFlagCaseInsensitive = 0x40000000;
constexpr uint32_t kFormatFlags = 0x10200900;
constexpr uint32_t kStateMounted = 0x1;
// An extension of the volume that did not finish: jfs_fsck cannot check
// such a volume (it fails on the mark).
constexpr uint32_t kStateExtendFs = 0x8;

// Inode.
constexpr size_t kInoStamp = 0;
constexpr size_t kInoFileset = 4;
constexpr size_t kInoNumber = 8;
constexpr size_t kInoGeneration = 12;
constexpr size_t kInoExtent = 16;
constexpr size_t kInoSize = 24;
constexpr size_t kInoBlocks = 32;
constexpr size_t kInoLinks = 40;
constexpr size_t kInoMode = 52;
constexpr size_t kInoTimes = 56;  // access, change, modification, creation
constexpr size_t kInoAcl = 88;    // access control list descriptor
constexpr size_t kInoEa = 104;
constexpr size_t kInoNextIndex = 120;
constexpr size_t kInoIndexTable = 128;
constexpr size_t kInoIndexTableBytes = 96;
constexpr size_t kInoMapGeneration = 136;
constexpr size_t kInoRoot = 224;
constexpr size_t kInoRootBytes = 288;

constexpr uint32_t kFilesetAggregate = 1;
constexpr uint32_t kFilesetFiles = 16;

constexpr uint32_t kModeType = 0xF000;
constexpr uint32_t kModeFifo = 0x1000;
constexpr uint32_t kModeChar = 0x2000;
constexpr uint32_t kModeDir = 0x4000;
constexpr uint32_t kModeBlock = 0x6000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeSymlink = 0xA000;
constexpr uint32_t kModeSocket = 0xC000;
constexpr uint32_t kModeJournalled = 0x10000;
constexpr uint32_t kModeSparse = 0x20000;
constexpr uint32_t kModeInlineEa = 0x40000;
constexpr uint32_t kModeSpecialFile = 0x18000;

constexpr uint8_t kEaInExtent = 0x20;
constexpr uint8_t kEaInline = 0x40;  // the list fills the in-line area

// Xtree page or root; entries of 16 bytes, the header filling entries 0-1.
constexpr size_t kXtFlag = 16;
constexpr size_t kXtNextIndex = 18;
constexpr size_t kXtMaxEntry = 20;
constexpr size_t kXtSelf = 24;
constexpr size_t kXtEntryBytes = 16;
constexpr uint32_t kXtFirstEntry = 2;
constexpr uint32_t kXtRootEntries = 18;
// A file's root while its last eight slots hold the in-line attributes.
constexpr uint32_t kXtRootInlineEntries = 10;
// A directory index table's xtree root at inode offset 128: header and 4 entries.
constexpr uint32_t kXtIndexRootEntries = 6;
constexpr uint32_t kXtPageEntries = kPageSize / kXtEntryBytes;
constexpr size_t kXadExtent = 8;  // extent descriptor inside an entry
// An entry's flag byte (offset 0): new, extended, compressed, not yet
// written and copied-on-write are its only kinds.
constexpr uint8_t kXadFlags = 0x1F;

constexpr uint8_t kBtRoot = 0x01;
constexpr uint8_t kBtLeaf = 0x02;
constexpr uint8_t kBtInternal = 0x04;
constexpr uint8_t kBtIndex = 0x80;

// Dtree root (inside the inode) and page; 32-byte slots, slot 0 the header.
constexpr size_t kDtFlag = 16;
constexpr size_t kDtCount = 17;
constexpr size_t kDtFreeCount = 18;
constexpr size_t kDtFreeList = 19;
constexpr size_t kDtParent = 20;
constexpr size_t kDtRootTable = 24;
constexpr size_t kDtMaxSlot = 20;
constexpr size_t kDtTableSlot = 21;
constexpr size_t kDtSelf = 24;
constexpr size_t kDtSlotBytes = 32;
constexpr uint32_t kDtRootSlots = 9;
// Name units in a dtree entry's own slot (13 in a leaf entry of a volume
// without index tables, which has no index field), and in each further slot
// of its name's chain.
constexpr uint32_t kHeadUnits = 11;
constexpr uint32_t kLegacyLeafUnits = 13;
constexpr uint32_t kContinuationUnits = 15;

// A symbolic link shorter than this many bytes lies in the inode itself,
// from offset 256 on and, from 128 bytes, over the in-line attribute area
// too (the kernel then clears kModeInlineEa); a longer one is a file whose
// xtree maps the blocks that hold it.
constexpr uint64_t kInodeSymlinkLimit = 256;

inline bool SymlinkInInode(uint64_t size) {
  return size < kInodeSymlinkLimit;
}

// Directory index table slot.
constexpr size_t kDirSlotBytes = 8;
constexpr uint32_t kInlineIndexLimit = 14;  // next free index up to this: inline

// Block-map control page.
constexpr size_t kBmBlocks = 0;
constexpr size_t kBmFree = 8;
constexpr size_t kBmL2PerPage = 16;
constexpr size_t kBmGroups = 20;
constexpr size_t kBmMaxLevel = 24;
constexpr size_t kBmMaxGroup = 28;
constexpr size_t kBmPrefGroup = 32;
constexpr size_t kBmAgLevel = 36;
constexpr size_t kBmAgHeight = 40;
constexpr size_t kBmAgWidth = 44;
constexpr size_t kBmAgStart = 48;
constexpr size_t kBmL2AgSize = 52;
constexpr size_t kBmAgFree = 56;
constexpr size_t kBmAgSize = 1080;
constexpr size_t kBmMaxFreeBuddy = 1088;

// Control page of levels 0-2.
constexpr size_t kCtlLeaves = 0;
constexpr size_t kCtlL2Leaves = 4;
constexpr size_t kCtlLeafIndex = 8;
constexpr size_t kCtlHeight = 12;
constexpr size_t kCtlBudMin = 16;
constexpr size_t kCtlTree = 17;
constexpr uint32_t kCtlLeafCount = 1024;

// Dmap.
constexpr size_t kDmBlocks = 0;
constexpr size_t kDmFree = 4;
constexpr size_t kDmStart = 8;
constexpr size_t kDmTree = 16;  // leaves, log2, first leaf, height, smallest buddy
constexpr size_t kDmTreeNodes = 33;
constexpr size_t kDmWorkMap = 2048;
constexpr size_t kDmPersistMap = 3072;
constexpr uint32_t kDmWords = 256;

// Inode-map control page.
constexpr size_t kImFreeIag = 0;
constexpr size_t kImIagCount = 4;
constexpr size_t kImInodes = 8;
constexpr size_t kImFreeInodes = 12;
constexpr size_t kImExtentBlocks = 16;
constexpr size_t kImExtentShift = 20;
constexpr size_t kImGroups = 2048;

// Inode allocation group.
constexpr size_t kIagGroupStart = 0;
constexpr size_t kIagNumber = 8;
constexpr size_t kIagInodeFree = 12;
constexpr size_t kIagExtentFree = 20;
constexpr size_t kIagFreeLink = 28;
constexpr size_t kIagFullSummary = 32;
constexpr size_t kIagBackedSummary = 48;
constexpr size_t kIagFreeInodes = 64;
constexpr size_t kIagFreeExtents = 68;
constexpr size_t kIagWorkMap = 2048;
constexpr size_t kIagPersistMap = 2560;
constexpr size_t kIagExtents = 3072;

// An extent descriptor: 24-bit length, 40-bit address.
struct Extent {
  uint32_t length = 0;
  uint64_t address = 0;
};

inline Extent LoadExtent(const uint8_t* p) {
  return {Common::LoadLe24(p), (uint64_t{p[3]} << 32) | Common::LoadLe32(p + 4)};
}

inline void StoreExtent(uint8_t* p, uint32_t length, uint64_t address) {
  Common::StoreLe24(p, length);
  p[3] = static_cast<uint8_t>(address >> 32);
  Common::StoreLe32(p + 4, static_cast<uint32_t>(address));
}

// The slots (header included) a tree root inside an inode may fill: the
// count its header holds, at most `limit`. The check accepts only the counts
// the kernel writes (FileRootSlots, kXtIndexRootEntries), so that on a
// checked volume this is the header's count.
inline uint32_t XtreeRootSlots(const uint8_t* root, uint32_t limit) {
  const uint32_t slots = Common::LoadLe16(root + kXtMaxEntry);
  return slots > kXtFirstEntry && slots < limit ? slots : limit;
}

// The slots (header included) the xtree root of a file or symbolic link may
// fill, as the kernel keeps it and jfs_fsck requires it: all 18, or 10 while
// the inode's in-line attribute area (the root's last eight slots) is kept
// free for attributes or holds them. 0 for any other count in the header.
inline uint32_t FileRootSlots(const uint8_t* inode) {
  const uint32_t slots = Common::LoadLe16(inode + kInoRoot + kXtMaxEntry);
  if (slots == kXtRootEntries) return slots;
  const bool inlineArea =
      (Common::LoadLe32(inode + kInoMode) & kModeInlineEa) != 0 || (inode[kInoEa] & kEaInline) != 0;
  return slots == kXtRootInlineEntries && inlineArea ? slots : 0;
}

// The 40-bit file offset of an xtree entry.
inline uint64_t LoadXadOffset(const uint8_t* entry) {
  return (uint64_t{entry[3]} << 32) | Common::LoadLe32(entry + 4);
}

// A map word with its first item in the most significant bit, turned so
// that item i becomes bit i (least significant bit first).
inline uint32_t TurnWord(uint32_t w) {
  w = ((w >> 1) & 0x55555555u) | ((w & 0x55555555u) << 1);
  w = ((w >> 2) & 0x33333333u) | ((w & 0x33333333u) << 2);
  w = ((w >> 4) & 0x0F0F0F0Fu) | ((w & 0x0F0F0F0Fu) << 4);
  w = ((w >> 8) & 0x00FF00FFu) | ((w & 0x00FF00FFu) << 8);
  return (w >> 16) | (w << 16);
}

// Log2 of the largest free aligned run of a dmap word (first block in bit 31).
int8_t DmapWordValue(uint32_t w);

// Rebuilds working maps, summaries, counts and free lists of the fileset
// inode map (control page and IAGs in order) from the persistent maps;
// `freeExtent` receives each extent whose inodes are all free.
void RebuildInodeMap(uint8_t* control, const std::vector<uint8_t*>& iags, uint32_t agSize,
                     uint32_t extentBlocks, uint64_t blockCount,
                     const std::function<void(const Extent&)>& freeExtent);

// Whether an aggregate inode is a special file as formatting leaves it.
inline bool IsFormattedSpecialInode(const uint8_t* inode) {
  return (Common::LoadLe32(inode + kInoMode) & kModeSpecialFile) == kModeSpecialFile &&
         Common::LoadLe32(inode + kInoFileset) == kFilesetAggregate &&
         Common::LoadLe32(inode + kInoLinks) == 1 &&
         Common::LoadLe32(inode + kInoGeneration) == 1 &&
         (inode[kInoRoot + kXtFlag] & kBtRoot) != 0;
}

// The page of the block-map file that holds dmap n.
inline uint64_t DmapPage(uint64_t n) {
  return n + n / 1024 + n / (uint64_t{1} << 20) + 4;
}

}  // namespace resizer::jfs
