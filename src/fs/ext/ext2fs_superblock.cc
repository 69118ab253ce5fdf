// The ext superblock as the processors read it: its checks, the class choice
// by feature masks, the group descriptor table, the rereading after a
// journal replay, and the values saved into a volume description.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"

namespace resizer {

namespace {

// Superblock offsets.
constexpr size_t kInodesCount = 0, kBlocksCount = 4, kReservedBlocks = 8, kFreeBlocks = 12,
                 kFreeInodes = 16, kFirstDataBlock = 20, kLogBlockSize = 24, kLogFragSize = 28,
                 kBlocksPerGroup = 32, kFragsPerGroup = 36, kInodesPerGroup = 40, kMagic = 56,
                 kCreatorOs = 72, kRevLevel = 76, kFirstIno = 84, kInodeSize = 88,
                 kFeatureCompat = 92, kFeatureIncompat = 96, kFeatureRoCompat = 100, kUuid = 104,
                 kVolumeName = 120, kReservedGdtBlocks = 206, kJournalUuid = 208,
                 kJournalInum = 224, kJournalDev = 228, kLastOrphan = 232, kDescSize = 254,
                 kFirstMetaBg = 260, kLogGroupsPerFlex = 372;
constexpr uint16_t kExtMagic = 0xEF53;
// Both flags have the value 4 but live in different words: the journal flag in the compatible set,
// the recovery flag in the incompatible one.
constexpr uint32_t kCompatJournal = 0x4, kIncompatRecover = 0x4;

// Raised where the volume is not one for this class, as opposed to Damaged, which claims the
// volume and reports it as broken.
[[noreturn]] void NotExt(const char* where) {
  throw InvalidFileSystem(OV_PLACE(where));
}

// A superblock with the ext magic and the features of the processor's
// class that fails a check: a damaged volume, which e2fsck mends from a
// backup superblock. Detection ends here ("Invalid format.") unless a later
// candidate claims the volume: going on to a raw copy would carry the
// damage with success.
[[noreturn]] void Damaged(const char* where) {
  throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE(where));
}

}  // namespace

Ext2fsProcessor::Ext2fsProcessor() = default;
Ext2fsProcessor::~Ext2fsProcessor() = default;

uint32_t Ext2fsProcessor::Sb32(size_t offset) const {
  return Common::LoadLe32(&superblock_[offset]);
}
uint16_t Ext2fsProcessor::Sb16(size_t offset) const {
  return Common::LoadLe16(&superblock_[offset]);
}

bool Ext2fsProcessor::IsBlockSizeUnsupported() {
  return Sb32(kLogBlockSize) > 3;
}
// The count getters read superblock_ and not the processor's fields; RereadSuperblock relies on
// that when it swaps in another copy.
uint64_t Ext2fsProcessor::GetSuperblockBlocksCount() {
  return Sb32(kBlocksCount);
}
uint64_t Ext2fsProcessor::GetSuperblockFreeBlocksCount() {
  return Sb32(kFreeBlocks);
}
uint64_t Ext2fsProcessor::GetSuperblockReservedBlocksCount() {
  return Sb32(kReservedBlocks);
}

// A group's bitmap is one block, so 1 KiB blocks allow at most 8192 entries. The 0xFFF8 cap keeps
// the counts within the descriptors' 16-bit fields when blocks are larger. The same limits serve
// blocks and inodes.
bool Ext2fsProcessor::IsBlocksPerGroupInvalid(uint32_t perGroup) {
  return perGroup == 0 || perGroup > 0xFFF8 || perGroup > 8 * blockSize;
}

