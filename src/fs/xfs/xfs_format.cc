// Decoding and checking of the XFS superblock, and the metadata checksum.
#include "fs/xfs/xfs_format.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fs/framework/checksums.h"

namespace resizer::xfs {

namespace {

constexpr uint32_t kIncompatFileType = 1, kIncompatSparseInodes = 2, kIncompatMetaUuid = 4,
                   kIncompatBigTime = 8;
constexpr uint32_t kLogIncompatXattrs = 1;
constexpr uint16_t kVersionQuota = 0x0040, kVersionAlign = 0x0080, kVersionDataAlign = 0x0100,
                   kVersionShared = 0x0200, kVersionSector = 0x0800, kVersionExtentFlag = 0x1000,
                   kVersionDirV2 = 0x2000, kVersionMoreBits = 0x8000;
// Quota flags: enforced and checked for groups or projects together
// (version 4), and for each of them apart (version 5).
constexpr uint16_t kQuotaOtherFlags = 0x0010 | 0x0020;
constexpr uint16_t kQuotaOwnFlags = 0x0080 | 0x0100 | 0x0200 | 0x0400;
// The old feature bits every version 5 superblock carries, as the kernel
// requires them before it mounts: link counts of 32 bits, inode alignment,
// the version 2 log, extent flags, version 2 directories and more bits;
// lazy counters, version 2 attributes, 32-bit project ids and CRCs.
constexpr uint16_t kVersionRequiredV5 =
    0x0020 | kVersionAlign | 0x0400 | kVersionExtentFlag | kVersionDirV2 | kVersionMoreBits;
constexpr uint32_t kFeatures2LazyCounts = 0x2, kFeatures2Crc = 0x100, kFeatures2FileTypes = 0x200;
constexpr uint32_t kFeatures2RequiredV5 = kFeatures2LazyCounts | 0x8 | 0x80 | kFeatures2Crc;
static_assert(kVersionRequiredV5 == 0xB4A0 && kFeatures2RequiredV5 == 0x18A);
constexpr uint32_t kFeatures2Known = kFeatures2LazyCounts | 0x8 | 0x80 | kFeatures2FileTypes;

bool GeometryValid(Common::ByteSpan b) {
  const uint8_t* p = b.data();
  const uint32_t blockBytes = Common::LoadBe32(p + 4);
  const uint64_t dataBlocks = Common::LoadBe64(p + 8);
  const uint64_t rextBlocks = Common::LoadBe32(p + 80);
  const uint64_t agBlocks = Common::LoadBe32(p + 84);
  const uint64_t agCount = Common::LoadBe32(p + 88);
  const uint32_t sectBytes = Common::LoadBe16(p + 102);
  const uint32_t inodeBytes = Common::LoadBe16(p + 104);
  const uint32_t inodesPerBlock = Common::LoadBe16(p + 106);
  const uint32_t blockLog = p[120], sectLog = p[121], inodeLog = p[122], inopbLog = p[123];
  if (sectLog < 9 || sectLog > 15 || sectBytes != (1u << sectLog)) return false;
  if (blockLog < 9 || blockLog > 16 || blockBytes != (1u << blockLog) || blockLog < sectLog)
    return false;
  // Directory blocks are at most 64 KiB.
  if (p[192] > 16 || blockLog + p[192] > 16) return false;
  if (inodeLog < 8 || inodeLog > 11 || inodeBytes != (1u << inodeLog) || inodeLog > blockLog)
    return false;
  if (inopbLog != blockLog - inodeLog || inodesPerBlock != (1u << inopbLog)) return false;
  // The log stripe unit: 0 or 1 for none, else whole blocks up to the
  // largest log record (256 KiB), as the kernel's superblock check wants.
  const uint32_t logUnit = Common::LoadBe32(p + 196);
  if (logUnit > 1 && (logUnit % blockBytes != 0 || logUnit > 0x40000)) return false;
  // The data stripe: a unit and a width that is a multiple of it, or
  // neither (xfs_repair rewrites any other pair).
  const uint32_t unit = Common::LoadBe32(p + 184), width = Common::LoadBe32(p + 188);
  if ((unit == 0) != (width == 0) || (unit != 0 && width % unit != 0)) return false;
  const uint64_t rextBytes = uint64_t{blockBytes} * rextBlocks;
  if (rextBytes < 4096 || rextBytes > (uint64_t{1} << 30)) return false;
  if (p[127] > 100) return false;  // maximum inode space in percent
  if (agCount == 0 || agCount * agBlocks < dataBlocks || (agCount - 1) * agBlocks + 64 > dataBlocks)
    return false;
  // The group-block bits of an inode number: the exponent of the group
  // size rounded up, leaving room for the inode bits in 32.
  const uint32_t agBlockLog = p[124];
  if (agBlockLog > 32 || agBlockLog + inopbLog > 32 || (uint64_t{1} << agBlockLog) < agBlocks ||
      (agBlockLog > 0 && (uint64_t{1} << (agBlockLog - 1)) >= agBlocks))
    return false;
  return p[179] == 0;  // shared-volume version
}

}  // namespace

FeatureBits UnknownFeatures(Common::ByteSpan b) {
  FeatureBits unknown;
  if (b.size() < kSbBytesUsed) return unknown;
  const uint16_t versionWord = Common::LoadBe16(b.data() + 100);
  const bool v5 = (versionWord & 0xF) == 5;
  const uint32_t features2 =
      v5 || (versionWord & kVersionMoreBits) != 0 ? Common::LoadBe32(b.data() + 200) : 0;
  unknown.features2 = features2 & ~(kFeatures2Known | (v5 ? kFeatures2Crc : 0));
  if (!v5) return unknown;
  unknown.incompat =
      Common::LoadBe32(b.data() + 216) &
      ~(kIncompatFileType | kIncompatSparseInodes | kIncompatMetaUuid | kIncompatBigTime);
  // Of the log-incompatible features only logged attribute changes are
  // known: the kernel mounts a clean log with others, but its check of
  // the superblock it writes back refuses them and shuts the volume down.
  unknown.logIncompat = Common::LoadBe32(b.data() + 220) & ~kLogIncompatXattrs;
  return unknown;
}

SuperblockVerdict ParseSuperblock(Common::ByteSpan b, Superblock* out) {
  constexpr SuperblockVerdict kInvalid = SuperblockVerdict::kInvalid;
  if (b.size() < kSbBytesUsed) return kInvalid;
  const uint8_t* p = b.data();
  if (Common::LoadBe32(p) != kSuperblockMagic) return kInvalid;
  const uint16_t versionWord = Common::LoadBe16(p + 100);
  const uint32_t version = versionWord & 0xF;
  if (version != 4 && version != 5) return kInvalid;
  const bool v5 = version == 5;
  if (!v5 && ((versionWord & kVersionDirV2) == 0 || (versionWord & kVersionShared) != 0))
    return kInvalid;
  if (v5 && ((versionWord & kVersionRequiredV5) != kVersionRequiredV5 ||
             (Common::LoadBe32(p + 200) & kFeatures2RequiredV5) != kFeatures2RequiredV5))
    return kInvalid;
  if (!GeometryValid(b)) return kInvalid;
  // The sector past the version's last field is zero (version 4 ends before
  // the feature words of version 5): xfs_repair zeroes any other byte.
  if (!std::all_of(p + (v5 ? kSbBytesUsed : kSbBytesUsedV4), p + b.size(),
                   [](uint8_t byte) { return byte == 0; }))
    return kInvalid;
  const FeatureBits unknown = UnknownFeatures(b);
  if (unknown.incompat != 0 || unknown.features2 != 0 || unknown.logIncompat != 0)
    return SuperblockVerdict::kUnknownFeatures;
  const uint32_t incompat = v5 ? Common::LoadBe32(p + 216) : 0;
  // Without the metadata UUID feature its field is unused and zero, as
  // xfs_repair zeroes any other bytes there ("unused portion of superblock").
  if (v5 && (incompat & kIncompatMetaUuid) == 0 &&
      !std::all_of(p + 248, p + 264, [](uint8_t byte) { return byte == 0; }))
    return kInvalid;
  // Without the quota feature no inode is a quota file: each quota inode
  // field says none, as zero (mkfs.xfs) or all ones (the kernel); xfs_repair
  // clears the quota information of any other value.
  if ((versionWord & kVersionQuota) == 0) {
    for (size_t at : {size_t{160}, size_t{168}, size_t{232}}) {
      const uint64_t inode = Common::LoadBe64(p + at);
      if ((v5 || at != 232) && inode != 0 && inode != ~uint64_t{0}) return kInvalid;
    }
  }
  // Quota flags of the other version: version 5 keeps group and project
  // flags of their own, so the shared "other" flags are damage there, and
  // version 4 has only the shared ones. The kernel's superblock verifier
  // refuses either, and xfs_repair names it as metadata corruption.
  const uint16_t quotaFlags = Common::LoadBe16(p + 176);
  if ((quotaFlags & (v5 ? kQuotaOtherFlags : kQuotaOwnFlags)) != 0) return kInvalid;
  // A volume mkfs did not finish: the kernel will not mount it and
  // xfs_repair takes a secondary superblock instead.
  if (p[126] != 0) return kInvalid;
  // The copy of the feature word kept where a 64-bit padding once moved it
  // is 0 or the word itself; the kernel and xfs_repair merge any other value
  // into the features.
  const uint32_t badFeatures2 = Common::LoadBe32(p + 204);
  if (badFeatures2 != 0 && badFeatures2 != Common::LoadBe32(p + 200)) return kInvalid;
  // Free realtime extents are among the realtime extents.
  if (Common::LoadBe64(p + 152) > Common::LoadBe64(p + 24)) return kInvalid;
  const uint32_t blockBytes = Common::LoadBe32(p + 4);
  const uint32_t inodeBytes = Common::LoadBe16(p + 104);
  if ((incompat & kIncompatSparseInodes) != 0 &&
      Common::LoadBe32(p + 180) != inodeBytes * 64 / blockBytes)
    return kInvalid;
  out->blockBytes = blockBytes;
  out->dataBlocks = Common::LoadBe64(p + 8);
  std::memcpy(out->uuid, p + 32, 16);
  std::memcpy(out->metaUuid, (incompat & kIncompatMetaUuid) != 0 ? p + 248 : p + 32, 16);
  out->agBlocks = Common::LoadBe32(p + 84);
  out->agCount = Common::LoadBe32(p + 88);
  out->versionWord = versionWord;
  out->fsSectorBytes = Common::LoadBe16(p + 102);
  out->blockLog = p[120];
  out->freeBlocks = Common::LoadBe64(p + 144);
  out->inodeBytes = static_cast<uint16_t>(inodeBytes);
  out->inodesPerBlockLog = p[123];
  out->agBlockLog = p[124];
  out->dirBlockLog = p[192];
  out->inodeAlignBlocks = (versionWord & kVersionAlign) != 0 ? Common::LoadBe32(p + 180) : 0;
  out->realtime = Common::LoadBe64(p + 24) != 0;
  out->roCompat = v5 ? Common::LoadBe32(p + 212) : 0;
  out->sparseInodes = (incompat & kIncompatSparseInodes) != 0;
  out->bigTime = (incompat & kIncompatBigTime) != 0;
  const uint32_t features2 = (versionWord & kVersionMoreBits) != 0 ? Common::LoadBe32(p + 200) : 0;
  out->fileTypes =
      v5 ? (incompat & kIncompatFileType) != 0 : (features2 & kFeatures2FileTypes) != 0;
  out->lazyCounts = v5 || (features2 & kFeatures2LazyCounts) != 0;
  out->rootInode = Common::LoadBe64(p + 56);
  out->realtimeBitmapInode = Common::LoadBe64(p + 64);
  out->metadataInodes[0] = out->realtimeBitmapInode;
  out->metadataInodes[1] = Common::LoadBe64(p + 72);
  // The quota inodes are the superblock's only while its quota bit is set.
  if ((versionWord & kVersionQuota) != 0) {
    out->metadataInodes[2] = Common::LoadBe64(p + 160);
    out->metadataInodes[3] = Common::LoadBe64(p + 168);
    out->metadataInodes[4] = v5 ? Common::LoadBe64(p + 232) : 0;
  }
  out->logStart = Common::LoadBe64(p + 48);
  out->logBlocks = Common::LoadBe32(p + 96);
  out->v5 = v5;
  std::memcpy(out->name, p + kSbNameOffset, kSbNameBytes);
  return SuperblockVerdict::kValid;
}

bool SecondaryMatches(Common::ByteSpan primary, Common::ByteSpan copy) {
  if (primary.size() < kSbBytesUsed || copy.size() < kSbBytesUsed) return false;
  const uint8_t* p = primary.data();
  const uint8_t* c = copy.data();
  const bool v5 = (Common::LoadBe16(p + 100) & 0xF) == 5;
  // Sound on its own, as the primary must be (an obsolete shared version
  // too, which xfs_repair's sanity check of every copy refuses), but for the
  // feature word's padding copy, which xfs_repair reads only in the primary.
  uint8_t own[kSbBytesUsed];
  std::memcpy(own, c, sizeof own);
  own[126] = 0;  // mkfs in progress: judged in the primary alone
  std::memset(own + 204, 0, 4);
  Superblock parsed;
  if (ParseSuperblock(Common::Bytes(own, sizeof own), &parsed) != SuperblockVerdict::kValid ||
      ((Common::LoadBe16(c + 100) & kVersionMoreBits) != 0 &&
       (Common::LoadBe32(c + 200) & ~(kFeatures2Known | (v5 ? kFeatures2Crc : 0))) != 0))
    return false;
  // (offset, bytes) of each field compared.
  static constexpr std::pair<size_t, size_t> kFields[] = {
      {4, 4},    // block size
      {8, 8},    // data blocks
      {16, 8},   // realtime blocks
      {24, 8},   // realtime extents
      {48, 8},   // log start
      {80, 4},   // realtime extent size
      {84, 4},   // group blocks
      {88, 4},   // group count
      {92, 4},   // realtime bitmap blocks
      {96, 4},   // log blocks
      {102, 2},  // sector size
      {104, 2},  // inode size
      {125, 1},  // realtime extents' logarithm
      {180, 4},  // inode alignment
      {193, 1},  // log sector size's logarithm
      {194, 2},  // log sector size
  };
  static constexpr std::pair<size_t, size_t> kFieldsV5[] = {
      {208, 4},  // compatible features
      {212, 4},  // read-only compatible features
      {216, 4},  // incompatible features
      {228, 4},  // sparse inode alignment
  };
  // Not compared: the log stripe unit, which xfs_repair leaves apart. The
  // kernel sets log-incompatible features in the primary alone, so a copy
  // may lack the primary's; one the primary lacks is none of its writing.
  if (v5 && (Common::LoadBe32(c + 220) & ~Common::LoadBe32(p + 220)) != 0) return false;
  for (const auto& [offset, bytes] : kFields) {
    if (std::memcmp(p + offset, c + offset, bytes) != 0) return false;
  }
  for (const auto& [offset, bytes] : kFieldsV5) {
    if (v5 && std::memcmp(p + offset, c + offset, bytes) != 0) return false;
  }
  constexpr uint16_t kLayoutBits = 0xF | kVersionAlign | kVersionDataAlign | kVersionShared |
                                   kVersionSector | kVersionExtentFlag;
  if (((Common::LoadBe16(p + 100) ^ Common::LoadBe16(c + 100)) & kLayoutBits) != 0) return false;
  // No flags, no quota flags, and quota inodes that say none: zero, as
  // mkfs.xfs leaves them, or all ones, as xfs_admin and xfs_repair -L copy
  // the primary's.
  const auto None = [&](size_t at) {
    const uint64_t inode = Common::LoadBe64(c + at);
    return inode == 0 || inode == ~uint64_t{0};
  };
  if (c[178] != 0 || !None(160) || !None(168) || Common::LoadBe16(c + 176) != 0 ||
      (v5 && !None(232)))
    return false;
  // Past the last field of the version (version 4 ends before the feature
  // words of version 5, and before its own second feature word and that
  // word's padding copy where the version word does not say they are
  // there: xfs_repair zeroes them then, as an unused portion).
  const size_t end = v5                                                    ? kSbBytesUsed
                     : (Common::LoadBe16(c + 100) & kVersionMoreBits) != 0 ? kSbBytesUsedV4
                                                                           : 200;
  return std::all_of(c + end, c + copy.size(), [](uint8_t byte) { return byte == 0; });
}

FileType FileTypeOfMode(uint16_t mode) {
  switch (mode & kModeTypeMask) {
    case kModeRegular:
      return kFtRegular;
    case kModeDirectory:
      return kFtDirectory;
    case kModeCharDevice:
      return kFtCharDevice;
    case kModeBlockDevice:
      return kFtBlockDevice;
    case kModeFifo:
      return kFtFifo;
    case kModeSocket:
      return kFtSocket;
    case kModeSymlink:
      return kFtSymlink;
    default:
      return kFtUnknown;
  }
}

Extent DecodeExtent(const uint8_t* record) {
  const uint64_t high = Common::LoadBe64(record), low = Common::LoadBe64(record + 8);
  Extent e;
  e.unwritten = (high >> 63) != 0;
  e.offset = (high >> 9) & (kMaxFileBlocks - 1);
  e.start = ((high & 0x1FF) << 43) | (low >> 21);
  e.count = low & ((uint64_t{1} << 21) - 1);
  return e;
}

bool SelfDescribingBlockValid(Common::ByteSpan block, const BlockHeaderLayout& layout,
                              uint64_t address, const uint8_t* uuid, uint64_t owner) {
  uint64_t storedAddress = 0, storedOwner = 0;
  return block.size() >= layout.uuid + 16 && CrcMatches(block, layout.crc) &&
         Common::GetBe64(block, layout.address, &storedAddress) && storedAddress == address &&
         Common::GetBe64(block, layout.owner, &storedOwner) && storedOwner == owner &&
         std::memcmp(block.data() + layout.uuid, uuid, 16) == 0;
}

uint32_t MetadataCrc(Common::ByteSpan bytes, size_t field) {
  static const uint8_t kZero[4] = {};
  uint32_t crc = Crc32cUpdate(bytes.data(), field, 0);
  crc = Crc32cUpdate(kZero, sizeof kZero, crc);
  return Crc32cUpdate(bytes.data() + field + 4, bytes.size() - field - 4, crc);
}

bool CrcMatches(Common::ByteSpan bytes, size_t field) {
  uint32_t stored = 0;
  return Common::GetLe32(bytes, field, &stored) && stored == MetadataCrc(bytes, field);
}

void StoreCrc(Common::MutableByteSpan bytes, size_t field) {
  Common::PutLe32(bytes, field, MetadataCrc(bytes, field));
}

}  // namespace resizer::xfs
