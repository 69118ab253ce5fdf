// The ext4 superblock fields, group descriptors, descriptor checksums and
// the per-flex-group metadata map.
#include "fs/ext/ext4fs_processor.h"

#include <algorithm>
#include <string>

#include "common/byte_order.h"
#include "fs/ext/ext_checksums.h"
#include "fs/ext/ext_feature_names.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/signatures.h"

namespace resizer {

namespace {

constexpr uint16_t kInodesUninit = 0x1, kBlocksUninit = 0x2, kTableZeroed = 0x4;

// The feature flags the processor handles in each of the superblock's
// feature words (compat, incompat, read-only compat).
constexpr uint32_t kHandledCompat = 0x3D, kHandledIncompat = 0x3D6, kHandledRoCompat = 0x7B;

}  // namespace

void Ext4fsProcessor::SaveInformation(PartitionInformation* out) {
  Ext2fsProcessor::SaveInformation(out);
  // hugeFiles is found by the inode walk; saving it lets a processor that loads this information
  // know it without walking again. LoadInformation must read the same word, 16.
  out->processorWords2[16] = hugeFiles ? 1 : 0;
}

void Ext4fsProcessor::LoadInformation(const PartitionInformation* in) {
  Ext2fsProcessor::LoadInformation(in);
  hugeFiles = in->processorWords2[16] != 0;
}

bool Ext4fsProcessor::IsBlockSizeUnsupported() {
  // The field is a shift applied to 1024 bytes, so 6 stands for 64 KiB, the largest size accepted.
  return Sb32(24) > 6;
}

uint64_t Ext4fsProcessor::GetSuperblockBlocksCount() {
  // The high half counts only with the 64-bit feature, so ReadFeatureFlags has to run before these
  // getters; otherwise a large volume would read as its size modulo 2^32 blocks.
  return Sb32(4) | ((features & kExt64Bit) ? uint64_t{Sb32(336)} << 32 : 0);
}
uint64_t Ext4fsProcessor::GetSuperblockFreeBlocksCount() {
  return Sb32(12) | ((features & kExt64Bit) ? uint64_t{Sb32(344)} << 32 : 0);
}
uint64_t Ext4fsProcessor::GetSuperblockReservedBlocksCount() {
  return Sb32(8) | ((features & kExt64Bit) ? uint64_t{Sb32(340)} << 32 : 0);
}

bool Ext4fsProcessor::IsBlocksPerGroupInvalid(uint32_t perGroup) {
  // One bitmap block has 8 * blockSize bits, one for each block of the group: 32768 with 4096-byte
  // blocks. The fixed limit, 524280, is the tighter one only at 64 KiB, where the bitmap would
  // allow 524288.
  return perGroup == 0 || perGroup > 8 * blockSize || perGroup > 0x7FFF8;
}

bool Ext4fsProcessor::HasUnsupportedFeatures() {
  return (Sb32(92) & ~kHandledCompat) != 0 || (Sb32(96) & ~kHandledIncompat) != 0 ||
         (Sb32(100) & ~kHandledRoCompat) != 0;
}

void Ext4fsProcessor::CheckFileSystemFeatures() {
  // A volume of features this processor does not handle names them: the
  // first thing to know is which, such as Debian's default metadata_csum.
  if (HasUnsupportedFeatures()) {
    const std::string text =
        "Unsupported file system version: the volume uses ext4 features that are not handled (" +
        ExtFeatureNames(Sb32(92) & ~kHandledCompat, Sb32(96) & ~kHandledIncompat,
                        Sb32(100) & ~kHandledRoCompat) +
        ").";
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, text.c_str(),
                            OV_PLACE("CheckFileSystemFeatures"));
  }
  // A volume that ext3 could take is refused, so only those needing an ext4 feature stay here. The
  // unsupported-feature test comes first because such a volume fails ext3's test too and would
  // otherwise pass this one.
  if (!Ext3fsProcessor::HasUnsupportedFeatures())
    throw InvalidFileSystem(OV_PLACE("CheckFileSystemFeatures"));
}

void Ext4fsProcessor::ReadFeatureFlags() {
  Ext2fsProcessor::ReadFeatureFlags();
  const uint32_t incompat = Sb32(96), ro = Sb32(100);
  // These bits are added to the ones the ext2 step has read. The accessors below test features
  // rather than the superblock, so they give narrow values until this has run.
  if (ro & 0x8) features |= kExtHugeFile;
  if (ro & 0x10) features |= kExtGdtCsum;
  if (ro & 0x20) features |= kExtDirNlink;
  if (incompat & 0x40) features |= kExtExtents;
  if (incompat & 0x80) features |= kExt64Bit;
  if (incompat & 0x200) features |= kExtFlexBg;
  if (ro & 0x40) features |= kExtExtraIsize;
}