bool Ext2fsProcessor::IsGeometryWithinLimits() {
  // These tests come first because the later ones divide by these values and subtract
  // firstDataBlock from blockCount.
  if (blockSize == 0 || inodesPerBlock == 0 || blocksPerGroup == 0 || blockCount <= firstDataBlock)
    return false;
  if (IsBlocksPerGroupInvalid(blocksPerGroup) || IsBlocksPerGroupInvalid(inodesPerGroup))
    return false;
  if (inodesPerGroup % inodesPerBlock != 0 || inodeTableBlocks == 0 ||
      inodeTableBlocks != inodesPerGroup / inodesPerBlock)
    return false;
  if (groupCount != (blockCount - firstDataBlock - 1) / blocksPerGroup + 1) return false;
  // Even a short last group has its full share of inodes. The product is taken in 64 bits so that
  // a wrapped value cannot match inodeCount.
  if (uint64_t{inodesPerGroup} * groupCount != inodeCount || inodeCount <= reservedInodes)
    return false;
  // A group may be wholly taken by its head and tables (0 free blocks),
  // as mke2fs makes when the inode tables fill it.
  return uint64_t{inodeTableBlocks} +
             std::max<uint64_t>(1, uint64_t{reservedDescriptorBlocks} + descriptorBlocks) + 3 <=
         std::min<uint64_t>(blocksPerGroup, blockCount - firstDataBlock);
}

// The masks admit just the bits that ReadFeatureFlags translates; the journal and recovery flags,
// 0x4 in their words, fall outside them.
bool Ext2fsProcessor::HasUnsupportedFeatures() {
  return (Sb32(kFeatureCompat) & ~0x39u) != 0 || (Sb32(kFeatureIncompat) & ~0x12u) != 0 ||
         (Sb32(kFeatureRoCompat) & ~0x3u) != 0;
}

void Ext2fsProcessor::CheckFileSystemFeatures() {
  if (HasUnsupportedFeatures()) NotExt("CheckFileSystemFeatures");
}

void Ext2fsProcessor::ReadFeatureFlags() {
  const uint32_t compat = Sb32(kFeatureCompat), incompat = Sb32(kFeatureIncompat),
                 ro = Sb32(kFeatureRoCompat);
  // The set is rebuilt from zero, so a second call after a journal replay also drops flags that
  // are no longer present.
  features = 0;
  if (ro & 0x1) features |= kExtSparseSuper;
  if (incompat & 0x2) features |= kExtFileType;
  if (ro & 0x2) features |= kExtLargeFile;
  if (compat & 0x8) features |= kExtExtAttr;
  if (compat & 0x1) features |= kExtDirPrealloc;
  if (compat & 0x20) features |= kExtDirIndex;
  if (incompat & 0x10) features |= kExtMetaBg;
  if (compat & 0x10) features |= kExtResizeInode;
}

// Either a device number or one nonzero UUID byte is enough. The caller asks only when the
// superblock names no journal inode.
bool Ext2fsProcessor::HasExternalJournal() const {
  const uint8_t* uuid = &superblock_[kJournalUuid];
  return Sb32(kJournalDev) != 0 || std::any_of(uuid, uuid + 16, [](uint8_t b) { return b != 0; });
}

// Works from the processor's fields, so freeBlocks must be current: ReadSuperblock and
// RereadSuperblock both call it last.
void Ext2fsProcessor::CountUsedDataBlocks() {
  usedDataBlocks = static_cast<int64_t>(blockCount - freeBlocks - CountMetadataBlocks());
}

