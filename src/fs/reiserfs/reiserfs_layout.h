// The on-disk layout of ReiserFS 3.5 and 3.6 volumes: superblock fields,
// tree node and item heads, keys, stat data and journal blocks. All
// integers are little-endian; bitmaps keep block i in bit (i mod 8) of byte
// (i div 8).
#pragma once

#include <cstdint>

namespace resizer::reiserfs {

// The superblock lies at byte 65536 (both formats handled here).
inline constexpr uint64_t kSuperblockOffset = 65536;
inline constexpr uint32_t kOldSuperblockBytes = 76;  // 3.5
inline constexpr uint32_t kSuperblockBytes = 204;    // 3.6
// A 3.5 volume of the oldest layout keeps its superblock at 8 KiB.
inline constexpr uint64_t kOldSuperblockOffset = 8192;

// Superblock fields.
inline constexpr uint32_t kSbBlockCount = 0;
inline constexpr uint32_t kSbFreeBlocks = 4;
inline constexpr uint32_t kSbRoot = 8;
inline constexpr uint32_t kSbJournalStart = 12;  // journal parameters: 12 to 43
inline constexpr uint32_t kSbJournalDevice = 16;
inline constexpr uint32_t kSbJournalSize = 20;
inline constexpr uint32_t kSbJournalTransMax = 24;
inline constexpr uint32_t kSbJournalMagic = 28;
inline constexpr uint32_t kSbJournalMaxBatch = 32;
inline constexpr uint32_t kSbJournalCommitAge = 36;
inline constexpr uint32_t kSbJournalTransAge = 40;
inline constexpr uint32_t kSbJournalParamBytes = 32;
inline constexpr uint32_t kSbBlockSize = 44;
inline constexpr uint32_t kSbOidMaxSize = 46;
inline constexpr uint32_t kSbOidCurrentSize = 48;
inline constexpr uint32_t kSbUmountState = 50;
inline constexpr uint32_t kSbMagic = 52;
inline constexpr uint32_t kSbHash = 64;
inline constexpr uint32_t kSbTreeHeight = 68;  // the root's level + 1
inline constexpr uint32_t kSbBitmapCount = 70;
inline constexpr uint32_t kSbVersion = 72;
inline constexpr uint32_t kSbUuid = 84;
inline constexpr uint32_t kSbLabel = 100;
inline constexpr uint32_t kSbLabelBytes = 16;
// The object-id map follows the 3.6 superblock: pairs of first used and
// first free ids; a new volume holds [1, 3).
inline constexpr uint32_t kSbObjectIdMap = 204;

inline constexpr char kMagic35[] = "ReIsErFs";
inline constexpr char kMagic36[] = "ReIsEr2Fs";
inline constexpr char kMagicRelocated[] = "ReIsEr3Fs";

// Tree nodes: the block head.
inline constexpr uint32_t kBlockHeadBytes = 24;
inline constexpr uint32_t kNodeLevel = 0;
inline constexpr uint32_t kNodeItems = 2;
inline constexpr uint32_t kNodeFreeSpace = 4;
inline constexpr uint32_t kNodeRightKey = 8;
inline constexpr uint16_t kLeafLevel = 1;
inline constexpr uint16_t kMaxLevel = 5;

inline constexpr uint32_t kKeyBytes = 16;
inline constexpr uint32_t kChildBytes = 8;

// Leaf item heads.
inline constexpr uint32_t kItemHeadBytes = 24;
inline constexpr uint32_t kIhKey = 0;
inline constexpr uint32_t kIhCount = 16;
inline constexpr uint32_t kIhLength = 18;
inline constexpr uint32_t kIhLocation = 20;
inline constexpr uint32_t kIhVersion = 22;

// Item types.
enum class ItemType { kStatData, kIndirect, kDirect, kDirectory, kOther };
inline constexpr uint32_t kUniquenessStatData = 0;
inline constexpr uint32_t kUniquenessIndirect = 0xFFFFFFFEu;
inline constexpr uint32_t kUniquenessDirect = 0xFFFFFFFFu;
inline constexpr uint32_t kUniquenessDirectory = 500;
// The low 60 bits of a 3.6 key's offset word.
inline constexpr uint64_t kKeyOffsetMask = (uint64_t{1} << 60) - 1;
// Keys of this directory id are the kernel's links of unlinked files that
// are still open: they belong to no object of the tree.
inline constexpr uint32_t kSaveLinkDirId = 0xFFFFFFFFu;

// Directory entry heads at the start of a directory item.
inline constexpr uint32_t kEntryHeadBytes = 16;
inline constexpr uint32_t kDehOffset = 0;
inline constexpr uint32_t kDehDirId = 4;
inline constexpr uint32_t kDehObjectId = 8;
inline constexpr uint32_t kDehLocation = 12;
inline constexpr uint32_t kDehState = 14;
// The root folder's key, and the key its ".." names.
inline constexpr uint32_t kRootDirId = 1;
inline constexpr uint32_t kRootObjectId = 2;
inline constexpr uint32_t kRootParentDirId = 0;
inline constexpr uint32_t kRootParentObjectId = 1;
// The offsets of the entries "." and "..": the hash of those names.
inline constexpr uint32_t kDotOffset = 1;
inline constexpr uint32_t kDotDotOffset = 2;
// The one state a settled entry has: visible (bit 2), without the other
// bits (bit 0 "has stat data" is never set on a volume at rest).
inline constexpr uint16_t kEntryVisible = 4;

// Stat data.
inline constexpr uint32_t kStatData36Bytes = 44;
inline constexpr uint32_t kStatData35Bytes = 32;

// Journal.
inline constexpr uint32_t kJhLastFlushedId = 0;
inline constexpr uint32_t kJhFirstUnflushed = 4;
inline constexpr uint32_t kJhMountId = 8;
inline constexpr uint32_t kJhParams = 12;         // superblock bytes 12 to 43
inline constexpr uint32_t kJhTransMax = 12 + 12;  // fourth word of the parameters
inline constexpr uint32_t kJdTransId = 0;
inline constexpr uint32_t kJdLength = 4;
inline constexpr uint32_t kJdMountId = 8;
inline constexpr uint32_t kJdRealBlocks = 12;
inline constexpr uint32_t kJcRealBlocks = 8;
inline constexpr uint32_t kJournalTailBytes = 12;  // "ReIsErLB" at block size - 12
inline constexpr char kJournalDescMagic[] = "ReIsErLB";
inline constexpr uint32_t kDefaultTransMax = 1024;
// A scan of a journal without a valid header finds only transactions of
// mounts from this id on.
inline constexpr uint32_t kFirstScannedMountId = 9;

// Block numbers a description block holds; the commit block holds the rest.
inline constexpr uint32_t DescriptionSlots(uint32_t blockSize) {
  return (blockSize - 24) / 4;
}

}  // namespace resizer::reiserfs