uint32_t Ext4fsProcessor::GetFlexGroupSize() {
  // The byte is a power of two: 4 gives 16 groups. The mask keeps the shift below 32 whatever the
  // byte holds. A result of 1 sends the metadata methods below to their ext2 versions.
  return (features & kExtFlexBg) ? 1u << (SuperblockBytes()[372] & 31) : 1u;
}

uint32_t Ext4fsProcessor::GetDescriptorSize() {
  if ((features & kExt64Bit) == 0) return 32;
  const uint32_t ds = Sb16(254);
  // A size of 0 in a 64-bit volume means the usual 64 bytes.
  return ds != 0 ? ds : 64;
}

// Joins the two halves of a descriptor field, each 32 bits wide for block numbers and 16 for
// counts. Low 0x0010 and high 0x0001 of a count give 0x10010, or 65552. The high offsets lie past
// byte 32, so without the 64-bit feature they would fall in the next descriptor and must not be
// read.
uint64_t Ext4fsProcessor::Wide(uint32_t g, size_t low, size_t high, bool is32) {
  const uint8_t* d = Descriptor(g, "GetGroupDescriptor");
  uint64_t v = is32 ? Common::LoadLe32(d + low) : Common::LoadLe16(d + low);
  if (features & kExt64Bit) {
    const uint64_t h = is32 ? Common::LoadLe32(d + high) : Common::LoadLe16(d + high);
    v |= h << (is32 ? 32 : 16);
  }
  return v;
}

// Writes the low half and, with 64-bit descriptors, the high half (block
// numbers keep 48 bits); every change leaves the checksums stale.
void Ext4fsProcessor::SetWide(uint32_t g, size_t low, size_t high, bool is32, uint64_t value) {
  uint8_t* d = Descriptor(g, "SetGroupDescriptor");
  if (is32) {
    Common::StoreLe32(d + low, static_cast<uint32_t>(value));
    if (features & kExt64Bit)
      Common::StoreLe32(d + high, static_cast<uint32_t>(value >> 32) & 0xFFFF);
  } else {
    Common::StoreLe16(d + low, static_cast<uint16_t>(value));
    if (features & kExt64Bit) Common::StoreLe16(d + high, static_cast<uint16_t>(value >> 16));
  }
  // From here until UpdateGroupChecksums runs, VerifyGroupDescrsChecksum throws an internal error.
  if (features & kExtGdtCsum) checksumsStale = true;
}

void Ext4fsProcessor::SetGroupBlockBitmap(uint32_t g, uint64_t block) {
  if (block >= blockCount)
    ThrowInternal("Internal error: invalid block", OV_PLACE("SetGroupBlockBitmap"));
  SetWide(g, 0, 32, true, block);
}
void Ext4fsProcessor::SetGroupInodeBitmap(uint32_t g, uint64_t block) {
  if (block >= blockCount)
    ThrowInternal("Internal error: invalid block", OV_PLACE("SetGroupInodeBitmap"));
  SetWide(g, 4, 36, true, block);
}
void Ext4fsProcessor::SetGroupInodeTableBegin(uint32_t g, uint64_t block) {
  if (block >= blockCount)
    ThrowInternal("Internal error: invalid block", OV_PLACE("SetGroupInodeTableBegin"));
  SetWide(g, 8, 40, true, block);
}
void Ext4fsProcessor::SetGroupFreeBlocksCount(uint32_t g, uint32_t count) {
  // A count equal to blocksPerGroup is valid: in a flexible group, a member's bitmaps and inode
  // table can lie in another group.
  if (count > blocksPerGroup)
    ThrowInternal("Internal error: invalid block count", OV_PLACE("SetGroupFreeBlocksCount"));
  SetWide(g, 12, 44, false, count);
}
void Ext4fsProcessor::SetGroupFreeInodesCount(uint32_t g, uint32_t count) {
  if (count > inodesPerGroup)
    ThrowInternal("Internal error: invalid inodes count", OV_PLACE("SetGroupFreeInodesCount"));
  SetWide(g, 14, 46, false, count);
}
void Ext4fsProcessor::SetGroupUsedDirsCount(uint32_t g, uint32_t count) {
  if (count > inodesPerGroup)
    ThrowInternal("Internal error: invalid dir count", OV_PLACE("SetGroupUsedDirsCount"));
  SetWide(g, 16, 48, false, count);
}