// Steps 1-5: the superblock copy and the block size.
void Ext2fsProcessor::ReadSuperblock() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // Whole sectors covering the first 2048 bytes: 4 sectors of 512 bytes, or 1 of 4096.
  const uint64_t n = 2047 / ss + 1;
  if (size < n) NotExt("ReadSuperblock");
  RawBuffer head;
  head.Allocate(n * ss, ss);
  Read(0, n, head.Data());
  // The superblock starts at byte 1024 whatever the block size; the 1024 bytes before it are kept
  // as the boot area.
  std::memcpy(bootArea_.data(), head.Data(), 1024);
  std::memcpy(superblock_.data(), head.Data() + 1024, 1024);
  // Magic and features are tested before anything else, because a failure further down may be
  // called damage only once the volume is known to belong to this class.
  if (Sb16(kMagic) != kExtMagic) NotExt("ReadSuperblock");
  CheckFileSystemFeatures();
  ReadFeatureFlags();
  const uint32_t logBlock = Sb32(kLogBlockSize);
  // Blocks of 1 KiB to 64 KiB: a larger size is damage; one beyond the
  // class (ext2 and ext3 up to 8 KiB) or not a whole number of sectors is a
  // volume this processor does not take.
  if (logBlock > 6) Damaged("ReadSuperblock");
  // This must follow the damage test: an exponent of 7 would fail here too, but as a foreign
  // volume.
  if (IsBlockSizeUnsupported()) NotExt("ReadSuperblock");
  blockSize = 1024u << logBlock;
  // Blocks of 1 KiB on 4096-byte sectors end here; sectorsPerBlock would otherwise become 0.
  if (blockSize % ss != 0) NotExt("ReadSuperblock");
  sectorsPerBlock = static_cast<uint32_t>(blockSize / ss);
  addressesPerBlock = blockSize / 4;
  blockCount = GetSuperblockBlocksCount();
  if (blockCount == 0) Damaged("ReadSuperblock");
  // Block numbers are kept in 32 bits by the bitmap walks and the descriptor
  // arithmetic: a larger volume is refused rather than truncated.
  if (blockCount > 0xFFFFFFFFull)
    throw ErrorInSuperblock(kErrLimitOf32Bit, OV_PLACE("ReadSuperblock"));
  const uint64_t fsSectors = blockCount * sectorsPerBlock;
  if ((features & kExt64Bit) != 0) {
    const uint32_t ds = Sb16(kDescSize);
    // Whole descriptors must fill a block, since the table is indexed as one continuous array
    // across its blocks.
    if (ds < 64 || ds > 1024 || blockSize % ds != 0) Damaged("ReadSuperblock");
  }
  const uint32_t rev = Sb32(kRevLevel);
  if (rev != 0) {
    if (Sb32(kFirstIno) <= 10) Damaged("ReadSuperblock");
    // Inodes below the first ordinary one are reserved: a first inode of 11 gives 10, the fixed
    // number for revision 0.
    reservedInodes = Sb32(kFirstIno) - 1;
  } else {
    // A revision 0 volume has no feature words: e2fsck refuses flags set on
    // one, and the fields they would need are not there to read.
    if (Sb32(kFeatureCompat) != 0 || Sb32(kFeatureIncompat) != 0 || Sb32(kFeatureRoCompat) != 0)
      Damaged("ReadSuperblock");
    reservedInodes = 10;
  }
  blocksPerGroup = Sb32(kBlocksPerGroup);
  inodesPerGroup = Sb32(kInodesPerGroup);
  // Checked before blocksPerGroup is used as a divisor for the group count.
  if (IsBlocksPerGroupInvalid(blocksPerGroup) || IsBlocksPerGroupInvalid(inodesPerGroup))
    Damaged("ReadSuperblock");
  // Revision 0 has no inode size field; its inodes are always 128 bytes.
  inodeSize = rev != 0 ? Sb16(kInodeSize) : 128;
  if (inodeSize < 128 || blockSize % inodeSize != 0) Damaged("ReadSuperblock");
  inodesPerBlock = blockSize / inodeSize;
  // With 1 KiB blocks and 128-byte inodes a block holds 8, so 2048 inodes per group take 256
  // blocks. A remainder is dropped here and refused by IsGeometryWithinLimits.
  inodeTableBlocks = inodesPerGroup / inodesPerBlock;
  // Chosen so that blockSize equals 512 << blockShift: 1 KiB blocks give 1, 4 KiB blocks give 3.
  blockShift = static_cast<int32_t>(logBlock) + 1;
  firstDataBlock = Sb32(kFirstDataBlock);
  // Keeps the unsigned subtraction in the group count from wrapping.
  if (firstDataBlock >= blockCount) Damaged("ReadSuperblock");
  // Rounds up, so a partial last group counts. With first block 1 and 8192 blocks per group, 8193
  // blocks make 1 group and 8194 make 2.
  groupCount = static_cast<uint32_t>((blockCount - firstDataBlock - 1) / blocksPerGroup + 1);
  inodeCount = Sb32(kInodesCount);
  const uint32_t perBlock = blockSize / GetDescriptorSize();
  // Rounds up as well: with 32 descriptors to a block, 33 groups need 2 blocks.
  descriptorBlocks = (groupCount - 1) / perBlock + 1;
  if ((features & kExtMetaBg) != 0) {
    // The limit is the full table size computed just above, so it has to be tested before
    // descriptorBlocks is cut down to the classic part. Groups beyond that part have their
    // descriptors in the meta groups.
    if (Sb32(kFirstMetaBg) > descriptorBlocks) Damaged("ReadSuperblock");
    descriptorBlocks = Sb32(kFirstMetaBg);
    if ((features & kExtResizeInode) != 0 || Sb16(kReservedGdtBlocks) != 0)
      Damaged("ReadSuperblock");
    reservedDescriptorBlocks = 0;
  } else if ((features & kExtResizeInode) != 0) {
    reservedDescriptorBlocks = Sb16(kReservedGdtBlocks);
  } else {
    if (Sb16(kReservedGdtBlocks) != 0) Damaged("ReadSuperblock");
    reservedDescriptorBlocks = 0;
  }
  // Needs every geometry field above, including the descriptor counts, to be set already.
  if (!IsGeometryWithinLimits()) Damaged("ReadSuperblock");
  // The byte is an exponent of two, and 31 is the largest shift a 32-bit value allows.
  if ((features & kExtFlexBg) != 0 && superblock_[kLogGroupsPerFlex] > 31)
    Damaged("ReadSuperblock");
  if ((Sb32(kFeatureCompat) & kCompatJournal) != 0 && Sb32(kJournalInum) == 0 &&
      HasExternalJournal()) {
    // The journal lies on another device, which the processor never reads:
    // a clean volume is checked and copied without it (the copy names the
    // same journal device); one whose journal still holds transactions
    // cannot be read as it stands.
    if ((Sb32(kFeatureIncompat) & kIncompatRecover) != 0)
      throw ErrorInSuperblock(kErrUnsupportedFSVersion,
                              "Unsupported file system version: the volume's journal lies on "
                              "another device, which is not read, and holds transactions to "
                              "replay (needs_recovery): mount the volume with its journal device "
                              "or replay it with e2fsck first.",
                              OV_PLACE("ReadSuperblock"));
    externalJournal = true;
    std::memcpy(externalJournalUuid, &superblock_[kJournalUuid], 16);
    externalJournalDevice = Sb32(kJournalDev);
  } else if ((Sb32(kFeatureCompat) & kCompatJournal) != 0) {
    const uint32_t j = Sb32(kJournalInum);
    // Inode 8 is the reserved journal inode; any other journal must be an ordinary inode within
    // the table. Zero gets here when no external journal is named either.
    if (j == 0 || (j != 8 && (j <= reservedInodes || j > inodeCount))) Damaged("ReadSuperblock");
    // Indexes count from 0, so inode 8 is kept as 7.
    journalInodeIndex = j - 1;
  } else if ((Sb32(kFeatureIncompat) & kIncompatRecover) != 0) {
    // Recovery is requested although the volume has no journal to replay.
    Damaged("ReadSuperblock");
  }
  if (fsSectors > partitionSize)
    throw ErrorInSuperblock(kErrInvalidPartitionSize, OV_PLACE("ReadSuperblock"));
  // From here on the size is that of the file system, which may be smaller than its partition.
  size = fsSectors;
  // With 1 KiB blocks the boot area fills block 0 and the data starts at 1; larger blocks hold the
  // boot area and superblock together in block 0. Fragments must equal blocks. A mismatch is
  // reported as an unsupported version, not as damage.
  if (firstDataBlock != (blockSize == 1024 ? 1u : 0u) || Sb32(kLogFragSize) != logBlock ||
      Sb32(kFragsPerGroup) != blocksPerGroup || rev > 1 || Sb32(kCreatorOs) != 0)
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("ReadSuperblock"));
  // Blocks at the head of the first inode table that hold reserved inodes: 10 inodes at 8 to a
  // block take 9 / 8 + 1 = 2.
  reservedInodeTableBlocks = (reservedInodes - 1) / inodesPerBlock + 1;
  freeInodes = Sb32(kFreeInodes);
  // The geometry check has ensured that inodeCount exceeds reservedInodes, so the difference
  // cannot wrap.
  if (freeInodes > inodeCount - reservedInodes) Damaged("ReadSuperblock");
  if (GetSuperblockFreeBlocksCount() >= blockCount ||
      GetSuperblockReservedBlocksCount() >= blockCount)
    Damaged("ReadSuperblock");
  freeBlocks = GetSuperblockFreeBlocksCount();
  lastOrphan = Sb32(kLastOrphan);
  // The name field is 16 bytes wide and has no terminator when full, hence the explicit length.
  LabelFromUTF8(label, reinterpret_cast<const char*>(&superblock_[kVolumeName]), 16);
  std::memcpy(volumeId, &superblock_[kUuid], 16);
  CountUsedDataBlocks();
}

