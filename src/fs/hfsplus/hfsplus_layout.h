// The on-disk layout of HFS Plus and HFSX: every offset, size and constant
// of the volume header, fork records, B-tree nodes and catalog records that
// the processor reads or writes. All integers on the volume are big-endian;
// the journal's own headers are little-endian (hfsplus_journal_format.h).
#pragma once

#include <cstdint>

#include "common/byte_order.h"

namespace resizer::hfsplus {

// Volume header: 512 bytes at byte 1024 of the volume.
inline constexpr uint32_t kHeaderOffset = 1024;
inline constexpr uint32_t kHeaderBytes = 512;
// Boot blocks and volume header: no file extent starts in these bytes.
inline constexpr uint32_t kReservedBytes = 1536;

enum HeaderField : uint32_t {
  kHdrSignature = 0,
  kHdrVersion = 2,
  kHdrAttributes = 4,
  kHdrLastMountedVersion = 8,
  kHdrJournalInfoBlock = 12,
  kHdrCreateDate = 16,
  kHdrModifyDate = 20,
  kHdrBackupDate = 24,
  kHdrCheckedDate = 28,
  kHdrFileCount = 32,
  kHdrFolderCount = 36,
  kHdrBlockSize = 40,
  kHdrTotalBlocks = 44,
  kHdrFreeBlocks = 48,
  kHdrNextAllocation = 52,
  kHdrResourceClump = 56,
  kHdrDataClump = 60,
  kHdrNextCatalogId = 64,
  kHdrWriteCount = 68,
  kHdrEncodings = 72,
  kHdrFinderInfo = 80,
  kHdrVolumeId = 104,  // finder information words 6 and 7
  kHdrAllocationFork = 112,
  kHdrExtentsFork = 192,
  kHdrCatalogFork = 272,
  kHdrAttributesFork = 352,
  kHdrStartupFork = 432,
};

inline constexpr uint16_t kSignatureHfsPlus = 0x482B;  // "H+"
inline constexpr uint16_t kSignatureHfsx = 0x4858;     // "HX"
inline constexpr uint16_t kVersionHfsPlus = 4;
inline constexpr uint16_t kVersionHfsx = 5;
// Set while no driver has the volume mounted for writing: the Linux
// driver clears it when it mounts the volume read-write and sets it again
// when it unmounts it, and mounts a volume without it read-only.
inline constexpr uint32_t kAttrUnmounted = 0x100;
// Set by the Linux driver while it has the volume mounted read-write.
inline constexpr uint32_t kAttrInconsistent = 0x800;
inline constexpr uint32_t kAttrJournaled = 0x2000;
// Catalog IDs have wrapped past 2^32 - 1 and are handed out again.
inline constexpr uint32_t kAttrIdsReused = 0x1000;
// The catalog's unused nodes hold zeros: the Linux driver then clears every
// catalog node it frees, and fsck.hfsplus checks that they are clear.
inline constexpr uint32_t kAttrUnusedNodesZeroed = 0x80000000;

// Catalog node IDs of the special files.
enum FileId : uint32_t {
  kRootParentId = 1,
  kRootFolderId = 2,
  kExtentsFileId = 3,
  kCatalogFileId = 4,
  kAllocationFileId = 6,
  kStartupFileId = 7,
  kAttributesFileId = 8,
  kFirstUserId = 16,
};

// Fork record: 80 bytes, eight extents from offset 16.
inline constexpr uint32_t kForkBytes = 80;
inline constexpr uint32_t kForkLogicalSize = 0;
inline constexpr uint32_t kForkClumpSize = 8;
inline constexpr uint32_t kForkTotalBlocks = 12;
inline constexpr uint32_t kForkExtents = 16;
inline constexpr uint32_t kExtentsPerRecord = 8;
inline constexpr uint32_t kExtentBytes = 8;

struct Extent {
  uint32_t start = 0;
  uint32_t count = 0;
};

// The i-th extent (0 to 7) of eight extent descriptors at `p`.
inline Extent ExtentAt(const uint8_t* extents, uint32_t i) {
  return {Common::LoadBe32(extents + i * kExtentBytes),
          Common::LoadBe32(extents + i * kExtentBytes + 4)};
}

// B-tree node descriptor: 14 bytes at the start of every node.
inline constexpr uint32_t kNodeDescriptorBytes = 14;
enum NodeKind : int8_t { kLeafNode = -1, kIndexNode = 0, kHeaderNode = 1, kMapNode = 2 };
inline constexpr uint32_t kNodeForward = 0;
inline constexpr uint32_t kNodeBackward = 4;
inline constexpr uint32_t kNodeKind = 8;
inline constexpr uint32_t kNodeHeight = 9;
inline constexpr uint32_t kNodeRecords = 10;

// Header node: header record at 14, user data at 120, node map at 248.
inline constexpr uint32_t kHeaderRecordOffset = 14;
inline constexpr uint32_t kHeaderRecordBytes = 106;
inline constexpr uint32_t kUserDataOffset = 120;
inline constexpr uint32_t kHeaderMapOffset = 248;
// Bytes of a node that the header node's map record does not use.
inline constexpr uint32_t kHeaderMapOverhead = 256;
// A map node's one record starts at 14 and leaves 20 bytes of the node.
inline constexpr uint32_t kMapNodeOverhead = 20;

enum HeaderRecordField : uint32_t {
  kBtDepth = 0,
  kBtRoot = 2,
  kBtLeafRecords = 6,
  kBtFirstLeaf = 10,
  kBtLastLeaf = 14,
  kBtNodeSize = 18,
  kBtMaxKeyLength = 20,
  kBtTotalNodes = 22,
  kBtFreeNodes = 26,
  kBtClumpSize = 32,
  kBtTreeType = 36,
  kBtKeyCompareType = 37,
  kBtAttributes = 38,
};

inline constexpr uint8_t kCompareCaseFolding = 0xCF;
inline constexpr uint8_t kCompareBinary = 0xBC;
inline constexpr uint32_t kBtBigKeys = 0x2;
inline constexpr uint32_t kBtVariableIndexKeys = 0x4;

// Key lengths and offsets inside a key (after its 16-bit length).
inline constexpr uint16_t kExtentKeyLength = 10;
inline constexpr uint8_t kDataFork = 0;
inline constexpr uint32_t kCatalogKeyName = 8;  // from the key's start: length, parent, count

// Catalog record types.
enum CatalogRecordType : uint16_t {
  kFolderRecord = 1,
  kFileRecord = 2,
  kFolderThreadRecord = 3,
  kFileThreadRecord = 4,
};
inline constexpr uint32_t kFolderRecordBytes = 88;
inline constexpr uint32_t kFileRecordBytes = 248;
inline constexpr uint32_t kFileRecordDataFork = 88;

// Attributes file records: a 32-bit type and 4 reserved bytes, then a fork
// (fork data: the attribute's first eight extents) or eight more extents.
inline constexpr uint32_t kAttrRecordForkData = 0x20;
inline constexpr uint32_t kAttrRecordExtents = 0x30;
inline constexpr uint32_t kAttrRecordBody = 8;
inline constexpr uint32_t kMaxNameUnits = 255;

// Seconds from 1904-01-01 to 1970-01-01.
inline constexpr uint32_t kMacEpochOffset = 2082844800u;

}  // namespace resizer::hfsplus
