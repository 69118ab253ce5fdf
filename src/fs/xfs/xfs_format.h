// The on-disk layout of XFS (versions 4 and 5) as far as the processor reads
// it: the superblock, the allocation-group headers (AGF and AGFL) and the
// blocks of the by-block-number free-space B-tree. Every structure is
// big-endian; version 5 metadata carries a little-endian CRC-32C.
#pragma once

#include <cstdint>

#include "common/byte_order.h"

namespace resizer::xfs {

inline constexpr uint32_t kSuperblockMagic = 0x58465342;  // "XFSB"
inline constexpr uint32_t kAgfMagic = 0x58414746;         // "XAGF"
inline constexpr uint32_t kAgflMagic = 0x5841464C;        // "XAFL"
inline constexpr uint32_t kBnoMagicV4 = 0x41425442;       // "ABTB"
inline constexpr uint32_t kBnoMagicV5 = 0x41423342;       // "AB3B"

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
