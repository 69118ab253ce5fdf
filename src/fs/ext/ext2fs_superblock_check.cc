// Rules of the superblock and the group descriptors that the whole check
// applies beyond what reading the volume needs: fields e2fsck judges on
// every volume (descriptor size, flexible-group size, the extra inode
// sizes, the journal and quota inode numbers), group flags that only
// descriptor checksums allow, the multiple-mount protection block, and the
// large-file feature that files of 2 GiB or more need.
// A volume breaking one of them is still recognised as ext (so it is never
// copied as raw sectors); the check refuses it.
#include <algorithm>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Superblock offsets.
constexpr size_t kFeatureCompat = 92, kFeatureIncompat = 96, kFeatureRoCompat = 100,
                 kJournalInum = 224, kJournalDev = 228, kDescSize = 254, kMinExtraIsize = 348,
                 kWantExtraIsize = 350, kMmpBlock = 360, kLogGroupsPerFlex = 372,
                 kUsrQuotaInum = 0x240, kGrpQuotaInum = 0x244, kPrjQuotaInum = 0x26C;
constexpr uint32_t kCompatJournal = 0x4, kIncompatMmp = 0x100, kRoGdtCsum = 0x10;
// Group descriptor: the flags word and the low half of the count of
// never-used inodes; the high half lies at 50 in a 64-byte descriptor.
constexpr size_t kGroupFlags = 18, kItableUnusedLo = 28, kItableUnusedHi = 50;
constexpr uint16_t kInodesUninit = 0x1, kBlocksUninit = 0x2;
// The multiple-mount protection block: its magic, and the sequence words of
// a volume unmounted cleanly, of one a checker holds, and the largest of a
// volume in use.
constexpr uint32_t kMmpMagic = 0x004D4D50, kMmpSeqClean = 0xFF4D4D50, kMmpSeqMax = 0xE24D4D4F;

[[noreturn]] void BadSuperblock() {
  throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("CheckSuperblockFields"));
}

}  // namespace

void Ext2fsProcessor::CheckSuperblockFields() {
  // The descriptor size is judged whatever the features: none, or a power
  // of two up to 1024 bytes.
  const uint32_t ds = Sb16(kDescSize);
  if (ds > 1024 || (ds & (ds - 1)) != 0) BadSuperblock();
  // A flexible group of more than 2^31 groups cannot be, feature or not.
  if (superblock_[kLogGroupsPerFlex] > 31) BadSuperblock();
  // The extra inode sizes every inode keeps (minimum) and new inodes get
  // (wanted): none, or whole words within what an inode holds past its
  // first 128 bytes.
  if (inodeSize > 128) {
    for (size_t at : {kMinExtraIsize, kWantExtraIsize}) {
      const uint32_t extra = Sb16(at);
      if (extra != 0 && (extra < 4 || extra > inodeSize - 128 || extra % 4 != 0)) BadSuperblock();
    }
  }
  // Without the journal feature no inode is the journal.
  if ((Sb32(kFeatureCompat) & kCompatJournal) == 0 && Sb32(kJournalInum) != 0)
    throw CorruptInode(OV_PLACE("CheckSuperblockFields"));
  // A journal is in an inode or on a device, never both: the kernel will
  // not mount a volume that names both (e2fsck passes over the device).
  if ((Sb32(kFeatureCompat) & kCompatJournal) != 0 && Sb32(kJournalInum) != 0 &&
      Sb32(kJournalDev) != 0)
    BadSuperblock();
}

// The quota inodes the superblock names, which e2fsck takes for quota
// files even without the quota feature: none, the reserved quota inodes 3
// and 4, or an inode past the reserved ones that no file uses.
void Ext2fsProcessor::CheckQuotaInodes() {
  for (size_t at : {kUsrQuotaInum, kGrpQuotaInum, kPrjQuotaInum}) {
    const uint32_t n = Sb32(at);
    if (n == 0 || n == 3 || n == 4) continue;
    if (n <= reservedInodes || n > inodeCount ||
        (n - 1 < usedInodes.Count() && usedInodes.Get(n - 1)))
      throw CorruptInode(OV_PLACE("CheckQuotaInodes"));
  }
}

// Without descriptor checksums no group is marked uninitialised and none
// counts never-used inodes: only the checksum vouches for such marks.
void Ext2fsProcessor::CheckGroupFlags() {
  if ((Sb32(kFeatureRoCompat) & kRoGdtCsum) != 0) return;
  const bool wide = GetDescriptorSize() >= 64;
  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint8_t* d = Descriptor(g, "CheckGroupFlags");
    const uint32_t unused =
        Common::LoadLe16(d + kItableUnusedLo) | (wide ? Common::LoadLe16(d + kItableUnusedHi) : 0u);
    if ((Common::LoadLe16(d + kGroupFlags) & (kInodesUninit | kBlocksUninit)) != 0 || unused != 0)
      throw CorruptGroupDescriptor(OV_PLACE("CheckGroupFlags"));
  }
}

// With multiple-mount protection the superblock names a block past the
// superblock that no metadata takes, holding the protection record with a
// sequence the kernel mounts: clean, or a live count (not a checker's
// mark).
void Ext2fsProcessor::CheckMultiMountBlock() {
  mmpBlock_ = 0;
  if ((Sb32(kFeatureIncompat) & kIncompatMmp) == 0) return;
  const uint64_t b = Common::LoadLe64(&superblock_[kMmpBlock]);
  if (b <= firstDataBlock || b >= blockCount || metadataBitmap.Get(b)) BadSuperblock();
  uint8_t* buffer = BlockBuffer();
  ReadBlocks(b, 1, buffer);
  const uint32_t seq = Common::LoadLe32(buffer + 4);
  if (Common::LoadLe32(buffer) != kMmpMagic || (seq != kMmpSeqClean && seq > kMmpSeqMax))
    BadSuperblock();
  mmpBlock_ = b;
}

// A regular file or directory whose size needs more than 31 bits (its high
// word set, or bit 31 of its low word) is one only the large-file feature
// allows: e2fsck names a volume holding one without the flag ("contains
// large files, but lacks LARGE_FILE flag"), whatever its revision, and
// sets the flag. The flag without such a file is left as it is.
void Ext2fsProcessor::CheckLargeFileFeature() {
  if (largeFiles && (features & kExtLargeFile) == 0) BadSuperblock();
}

// No file claims the protection block.
void Ext2fsProcessor::CheckMultiMountBlockUnclaimed() {
  if (mmpBlock_ != 0 && (usedBlocks.Get(mmpBlock_) || structureBlocks.Get(mmpBlock_)))
    throw InvalidBlockList(OV_PLACE("CheckMultiMountBlock"));
}

void Ext2fsProcessor::MarkMultiMountBlock(Bitmap* used) {
  if ((Sb32(kFeatureIncompat) & kIncompatMmp) == 0) return;
  const uint64_t b = Common::LoadLe64(&superblock_[kMmpBlock]);
  if (b > firstDataBlock && b < blockCount && b < used->Count()) used->Set(b, true);
}

}  // namespace resizer