// All group getters and setters pass through here, so an index out of range or a table not yet
// allocated becomes an error. `where` names the accessor in that error.
uint8_t* Ext2fsProcessor::Descriptor(uint32_t g, const char* where) {
  if (g >= groupCount || descriptors_.Data() == nullptr)
    throw CorruptGroupDescriptor(OV_PLACE(where));
  return descriptors_.Data() + uint64_t{g} * GetDescriptorSize();
}

uint64_t Ext2fsProcessor::GetGroupBlockBitmap(uint32_t g) {
  return Common::LoadLe32(Descriptor(g, "GetGroupDescriptor"));
}
uint64_t Ext2fsProcessor::GetGroupInodeBitmap(uint32_t g) {
  return Common::LoadLe32(Descriptor(g, "GetGroupDescriptor") + 4);
}
uint64_t Ext2fsProcessor::GetGroupInodeTableBegin(uint32_t g) {
  return Common::LoadLe32(Descriptor(g, "GetGroupDescriptor") + 8);
}
uint32_t Ext2fsProcessor::GetGroupFreeBlocksCount(uint32_t g) {
  return Common::LoadLe16(Descriptor(g, "GetGroupDescriptor") + 12);
}
uint32_t Ext2fsProcessor::GetGroupFreeInodesCount(uint32_t g) {
  return Common::LoadLe16(Descriptor(g, "GetGroupDescriptor") + 14);
}
uint32_t Ext2fsProcessor::GetGroupUsedDirsCount(uint32_t g) {
  return Common::LoadLe16(Descriptor(g, "GetGroupDescriptor") + 16);
}