void Ext4fsProcessor::SetGroupItableUnusedCount(uint32_t g, uint32_t count) {
  if ((features & kExtGdtCsum) == 0)
    ThrowInternal("Internal error: setting itable_unused doesn't make sense without GDT cksums",
                  OV_PLACE("SetGroupItableUnusedCount"));
  Descriptor(g, "SetGroupItableUnusedCount");
  checksumsStale = true;
  if (count > inodesPerGroup)
    ThrowInternal("Internal error: invalid itable_unused value",
                  OV_PLACE("SetGroupItableUnusedCount"));
  SetWide(g, 28, 50, false, count);
}

// Derives the flags and never-used counts from the free counts in the descriptors, so those must
// be final before this runs.
void Ext4fsProcessor::InitGroupFlags() {
  if ((features & kExtGdtCsum) == 0 || groupCount == 0) return;
  // Without flexible groups a group holds its own two bitmaps and inode table, so an empty one
  // still lacks those blocks: with 32768 blocks and a table of 512, it has 32254 free. With
  // flexible groups only a wholly free group qualifies.
  const uint32_t overhead = GetFlexGroupSize() < 2 ? inodeTableBlocks + 2 : 0;
  for (uint32_t g = 0; g < groupCount; ++g) {
    uint8_t* d = Descriptor(g, "InitGroupFlags");
    uint16_t flags = 0;
    checksumsStale = true;
    if (GetGroupFreeInodesCount(g) == inodesPerGroup) {
      flags |= kInodesUninit;
      SetGroupItableUnusedCount(g, inodesPerGroup);
      // The last group may be shorter than the rest, so its block bitmap is never marked
      // uninitialised. A group with further blocks in use, such as a superblock copy, has a lower
      // free count and fails the comparison.
      if (g + 1 != groupCount && GetGroupFreeBlocksCount(g) == blocksPerGroup - overhead)
        flags |= kBlocksUninit;
    } else {
      // Once any inode is in use, none is declared never used, even if the end of the table is
      // free. That makes a checker read more but never skips a live inode.
      SetGroupItableUnusedCount(g, 0);
    }
    // Replaces the whole flags word, so an earlier table-zeroed mark is dropped as well.
    Common::StoreLe16(d + 18, flags);
  }
}

void Ext4fsProcessor::ClearInodeTableZeroed() {
  if ((features & kExtGdtCsum) == 0) return;
  for (uint32_t g = 0; g < groupCount; ++g) {
    uint8_t* d = Descriptor(g, "ClearInodeTableZeroed");
    // The mark promises that the unused part of the inode table is already zeroed. Without it the
    // kernel may zero the table itself; the two uninitialised marks are kept.
    Common::StoreLe16(d + 18, Common::LoadLe16(d + 18) & static_cast<uint16_t>(~kTableZeroed));
  }
  checksumsStale = true;
}

void Ext4fsProcessor::UpdateGroupChecksums() {
  if (!checksumsStale) return;
  // One stale flag stands for all groups, so a change to a single descriptor recomputes every
  // checksum. Run this after the last descriptor change and before verifying.
  for (uint32_t g = 0; g < groupCount; ++g) {
    uint8_t* d = Descriptor(g, "UpdateGroupChecksums");
    Common::StoreLe16(d + 30, ComputeDescriptorChecksum(g, d));
  }
  checksumsStale = false;
}

// Leaves checksumsStale alone: the descriptor checksums cover only the 16 superblock bytes at 104,
// not these counts. Unlike block numbers in descriptors, the high half keeps all its 32 bits.
void Ext4fsProcessor::SetSuperblockWide(size_t low, size_t high, uint64_t value) {
  Common::StoreLe32(SuperblockBytes() + low, static_cast<uint32_t>(value));
  if (features & kExt64Bit)
    Common::StoreLe32(SuperblockBytes() + high, static_cast<uint32_t>(value >> 32));
}
void Ext4fsProcessor::SetSuperblockBlocksCount(uint64_t count) {
  SetSuperblockWide(4, 336, count);
}
void Ext4fsProcessor::SetSuperblockFreeBlocksCount(uint64_t count) {
  SetSuperblockWide(12, 344, count);
}
void Ext4fsProcessor::SetSuperblockReservedBlocksCount(uint64_t count) {
  SetSuperblockWide(8, 340, count);
}

