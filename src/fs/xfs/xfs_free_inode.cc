// The core of an XFS inode the inode tree marks free. Such an inode keeps
// what it held when it was freed, or the zeros of a new chunk, and the
// kernel's inode verifier still reads it with its cluster: xfs_repair runs
// that verifier on every free inode ("free inode N contains errors") and
// checks its flags. So a free inode is of the volume's inode version, of
// no negative size, and has no flags but those the kernel leaves (none unknown, no realtime data
// on a volume without a realtime device, the new-bitmap flag never, no
// extent size flags, which only files and directories carry; on version 3
// no shared-data or copy-on-write flag, large timestamps only where the
// volume has them); size hints left behind no larger than an extent record
// nor half a group; and its
// fork offset, formats and attribute record count ones the verifier
// takes: with an offset, a device inode's data fork is exactly one word
// and another format's offset lies inside the inode's room, the attribute
// format is one the fork can hold with at most the records it has room
// for (none when kept in the inode); without one, the attribute format is
// that of a new chunk (0) or of a freed inode (extents), of no records.
#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_fork_check.h"

namespace resizer::xfs {

namespace {

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptInode(place);
}

// The fork offset of a device inode: its data fork holds one 32-bit number,
// rounded up to 8 bytes.
constexpr uint8_t kDeviceForkOffset = 1;

}  // namespace

void ForkCheck::CheckFree(Common::ByteSpan inode) const {
  const uint8_t* p = inode.data();
  if (!volume_.v5 && p[kInodeVersion] != 1 && p[kInodeVersion] != 2)
    Corrupt(OV_PLACE("xfs::ForkCheck::FreeInodeVersion"));
  // The verifier refuses a negative size in any inode, and the kernel
  // meets this one when it next hands the inode out.
  if ((Common::LoadBe64(p + kInodeSize) >> 63) != 0)
    Corrupt(OV_PLACE("xfs::ForkCheck::FreeInodeSize"));
  const uint16_t flags = Common::LoadBe16(p + kInodeFlags);
  if ((flags & ~kInodeFlagsKnown) != 0 || (flags & kInodeFlagNewRtBitmap) != 0 ||
      ((flags & kInodeFlagRealtime) != 0 && !volume_.realtime) ||
      (flags & (kInodeFlagExtSize | kInodeFlagExtSizeInherit)) != 0)
    Corrupt(OV_PLACE("xfs::ForkCheck::FreeInodeFlags"));
  const uint32_t hint = Common::LoadBe32(p + kInodeExtSize);
  if (hint > kMaxExtentBlocks || ((flags & kInodeFlagRealtime) == 0 && hint > volume_.agBlocks / 2))
    Corrupt(OV_PLACE("xfs::ForkCheck::FreeInodeHint"));
  if (volume_.v5) {
    // Shared data and a copy-on-write hint belong to files; large
    // timestamps only to volumes that have them.
    const uint64_t flags2 = Common::LoadBe64(p + kInodeFlags2);
    if ((flags2 & ~kInodeFlags2Known) != 0 ||
        (flags2 & (kInodeFlag2Reflink | kInodeFlag2CowExtSize | kInodeFlag2LargeExtentCounts)) !=
            0 ||
        ((flags2 & kInodeFlag2BigTime) != 0 && !volume_.bigTime))
      Corrupt(OV_PLACE("xfs::ForkCheck::FreeInodeFlags2"));
    const uint32_t cowHint = Common::LoadBe32(p + kInodeCowExtSize);
    if (cowHint > kMaxExtentBlocks || cowHint > volume_.agBlocks / 2)
      Corrupt(OV_PLACE("xfs::ForkCheck::FreeInodeHint"));
  }

  const size_t literal = inode.size() - (volume_.v5 ? kInodeCoreV5 : kInodeCoreV4);
  const uint8_t forkOffset = p[kInodeForkOffset];
  const uint8_t format = p[kInodeFormat], attrFormat = p[kInodeAttrFormat];
  const uint16_t attrRecords = Common::LoadBe16(p + kInodeAttrExtents);
  if (forkOffset == 0) {
    if ((attrFormat != kForkDevice && attrFormat != kForkExtents) || attrRecords != 0)
      Corrupt(OV_PLACE("xfs::ForkCheck::FreeInodeAttributeFork"));
    return;
  }
  const bool offsetFits = format == kForkDevice ? forkOffset == kDeviceForkOffset
                          : format == kForkLocal || format == kForkExtents || format == kForkBtree
                              ? size_t{forkOffset} * 8 < literal
                              : false;
  if (!offsetFits) Corrupt(OV_PLACE("xfs::ForkCheck::FreeInodeForkOffset"));
  const size_t attrRoom = literal - size_t{forkOffset} * 8;
  const bool recordsFit = attrFormat == kForkLocal ? attrRecords == 0
                          : attrFormat == kForkExtents
                              ? attrRecords <= attrRoom / kExtentRecordBytes
                              : attrFormat == kForkBtree;
  if (!recordsFit) Corrupt(OV_PLACE("xfs::ForkCheck::FreeInodeAttributeFork"));
}

}  // namespace resizer::xfs
