// The on-disk layout of XFS (versions 4 and 5) as far as the processor reads
// it: the superblock, the allocation-group headers (AGF, AGI and AGFL), the
// blocks of the per-group B-trees (free space by block and by size, inodes,
// free inodes, reference counts, reverse mappings), the inodes with their
// forks' extent records and bmap B-tree blocks, and the metadata blocks the
// forks map (directory, attribute and symbolic-link blocks). Every structure
// is big-endian; version 5 metadata carries a little-endian CRC-32C.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_order.h"

namespace resizer::xfs {

inline constexpr uint32_t kSuperblockMagic = 0x58465342;  // "XFSB"
inline constexpr uint32_t kAgfMagic = 0x58414746;         // "XAGF"
inline constexpr uint32_t kAgflMagic = 0x5841464C;        // "XAFL"
inline constexpr uint32_t kBnoMagicV4 = 0x41425442;       // "ABTB"
inline constexpr uint32_t kBnoMagicV5 = 0x41423342;       // "AB3B"
inline constexpr uint32_t kAgiMagic = 0x58414749;         // "XAGI"
inline constexpr uint16_t kInodeMagic = 0x494E;           // "IN"

// Superblock fields.
inline constexpr size_t kSbBytesUsed = 264;
inline constexpr size_t kSbBytesUsedV4 = 208;  // version 4 ends before the feature words
inline constexpr size_t kSbNameOffset = 108;
inline constexpr size_t kSbNameBytes = 12;
inline constexpr size_t kSbCrcOffset = 224;

// AGF, AGFL and B-tree block fields.
inline constexpr size_t kAgfCrcOffset = 216;
inline constexpr size_t kAgfUuidOffset = 64;
inline constexpr size_t kAgfLsnOffset = 208;
inline constexpr size_t kAgflHeaderV5 = 36;
inline constexpr size_t kAgflCrcOffset = 32;
inline constexpr size_t kAgflLsnOffset = 24;
inline constexpr size_t kBtreeHeaderV4 = 16;
inline constexpr size_t kBtreeHeaderV5 = 56;
inline constexpr size_t kBtreeCrcOffset = 52;
inline constexpr size_t kBtreeBlockNumberOffset = 16;  // v5: own address, 512-byte units
inline constexpr size_t kBtreeUuidOffset = 32;
inline constexpr size_t kBtreeOwnerOffset = 48;  // v5: the group the block belongs to
inline constexpr size_t kBtreeLsnOffset = 24;    // v5: the log sequence number

// AGI fields.
inline constexpr size_t kAgiCrcOffset = 312;
inline constexpr size_t kAgiUuidOffset = 296;
inline constexpr size_t kAgiLsnOffset = 320;

// Inode core fields (version 3 inodes on version 5 volumes from the CRC on).
inline constexpr size_t kInodeMode = 2;
inline constexpr size_t kInodeVersion = 4;
inline constexpr size_t kInodeFormat = 5;
inline constexpr size_t kInodeSize = 56;         // bytes of the file
inline constexpr size_t kInodeBlocks = 64;       // blocks of both forks and their B-trees
inline constexpr size_t kInodeExtSize = 72;      // extent size hint, in blocks
inline constexpr size_t kInodeExtents = 76;      // data-fork extent records
inline constexpr size_t kInodeAttrExtents = 80;  // attribute-fork extent records (16 bits)
inline constexpr size_t kInodeForkOffset =
    82;  // attribute fork, 8-byte units into the literal area
inline constexpr size_t kInodeAttrFormat = 83;
inline constexpr size_t kInodeFlags = 90;
inline constexpr size_t kInodeNextUnlinked = 96;  // next inode of an unlinked list
inline constexpr size_t kInodeCrcOffset = 100;
inline constexpr size_t kInodeFlags2 = 120;      // 64 bits, version 3 inodes
inline constexpr size_t kInodeCowExtSize = 128;  // copy-on-write extent size hint
inline constexpr size_t kInodeNumber = 152;
inline constexpr size_t kInodeUuid = 160;
// Where the forks' literal area starts: after the core of a version 1 or 2
// inode (version 4 volumes) or of a version 3 inode.
inline constexpr size_t kInodeCoreV4 = 100;
inline constexpr size_t kInodeCoreV5 = 176;

// Inode flags (16 bits at kInodeFlags) and, on version 3 inodes, the
// second flag word (64 bits at kInodeFlags2).
inline constexpr uint16_t kInodeFlagRealtime = 0x1;     // data extents address the realtime device
inline constexpr uint16_t kInodeFlagNewRtBitmap = 0x4;  // only the realtime bitmap's inode
inline constexpr uint16_t kInodeFlagRtInherit = 0x100, kInodeFlagProjInherit = 0x200,
                          kInodeFlagNoSymlinks = 0x400, kInodeFlagExtSize = 0x800,
                          kInodeFlagExtSizeInherit = 0x1000;
inline constexpr uint16_t kInodeFlagsKnown = 0x7FFF;
inline constexpr uint64_t kInodeFlag2Dax = 0x1, kInodeFlag2Reflink = 0x2,
                          kInodeFlag2CowExtSize = 0x4, kInodeFlag2BigTime = 0x8,
                          kInodeFlag2LargeExtentCounts = 0x10;
inline constexpr uint64_t kInodeFlags2Known = 0x1F;
// The longest extent a record can describe: the bound of the size hints.
inline constexpr uint64_t kMaxExtentBlocks = (uint64_t{1} << 21) - 1;

// File types (the mode's top bits) and fork formats.
inline constexpr uint16_t kModeTypeMask = 0xF000;
inline constexpr uint16_t kModeFifo = 0x1000, kModeCharDevice = 0x2000, kModeDirectory = 0x4000,
                          kModeBlockDevice = 0x6000, kModeRegular = 0x8000, kModeSymlink = 0xA000,
                          kModeSocket = 0xC000;
enum ForkFormat : uint8_t {
  kForkDevice = 0,
  kForkLocal = 1,
  kForkExtents = 2,
  kForkBtree = 3,
};
// The group-relative inode number that ends a list, or names none.
inline constexpr uint32_t kNullInode = 0xFFFFFFFF;
// A group-relative block number that names none (an unused free-list slot).
inline constexpr uint32_t kNullAgBlock = 0xFFFFFFFF;
// Inodes of one chunk, and of one bit of a sparse chunk's hole mask.
inline constexpr uint32_t kInodesPerChunk = 64;
inline constexpr uint32_t kInodesPerHoleBit = 4;

// The version word's bit of volumes whose names compare without ASCII case.
inline constexpr uint16_t kVersionCaseFolded = 0x4000;
// The version word's bit of volumes whose log is of version 2 (larger
// records, more of them in flight).
inline constexpr uint16_t kVersionLog2 = 0x0400;

// Read-only compatible features (version 5).
inline constexpr uint32_t kRoCompatFreeInodeTree = 1;
inline constexpr uint32_t kRoCompatReverseMap = 2;
inline constexpr uint32_t kRoCompatReflink = 4;
inline constexpr uint32_t kRoCompatInodeTreeCounts = 8;  // the AGI counts its trees' blocks

// A directory kept inside its inode (short form): a header of the entry
// count, the count of 8-byte inode numbers and the parent's number (4
// bytes, or 8 when that count is not 0), then per entry the name's length,
// the entry's offset in the directory block it would take (16 bits), the
// name, its file type (with the file-type feature) and its inode number.
inline constexpr uint64_t kMaxShortInode = 0xFFFFFFFFu;
// Directory entry file types.
enum FileType : uint8_t {
  kFtUnknown = 0,
  kFtRegular = 1,
  kFtDirectory = 2,
  kFtCharDevice = 3,
  kFtBlockDevice = 4,
  kFtFifo = 5,
  kFtSocket = 6,
  kFtSymlink = 7,
  kFtCount = 8,
};
// The entry file type of a mode's file type (kFtUnknown for none).
FileType FileTypeOfMode(uint16_t mode);

// The owners a reverse-mapping record names other than an inode (the
// 64-bit owner field, counted down from all ones): the group's headers, the
// internal log, the free-space and reverse-mapping trees with the free list,
// the inode trees, inode chunks, the reference-count tree, and copy-on-write
// staging.
inline constexpr uint64_t kMapOwnerHeaders = ~uint64_t{2};
inline constexpr uint64_t kMapOwnerLog = ~uint64_t{3};
inline constexpr uint64_t kMapOwnerGroupTrees = ~uint64_t{4};
inline constexpr uint64_t kMapOwnerInodeTrees = ~uint64_t{5};
inline constexpr uint64_t kMapOwnerInodes = ~uint64_t{6};
inline constexpr uint64_t kMapOwnerRefcountTree = ~uint64_t{7};
inline constexpr uint64_t kMapOwnerStaging = ~uint64_t{8};
// A reverse-mapping record's offset field: the file offset (54 bits) under
// three flags (an attribute fork's, a bmap B-tree block, unwritten data);
// the bits between are zero.
inline constexpr uint64_t kMapAttributeFork = uint64_t{1} << 63;
inline constexpr uint64_t kMapBmapBlock = uint64_t{1} << 62;
inline constexpr uint64_t kMapUnwritten = uint64_t{1} << 61;
inline constexpr uint64_t kMapOffsetMask = (uint64_t{1} << 54) - 1;

// The shape of a per-group B-tree of short (32-bit) block pointers: its
// magics, the bytes of a leaf record and of a node's key (a low and a high
// key for trees whose records may overlap), and the owner the reverse
// mapping names for its blocks.
struct TreeShape {
  const char* name;
  uint32_t magicV4;  // 0: the tree exists on version 5 only
  uint32_t magicV5;
  uint32_t recordBytes;
  uint32_t keyBytes;
  uint64_t mapOwner;
};
inline constexpr TreeShape kBnoTree{"by-block free space", kBnoMagicV4, kBnoMagicV5, 8, 8,
                                    kMapOwnerGroupTrees};
inline constexpr TreeShape kCntTree{
    "by-size free space", 0x41425443 /* ABTC */, 0x41423343 /* AB3C */, 8, 8, kMapOwnerGroupTrees};
inline constexpr TreeShape kInoTree{"inode", 0x49414254 /* IABT */, 0x49414233 /* IAB3 */, 16,
                                    4,       kMapOwnerInodeTrees};
inline constexpr TreeShape kFinoTree{
    "free inode", 0x46494254 /* FIBT */, 0x46494233 /* FIB3 */, 16, 4, kMapOwnerInodeTrees};
inline constexpr TreeShape kRefcountTree{"reference count",    0, 0x52334643 /* R3FC */, 12, 4,
                                         kMapOwnerRefcountTree};
inline constexpr TreeShape kRmapTree{"reverse mapping",  0, 0x524D4233 /* RMB3 */, 24, 40,
                                     kMapOwnerGroupTrees};

// A well-mixed 64-bit digest of a free extent (group-relative first block,
// length), so that two lists of extents can be compared by the sum of their
// digests without keeping either.
inline uint64_t FreeExtentDigest(uint64_t start, uint64_t length) {
  uint64_t x = (start << 32 | length) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The extent record of a fork, 128 packed bits: an unwritten flag, the file
// offset (54 bits), the start (52 bits, a group number above the group-block
// bits of the superblock) and the length (21 bits), in blocks.
inline constexpr size_t kExtentRecordBytes = 16;
inline constexpr uint64_t kMaxFileBlocks = uint64_t{1} << 54;
struct Extent {
  uint64_t offset = 0;
  uint64_t start = 0;
  uint64_t count = 0;
  bool unwritten = false;
};
Extent DecodeExtent(const uint8_t* record);

// A fork in B-tree format: the root in the inode (level, record count, then
// keys and pointers, each array sized for the fork's room) and blocks of the
// bmap B-tree with a long header: magic, level, record count, two sibling
// pointers; on version 5 also the block's own address, the log sequence, the
// metadata UUID, the owning inode and a CRC. Keys are file offsets and
// pointers are 64-bit blocks in the superblock's group-block form.
inline constexpr size_t kBmapRootHeader = 4;
inline constexpr uint32_t kBmapMagicV4 = 0x424D4150;  // "BMAP"
inline constexpr uint32_t kBmapMagicV5 = 0x424D4133;  // "BMA3"
inline constexpr size_t kBmapHeaderV4 = 24;
inline constexpr size_t kBmapHeaderV5 = 72;
inline constexpr size_t kBmapLeftSibling = 8, kBmapRightSibling = 16;
// Higher bmap trees than this do not fit a file of 2^54 blocks.
inline constexpr uint32_t kMaxBmapLevels = 16;

// Directory blocks (of the superblock's directory-block size) by their
// place in the directory's file: entries below 32 GiB, leaves and their
// B-tree nodes below 64 GiB, free-space index blocks below 96 GiB.
inline constexpr uint64_t kDirSpaceBytes = uint64_t{32} << 30;
inline constexpr uint32_t kDirBlockMagicV4 = 0x58443242;  // "XD2B", a one-block directory
inline constexpr uint32_t kDirBlockMagicV5 = 0x58444233;  // "XDB3"
inline constexpr uint32_t kDirDataMagicV4 = 0x58443244;   // "XD2D"
inline constexpr uint32_t kDirDataMagicV5 = 0x58444433;   // "XDD3"
inline constexpr uint32_t kDirFreeMagicV4 = 0x58443246;   // "XD2F"
inline constexpr uint32_t kDirFreeMagicV5 = 0x58444633;   // "XDF3"
// 16-bit magics of the blocks with a directory/attribute B-tree header.
inline constexpr uint16_t kDirLeaf1MagicV4 = 0xD2F1, kDirLeaf1MagicV5 = 0x3DF1;
inline constexpr uint16_t kDirLeafNMagicV4 = 0xD2FF, kDirLeafNMagicV5 = 0x3DFF;
inline constexpr uint16_t kDaNodeMagicV4 = 0xFEBE, kDaNodeMagicV5 = 0x3EBE;
// The most levels of nodes above the leaves of a directory or attribute tree.
inline constexpr uint32_t kDaMaxNodeLevels = 5;
inline constexpr uint16_t kAttrLeafMagicV4 = 0xFBEE, kAttrLeafMagicV5 = 0x3BEE;
inline constexpr size_t kDaMagicOffset = 8;
// Leaf and node headers: where the entries start, and the entry count
// (a node's level follows it).
inline constexpr size_t kAttrLeafHeaderV4 = 32, kAttrLeafHeaderV5 = 80;
inline constexpr size_t kDaNodeHeaderV4 = 16, kDaNodeHeaderV5 = 64;
inline constexpr size_t kDaCountV4 = 12, kDaCountV5 = 56;
// An attribute leaf's free map: three regions (16-bit start and length).
inline constexpr size_t kAttrLeafFreeMapV4 = 20, kAttrLeafFreeMapV5 = 64, kAttrLeafFreeRegions = 3;
// Version 5 blocks of an attribute value stored outside the leaf, and of a
// symbolic link's target: each block starts with such a header.
inline constexpr uint32_t kAttrRemoteMagic = 0x5841524D;  // "XARM"
inline constexpr uint32_t kSymlinkMagic = 0x58534C4D;     // "XSLM"
inline constexpr size_t kRemoteHeaderBytes = 56;
// The most bytes an attribute's value holds.
inline constexpr uint64_t kAttrValueMaxBytes = 65536;
inline constexpr size_t kRemoteValueOffset = 4;  // where the block's bytes lie in the value
inline constexpr size_t kRemoteBytesOffset = 8;  // bytes of value or target in the block

// Where a self-describing (version 5) block keeps its CRC, its own address
// (in 512-byte units), the metadata UUID, its owning inode and the log
// sequence number of the transaction that wrote it last.
struct BlockHeaderLayout {
  size_t crc;
  size_t address;
  size_t uuid;
  size_t owner;
  size_t lsn;
};
inline constexpr BlockHeaderLayout kDirDataHeader{4, 8, 24, 40, 16};   // block, data, free index
inline constexpr BlockHeaderLayout kDaHeader{12, 16, 32, 48, 24};      // leaves, nodes
inline constexpr BlockHeaderLayout kRemoteHeader{12, 40, 16, 32, 48};  // XARM, XSLM
inline constexpr BlockHeaderLayout kBmapHeader{64, 24, 40, 56, 32};

// A log sequence number is a log cycle (high word) and a sector of the log
// (low word). Version 5 metadata blocks are stamped with the one of the
// transaction that wrote them last, which lies before the log's head; the
// kernel refuses to read a block stamped past the head, and xfs_repair
// reports one stamped at or past it (log recovery would take the block for
// newer than the records it is to replay). All ones: never logged, as some
// blocks mkfs writes are.
inline constexpr uint64_t kNullLsn = ~uint64_t{0};
// True when stamp `a` comes before stamp `b`. Both words compare as signed
// numbers, as xfs_repair and the kernel compare them: a cycle or a sector
// with its top bit set lies before every stamp of a live log, and a block
// carrying one is taken by both.
inline bool LsnBefore(uint64_t a, uint64_t b) {
  const auto cycle = [](uint64_t lsn) { return static_cast<int32_t>(lsn >> 32); };
  const auto sector = [](uint64_t lsn) { return static_cast<int32_t>(lsn & 0xFFFFFFFFu); };
  return cycle(a) != cycle(b) ? cycle(a) < cycle(b) : sector(a) < sector(b);
}
// Keeps in `newest` the later of it and the stamp `lsn`.
inline void NoteLsn(uint64_t lsn, uint64_t* newest) {
  if (lsn != kNullLsn && LsnBefore(*newest, lsn)) *newest = lsn;
}

// True when `block` carries its CRC, `address`, `uuid` and `owner` where
// `layout` says; the block must hold the whole header.
bool SelfDescribingBlockValid(Common::ByteSpan block, const BlockHeaderLayout& layout,
                              uint64_t address, const uint8_t* uuid, uint64_t owner);

// Deeper free-space trees than this cannot exist on a volume the kernel
// mounts; the cap keeps a forged level count from recursing without end.
inline constexpr uint32_t kMaxSpaceTreeLevels = 32;

// What the processor keeps of a superblock that passed every check.
struct Superblock {
  uint32_t blockBytes = 0;
  uint64_t dataBlocks = 0;
  uint8_t uuid[16] = {};
  uint8_t metaUuid[16] = {};  // the UUID stamped in every v5 header
  uint32_t agBlocks = 0;
  uint32_t agCount = 0;
  uint16_t versionWord = 0;
  uint16_t fsSectorBytes = 0;
  uint8_t blockLog = 0;
  uint64_t freeBlocks = 0;
  uint16_t inodeBytes = 0;
  uint8_t inodesPerBlockLog = 0;
  uint8_t agBlockLog = 0;         // bits of a group's block numbers in an inode number
  uint8_t dirBlockLog = 0;        // directory block = block << dirBlockLog
  uint32_t inodeAlignBlocks = 0;  // inode chunks start on multiples of it (0: any block)
  bool realtime = false;          // a realtime device holds blocks
  uint32_t roCompat = 0;          // version 5 only
  bool sparseInodes = false;
  bool bigTime = false;     // timestamps and quota timers of 64 bits
  bool fileTypes = false;   // directory entries carry their file type
  bool lazyCounts = false;  // the AGF counts its free-space trees' blocks
  uint64_t rootInode = 0;
  uint64_t realtimeBitmapInode = 0;
  // The inodes the superblock names besides the root, which no directory
  // names: the realtime bitmap and summary and the quota inodes (0 or all
  // ones where absent).
  uint64_t metadataInodes[5] = {};
  uint64_t logStart = 0;  // group-block form; 0: the log lies on another device
  uint32_t logBlocks = 0;
  bool v5 = false;
  char name[kSbNameBytes] = {};
};

// Bits of a superblock's feature words: incompatible (version 5), the
// second version word (features2) and log-incompatible (version 5).
struct FeatureBits {
  uint32_t incompat = 0;
  uint32_t features2 = 0;
  uint32_t logIncompat = 0;
};

// The bits of a superblock's feature words that this reader does not
// handle (all zero where it handles every one set).
FeatureBits UnknownFeatures(Common::ByteSpan superblock);

// The features `bits` holds by the names mkfs.xfs and xfs_info give them
// ("nrext64"), joined by ", " (incompatible, then features2, then
// log-incompatible, each in bit order); a bit without a name as its word
// and value ("incompat 0x4000").
std::string FeatureNames(const FeatureBits& bits);

enum class SuperblockVerdict {
  kValid,
  kInvalid,
  // An XFS superblock of sound geometry whose feature words name features
  // this reader does not know: recognised, but not to be read.
  kUnknownFeatures,
};

// True when a secondary superblock `copy` (a whole file-system sector) may
// stand in for the primary one `primary`, as xfs_repair judges the copies it
// falls back on: a superblock sound on its own (its second feature word
// holding only known bits), of the primary's version and
// geometry (sizes, counts and logarithms of blocks, groups, the log and its
// sectors and stripe unit, the realtime device, sectors and inodes, the
// inode alignment, the version bits that change the layout and on version
// 5 the feature words but the log's), its free realtime extents within its
// extents, no flags, no quota inodes nor quota flags (the kernel keeps
// those in the primary only) and zeros past its last field.
bool SecondaryMatches(Common::ByteSpan primary, Common::ByteSpan copy);

// Decodes and checks the first kSbBytesUsed bytes of a superblock (magic,
// version, features, geometry with a sound data stripe unit and width).
// The version 5 checksum is checked apart, over the file-system sector.
SuperblockVerdict ParseSuperblock(Common::ByteSpan bytes, Superblock* out);

// The CRC-32C of `bytes` with the 4-byte field at `field` counted as zero.
uint32_t MetadataCrc(Common::ByteSpan bytes, size_t field);
// True when the little-endian CRC stored at `field` matches.
bool CrcMatches(Common::ByteSpan bytes, size_t field);
// Stores the CRC of `bytes` at `field`.
void StoreCrc(Common::MutableByteSpan bytes, size_t field);

}  // namespace resizer::xfs