uint64_t Ext4fsProcessor::GetGroupBlockBitmap(uint32_t g) {
  return Wide(g, 0, 32, true);
}
uint64_t Ext4fsProcessor::GetGroupInodeBitmap(uint32_t g) {
  return Wide(g, 4, 36, true);
}
uint64_t Ext4fsProcessor::GetGroupInodeTableBegin(uint32_t g) {
  return Wide(g, 8, 40, true);
}
uint32_t Ext4fsProcessor::GetGroupFreeBlocksCount(uint32_t g) {
  return static_cast<uint32_t>(Wide(g, 12, 44, false));
}
uint32_t Ext4fsProcessor::GetGroupFreeInodesCount(uint32_t g) {
  return static_cast<uint32_t>(Wide(g, 14, 46, false));
}
uint32_t Ext4fsProcessor::GetGroupUsedDirsCount(uint32_t g) {
  return static_cast<uint32_t>(Wide(g, 16, 48, false));
}
uint32_t Ext4fsProcessor::GetGroupItableUnusedCount(uint32_t g) {
  // Without descriptor checksums the field carries no meaning, so no inode is taken as never used.
  if ((features & kExtGdtCsum) == 0) return 0;
  return static_cast<uint32_t>(Wide(g, 28, 50, false));
}

uint16_t Ext4fsProcessor::GroupFlags(uint32_t g) {
  const uint8_t* d = Descriptor(g, "GetGroupDescriptor");
  // Flags count only when a checksum vouches for them; without that feature the three tests below
  // answer false.
  return (features & kExtGdtCsum) ? Common::LoadLe16(d + 18) : 0;
}
bool Ext4fsProcessor::IsGroupInodesUninit(uint32_t g) {
  return GroupFlags(g) & kInodesUninit;
}
bool Ext4fsProcessor::IsGroupBlocksUninit(uint32_t g) {
  return GroupFlags(g) & kBlocksUninit;
}
bool Ext4fsProcessor::IsGroupInodeTableZeroed(uint32_t g) {
  return GroupFlags(g) & kTableZeroed;
}

// CRC-16 over the volume's UUID, the group number and the descriptor. The UUID and number make a
// descriptor copied from another volume or another group fail the comparison.
uint16_t Ext4fsProcessor::ComputeDescriptorChecksum(uint32_t g, const uint8_t* d) {
  uint16_t crc = Crc16Update(0xFFFF, SuperblockBytes() + 104, 16);
  uint8_t group[4];
  Common::StoreLe32(group, g);
  crc = Crc16Update(crc, group, 4);
  // Stops before the checksum's own two bytes at 30, so storing the result does not change the
  // next computation. A 64-byte descriptor then adds its 32 bytes from offset 32 on.
  crc = Crc16Update(crc, d, 30);
  const uint32_t ds = Sb16(254);
  if ((Sb32(96) & 0x80) != 0 && ds > 32) crc = Crc16Update(crc, d + 32, ds - 32);
  return crc;
}

void Ext4fsProcessor::VerifyGroupDescrsChecksum() {
  // Tested before the feature flag, so a forgotten UpdateGroupChecksums is reported as an internal
  // error instead of as a corrupt volume.
  if (checksumsStale)
    ThrowInternal("Internal error: checksum recalc was not done",
                  OV_PLACE("VerifyGroupDescrsChecksum"));
  if ((features & kExtGdtCsum) == 0) return;
  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint8_t* d = Descriptor(g, "VerifyGroupDescrsChecksum");
    if (Common::LoadLe16(d + 30) != ComputeDescriptorChecksum(g, d))
      throw CorruptGroupDescriptor(OV_PLACE("VerifyGroupDescrsChecksum"));
  }
}

void Ext4fsProcessor::VerifyGroupDescrs() {
  VerifyGroupDescrsChecksum();
  // Group 0 holds the reserved inodes, the root directory's among them, so neither its inodes nor
  // its blocks can be uninitialised.
  if (IsGroupBlocksUninit(0) || IsGroupInodesUninit(0))
    throw CorruptGroupDescriptor(OV_PLACE("VerifyGroupDescrs"));
}

void Ext4fsProcessor::ReadGroupDescriptors() {
  Ext2fsProcessor::ReadGroupDescriptors();
  // The cached maps were built from the descriptors just replaced, so they are dropped before
  // anyone looks up metadata again.
  flexMetadata.clear();
  VerifyGroupDescrs();
}

void Ext4fsProcessor::RereadRemappedGroupDescriptors() {
  Ext2fsProcessor::RereadRemappedGroupDescriptors();
  flexMetadata.clear();
  VerifyGroupDescrs();
}