// The setters change the table in memory only; nothing is written to the volume here.
void Ext2fsProcessor::SetGroupBlockBitmap(uint32_t g, uint64_t block) {
  Common::StoreLe32(Descriptor(g, "SetGroupDescriptor"), static_cast<uint32_t>(block));
}
void Ext2fsProcessor::SetGroupInodeBitmap(uint32_t g, uint64_t block) {
  Common::StoreLe32(Descriptor(g, "SetGroupDescriptor") + 4, static_cast<uint32_t>(block));
}
void Ext2fsProcessor::SetGroupInodeTableBegin(uint32_t g, uint64_t block) {
  Common::StoreLe32(Descriptor(g, "SetGroupDescriptor") + 8, static_cast<uint32_t>(block));
}
// The field has 16 bits; the cap in IsBlocksPerGroupInvalid is what lets a valid count fit without
// truncation.
void Ext2fsProcessor::SetGroupFreeBlocksCount(uint32_t g, uint32_t count) {
  Common::StoreLe16(Descriptor(g, "SetGroupDescriptor") + 12, static_cast<uint16_t>(count));
}
void Ext2fsProcessor::SetGroupFreeInodesCount(uint32_t g, uint32_t count) {
  Common::StoreLe16(Descriptor(g, "SetGroupDescriptor") + 14, static_cast<uint16_t>(count));
}
void Ext2fsProcessor::SetGroupUsedDirsCount(uint32_t g, uint32_t count) {
  Common::StoreLe16(Descriptor(g, "SetGroupDescriptor") + 16, static_cast<uint16_t>(count));
}

