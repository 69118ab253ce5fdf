// The on-disk layout of XFS (versions 4 and 5) as far as the processor reads
// it: the superblock, the allocation-group headers (AGF, AGI and AGFL), the
// blocks of the per-group B-trees (free space by block and by size, inodes,
// free inodes, reference counts, reverse mappings) and the inodes. Every
// structure is big-endian; version 5 metadata carries a little-endian
// CRC-32C.
#pragma once

#include <cstdint>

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
inline constexpr size_t kSbNameOffset = 108;
inline constexpr size_t kSbNameBytes = 12;
inline constexpr size_t kSbCrcOffset = 224;

// AGF, AGFL and B-tree block fields.
inline constexpr size_t kAgfCrcOffset = 216;
inline constexpr size_t kAgfUuidOffset = 64;
inline constexpr size_t kAgflHeaderV5 = 36;
inline constexpr size_t kAgflCrcOffset = 32;
inline constexpr size_t kBtreeHeaderV4 = 16;
inline constexpr size_t kBtreeHeaderV5 = 56;
inline constexpr size_t kBtreeCrcOffset = 52;
inline constexpr size_t kBtreeBlockNumberOffset = 16;  // v5: own address, 512-byte units
inline constexpr size_t kBtreeUuidOffset = 32;

// AGI fields.
inline constexpr size_t kAgiCrcOffset = 312;
inline constexpr size_t kAgiUuidOffset = 296;

// Inode core fields (version 3 inodes on version 5 volumes).
inline constexpr size_t kInodeVersion = 4;
inline constexpr size_t kInodeCrcOffset = 100;
inline constexpr size_t kInodeNumber = 152;
inline constexpr size_t kInodeUuid = 160;
// Inodes of one chunk, and of one bit of a sparse chunk's hole mask.
inline constexpr uint32_t kInodesPerChunk = 64;
inline constexpr uint32_t kInodesPerHoleBit = 4;

// Read-only compatible features (version 5).
inline constexpr uint32_t kRoCompatFreeInodeTree = 1;
inline constexpr uint32_t kRoCompatReverseMap = 2;
inline constexpr uint32_t kRoCompatReflink = 4;

// The shape of a per-group B-tree of short (32-bit) block pointers: its
// magics, the bytes of a leaf record and of a node's key (a low and a high
// key for trees whose records may overlap).
struct TreeShape {
  const char* name;
  uint32_t magicV4;  // 0: the tree exists on version 5 only
  uint32_t magicV5;
  uint32_t recordBytes;
  uint32_t keyBytes;
};
inline constexpr TreeShape kBnoTree{"by-block free space", kBnoMagicV4, kBnoMagicV5, 8, 8};
inline constexpr TreeShape kCntTree{"by-size free space", 0x41425443 /* ABTC */,
                                    0x41423343 /* AB3C */, 8, 8};
inline constexpr TreeShape kInoTree{"inode", 0x49414254 /* IABT */, 0x49414233 /* IAB3 */, 16, 4};
inline constexpr TreeShape kFinoTree{"free inode", 0x46494254 /* FIBT */, 0x46494233 /* FIB3 */, 16,
                                     4};
inline constexpr TreeShape kRefcountTree{"reference count", 0, 0x52334643 /* R3FC */, 12, 4};
inline constexpr TreeShape kRmapTree{"reverse mapping", 0, 0x524D4233 /* RMB3 */, 24, 40};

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
  uint8_t agBlockLog = 0;  // bits of a group's block numbers in an inode number
  uint32_t roCompat = 0;   // version 5 only
  bool sparseInodes = false;
  bool v5 = false;
  char name[kSbNameBytes] = {};
};

enum class SuperblockVerdict {
  kValid,
  kInvalid,
  // An XFS superblock of sound geometry whose feature words name features
  // this reader does not know: recognised, but not to be read.
  kUnknownFeatures,
};

// Decodes and checks the first kSbBytesUsed bytes of a superblock (magic,
// version, features, geometry). The version 5 checksum is checked apart,
// over the file-system sector.
SuperblockVerdict ParseSuperblock(Common::ByteSpan bytes, Superblock* out);

// The CRC-32C of `bytes` with the 4-byte field at `field` counted as zero.
uint32_t MetadataCrc(Common::ByteSpan bytes, size_t field);
// True when the little-endian CRC stored at `field` matches.
bool CrcMatches(Common::ByteSpan bytes, size_t field);
// Stores the CRC of `bytes` at `field`.
void StoreCrc(Common::MutableByteSpan bytes, size_t field);

}  // namespace resizer::xfs