// Logical metadata index of a flex group: block bitmaps, inode bitmaps,
// then the inode tables, each mapped to its physical block.
const ExtentList& Ext4fsProcessor::GetFlexMetadata(uint32_t r) {
  const uint32_t F = GetFlexGroupSize();
  // Rounds up so that a partial last flexible group gets a map too: 20 groups in sixteens give (19
  // / 16) + 1 = 2.
  const uint32_t maps = (groupCount - 1) / F + 1;
  if (flexMetadata.empty()) flexMetadata.resize(maps);
  if (r >= maps)
    ThrowInternal("Internal error: flex index out of range", OV_PLACE("GetFlexMetadata"));
  ExtentList& map = flexMetadata[r];
  // Maps are built on first use, and an end other than 0 shows that this one is ready.
  if (map.LogicalEnd() != 0) return map;
  // With n = 16 and tables of 512 blocks, block bitmaps take indexes 0 to 15, inode bitmaps 16 to
  // 31, and table i starts at 32 + 512 * i. The last flexible group may have fewer members, which
  // moves its inode bitmaps and tables down.
  const uint32_t g0 = r * F, n = std::min(F, groupCount - g0);
  // A bitmap at block 0 has no place yet; it is skipped but keeps its index, so the others do not
  // shift.
  for (uint32_t i = 0; i < n; ++i)
    if (uint64_t b = GetGroupBlockBitmap(g0 + i)) map.AppendBlock(i, b);
  for (uint32_t i = 0; i < n; ++i)
    if (uint64_t b = GetGroupInodeBitmap(g0 + i)) map.AppendBlock(n + i, b);
  for (uint32_t i = 0; i < n; ++i)
    map.Append(Extent{2ull * n + uint64_t{i} * inodeTableBlocks, GetGroupInodeTableBegin(g0 + i),
                      inodeTableBlocks, false});
  return map;
}

bool Ext4fsProcessor::IsMetadataBlock(uint64_t b) {
  const uint32_t F = GetFlexGroupSize();
  if (F == 1) return Ext2fsProcessor::IsMetadataBlock(b);
  if (b >= blockCount) ThrowInternal("Internal error: invalid block", OV_PLACE("IsMetadataBlock"));
  if (b < firstDataBlock) return true;
  // Only the map of the flexible group around b is searched. With first data block 0, 32768 blocks
  // per group and F = 16, block 700000 is in group 21, so map 1 is used.
  const uint32_t g = static_cast<uint32_t>((b - firstDataBlock) / blocksPerGroup);
  // The blocks at the head of a group are not in the flexible-group map, so they are tested
  // separately.
  if (b < uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup + GroupHeadBlocks(g)) return true;
  for (const Extent& e : GetFlexMetadata(g / F).Entries())
    if (b >= e.physical && b < e.physical + e.length) return true;
  return false;
}

void Ext4fsProcessor::GroupMetadataRuns(uint32_t g, std::vector<Extent>* runs) {
  const uint32_t F = GetFlexGroupSize();
  if (F == 1) return Ext2fsProcessor::GroupMetadataRuns(g, runs);
  // Gives the runs of the whole flexible group whichever member g is, so a caller going through
  // the groups one by one gets the same runs again for each member.
  for (const Extent& e : GetFlexMetadata(g / F).Entries()) runs->push_back(e);
}

void Ext4fsProcessor::InitSuperblock() {
  Ext2fsProcessor::InitSuperblock();
  // A new superblock can change the group layout that the maps depend on and the bytes that the
  // checksums cover.
  flexMetadata.clear();
  checksumsStale = true;
}

void Ext4fsProcessor::ClearAccessTime(uint8_t* inode, uint32_t size) {
  Common::StoreLe32(inode + 8, 0);
  // The extra access-time word takes bytes 140 to 143, so it is cleared only when the inode is
  // long enough to hold all four; in a 128-byte inode this would write into the next one.
  if (size > 143) Common::StoreLe32(inode + 140, 0);
}

namespace {

FSProcessor* CreateExt4() {
  return new Ext4fsProcessor();
}

bool Probe(Common::ByteSpan window, int32_t sectorSize) {
  // Any verdict but absent counts as a match, so a volume with a doubtful signature still reaches
  // this processor's checks.
  return TestSignature(kFsExt4, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterExt4fsProcessor() {
  SetCreator(kFsExt4, &CreateExt4, &Probe);
}

}  // namespace resizer