void Ext2fsProcessor::SetSuperblockBlocksCount(uint64_t count) {
  Common::StoreLe32(&superblock_[kBlocksCount], static_cast<uint32_t>(count));
}
void Ext2fsProcessor::SetSuperblockFreeBlocksCount(uint64_t count) {
  Common::StoreLe32(&superblock_[kFreeBlocks], static_cast<uint32_t>(count));
}
void Ext2fsProcessor::SetSuperblockReservedBlocksCount(uint64_t count) {
  Common::StoreLe32(&superblock_[kReservedBlocks], static_cast<uint32_t>(count));
}

// Nothing is bounded here: callers must clamp count so that first + count stays within groupCount.
void Ext2fsProcessor::CopyDescriptors(const uint8_t* blocks, uint32_t first, uint32_t count) {
  const uint64_t ds = GetDescriptorSize();
  std::memcpy(descriptors_.Data() + first * ds, blocks, count * ds);
}

// Allocates the table that RereadRemappedGroupDescriptors later updates in place, so this has to
// run first.
void Ext2fsProcessor::ReadGroupDescriptors() {
  const uint64_t bytes = uint64_t{groupCount} * GetDescriptorSize();
  descriptors_.Allocate(bytes, std::max<uint32_t>(GetDescriptorSize(), 8));
  std::memset(descriptors_.Data(), 0, bytes);
  LoadDescriptorBlocks(false);
}

void Ext2fsProcessor::RereadRemappedGroupDescriptors() {
  LoadDescriptorBlocks(true);
}

// Reads the classic descriptor table from the block after the superblock
// and, with meta block groups, each meta group's descriptor block; with
// `onlyRemapped` only those blocks the journal replay redirects.
void Ext2fsProcessor::LoadDescriptorBlocks(bool onlyRemapped) {
  const uint32_t perBlock = blockSize / GetDescriptorSize();
  const uint32_t d = descriptorBlocks;
  RawBuffer buffer;
  // At least one block even when the classic table is empty, because the same buffer then serves
  // the meta group blocks one at a time.
  buffer.Allocate(uint64_t{std::max<uint32_t>(d, 1)} * blockSize,
                  static_cast<uint64_t>(sectorSize));
  // The search starts at `first`, and a hit beyond `last` does not concern the range asked about.
  auto remapped = [&](uint64_t first, uint64_t last) {
    uint64_t found = 0, location = 0;
    bool escaped = false;
    return journalRemap.Find(first, &found, &location, &escaped) && found <= last;
  };
  const uint64_t table = uint64_t{firstDataBlock} + 1;
  if (d != 0 && (!onlyRemapped || remapped(table, table + d - 1))) {
    ReadBlocks(table, d, buffer.Data());
    // The last block may be only partly used: with 40 groups and 2 blocks of 32 descriptors, 40
    // are copied, not 64.
    CopyDescriptors(buffer.Data(), 0,
                    static_cast<uint32_t>(std::min<uint64_t>(groupCount, uint64_t{d} * perBlock)));
  }
  if ((features & kExtMetaBg) == 0) return;
  // Each step is one meta group, named by its first group, starting where the classic table stops.
  for (uint64_t e = uint64_t{d} * perBlock; e < groupCount; e += perBlock) {
    // The descriptor block opens that first group, one block later if a superblock copy stands
    // there. Group 32 with 8192 blocks per group and first block 1 gives 262145, or 262146 after a
    // copy.
    const uint64_t at = e * blocksPerGroup + firstDataBlock + (HasSuperblockBackup(e) ? 1 : 0);
    if (onlyRemapped && !remapped(at, at)) continue;
    if (at >= blockCount) throw CorruptGroupDescriptor(OV_PLACE("ReadGroupDescriptors"));
    ReadBlocks(at, 1, buffer.Data());
    CopyDescriptors(buffer.Data(), static_cast<uint32_t>(e),
                    static_cast<uint32_t>(std::min<uint64_t>(perBlock, groupCount - e)));
  }
}

// Compares the superblock the journal left with the one the processor read.
void Ext2fsProcessor::RereadSuperblock() {
  RawBuffer buffer;
  buffer.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  // Byte 1024 is the start of block 1 with 1 KiB blocks, and offset 1024 inside block 0 with
  // larger ones.
  ReadBlocks(1024 / blockSize, 1, buffer.Data());
  const uint8_t* s = buffer.Data() + 1024 % blockSize;
  auto le32 = [&](size_t o) { return Common::LoadLe32(s + o); };
  auto le16 = [&](size_t o) { return Common::LoadLe16(s + o); };
  std::vector<uint8_t> fresh(s, s + 1024);
  std::vector<uint8_t> old = superblock_;
  // The getter reads only superblock_, so the new copy is put in place for one call and the old
  // one restored for the comparisons below.
  superblock_ = fresh;
  const uint64_t freshBlocks = GetSuperblockBlocksCount();
  superblock_ = old;
  const uint32_t rev = le32(kRevLevel);
  // Whatever the layout was computed from must be unchanged, since the processor's fields are not
  // derived again. Two flags may differ: recovery, which a replay clears, and large files, which a
  // transaction may set.
  bool same =
      le16(kMagic) == kExtMagic && le32(kLogBlockSize) == Sb32(kLogBlockSize) &&
      freshBlocks == blockCount && rev == Sb32(kRevLevel) &&
      le32(kBlocksPerGroup) == blocksPerGroup && le32(kInodesPerGroup) == inodesPerGroup &&
      le32(kFirstDataBlock) == firstDataBlock && le32(kInodesCount) == inodeCount &&
      le32(kFeatureCompat) == Sb32(kFeatureCompat) && le32(kJournalInum) == journalInodeIndex + 1 &&
      le32(kJournalDev) == 0 && le32(kLogFragSize) == le32(kLogBlockSize) &&
      le32(kFragsPerGroup) == le32(kBlocksPerGroup) &&
      ((le32(kFeatureIncompat) ^ Sb32(kFeatureIncompat)) & ~0x4u) == 0 &&
      ((le32(kFeatureRoCompat) ^ Sb32(kFeatureRoCompat)) & ~0x2u) == 0 &&
      le16(kReservedGdtBlocks) == Sb16(kReservedGdtBlocks) && le16(kDescSize) == Sb16(kDescSize) &&
      s[kLogGroupsPerFlex] == superblock_[kLogGroupsPerFlex];
  // These two fields exist from revision 1 on; for revision 0 the processor used fixed values.
  if (same && rev == 1)
    same = le32(kFirstIno) == reservedInodes + 1 && le16(kInodeSize) == inodeSize;
  // With meta groups ReadSuperblock stored the first meta group in descriptorBlocks, so the two
  // are directly comparable.
  if (same && (le32(kFeatureIncompat) & 0x10) != 0) same = le32(kFirstMetaBg) == descriptorBlocks;
  if (!same) throw UnfinishedTransactions(OV_PLACE("RereadSuperblock"));
  // Eight bytes take in the incompatible and read-only compatible words, which are adjacent. They
  // must be in superblock_ before ReadFeatureFlags runs.
  std::memcpy(&superblock_[kFeatureIncompat], s + kFeatureIncompat, 8);
  ReadFeatureFlags();
  lastOrphan = le32(kLastOrphan);
  std::memcpy(&superblock_[kLastOrphan], s + kLastOrphan, 4);
  const uint32_t freshFreeInodes = le32(kFreeInodes);
  // Copied ahead of the check below, because the getter used there reads superblock_.
  std::memcpy(&superblock_[kFreeBlocks], s + kFreeBlocks, 4);
  std::memcpy(&superblock_[344], s + 344, 4);
  if (lastOrphan >= inodeCount || freshFreeInodes > inodeCount - reservedInodes - 1 ||
      GetSuperblockFreeBlocksCount() >= blockCount)
    throw UnfinishedTransactions(OV_PLACE("RereadSuperblock"));
  freeInodes = freshFreeInodes;
  std::memcpy(&superblock_[kFreeInodes], s + kFreeInodes, 4);
  freeBlocks = GetSuperblockFreeBlocksCount();
  // Thirty-two bytes cover the UUID at 104 and the volume name that follows at 120.
  std::memcpy(&superblock_[kUuid], s + kUuid, 32);
  LabelFromUTF8(label, reinterpret_cast<const char*>(&superblock_[kVolumeName]), 16);
  std::memcpy(volumeId, &superblock_[kUuid], 16);
  // The free count may have changed with the replay, so the used count is derived again.
  CountUsedDataBlocks();
}

// The processor's values follow the framework's in the processor words.
void Ext2fsProcessor::SaveInformation(PartitionInformation* out) {
  FSProcessor::SaveInformation(out);
  uint64_t* w = out->processorWords2;
  // Bytes of volume per inode, written without the block size: 128-byte inodes, 8192 blocks per
  // group and 256 table blocks give 4096.
  const uint64_t ratio =
      inodeTableBlocks != 0 ? uint64_t{inodeSize} * blocksPerGroup / inodeTableBlocks : 0;
  // The order is a stored format: LoadInformation picks the values out by position, so both must
  // change together. The highest used block is saved in sectors.
  uint64_t values[] = {features,
                       inodeSize,
                       inodeCount,
                       ratio,
                       freeInodes,
                       typeCounters[0],
                       typeCounters[1],
                       typeCounters[2],
                       typeCounters[3],
                       typeCounters[4],
                       typeCounters[5],
                       journalDataBlocks,
                       highestUsedBlock * sectorsPerBlock,
                       static_cast<uint64_t>(usedDataBlocks),
                       journalTotalBlocks,
                       largeFiles ? 1u : 0u};
  std::copy(std::begin(values), std::end(values), w);
}

void Ext2fsProcessor::LoadInformation(const PartitionInformation* in) {
  // Must come first: the code below depends on sectorsPerBlock and sectorSize, which it does not
  // set itself.
  FSProcessor::LoadInformation(in);
  const uint64_t* w = in->processorWords2;
  features = static_cast<uint32_t>(w[0]);
  inodeSize = static_cast<uint32_t>(w[1]);
  inodeCount = static_cast<uint32_t>(w[2]);
  // Not the real group size. With inodeTableBlocks set to inodeSize, the formula in
  // SaveInformation returns the same ratio: 128 * 4096 / 128 = 4096.
  blocksPerGroup = static_cast<uint32_t>(w[3]);  // the saved ratio (see CalculateParameters)
  inodeTableBlocks = inodeSize;
  freeInodes = static_cast<uint32_t>(w[4]);
  for (int i = 0; i < 6; ++i) typeCounters[i] = static_cast<uint32_t>(w[5 + i]);
  journalDataBlocks = static_cast<uint32_t>(w[11]);
  // Turns the saved sector number back into a block number; an unset block size yields 0 instead
  // of a division by zero.
  highestUsedBlock = sectorsPerBlock != 0 ? w[12] / sectorsPerBlock : 0;
  usedDataBlocks = static_cast<int64_t>(w[13]);
  journalTotalBlocks = static_cast<uint32_t>(w[14]);
  largeFiles = w[15] != 0;
  blockSize = sectorsPerBlock * static_cast<uint32_t>(sectorSize);
  addressesPerBlock = blockSize / 4;
  inodesPerBlock = inodeSize != 0 ? blockSize / inodeSize : 0;
}

}  // namespace resizer
