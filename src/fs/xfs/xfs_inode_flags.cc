// The flags of an XFS inode in use, as xfs_repair sets them against the
// inode's type and the volume: only known bits; the new-bitmap flag on the
// realtime bitmap's inode alone; realtime data only on a volume with a
// realtime device and only for regular files, which alone carry the
// extent-size flag; the inheritance flags and the no-symlinks flag on
// directories only; an extent size hint exactly when a hint flag asks for
// one, and no larger than an extent record nor, unless the file's data lies
// on the realtime device, than half a group. The second word
// of version 3 inodes: only known bits, direct access for files and
// directories, shared data for regular files on a volume with reflink and
// never with realtime data, a copy-on-write hint likewise tied to reflink
// and to a hint value; large timestamps only on volumes with that feature,
// and large extent counts never (this reader refuses such volumes).
#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_fork_check.h"

namespace resizer::xfs {

namespace {

[[noreturn]] void BadFlags(const Common::ErrorPlace& place) {
  throw CorruptInode(place);
}

// A size hint of `blocks` when a flag asks for one (`asked`): not 0, at most
// one extent record and, for data on the data device (`inGroups`), at most
// half a group; none without the flag.
bool HintFits(bool asked, uint64_t blocks, uint32_t agBlocks, bool inGroups) {
  if (!asked) return blocks == 0;
  return blocks != 0 && (!inGroups || blocks <= agBlocks / 2) && blocks <= kMaxExtentBlocks;
}

}  // namespace

void ForkCheck::CheckFlags(uint64_t number, const uint8_t* p, uint16_t type) const {
  const uint16_t flags = Common::LoadBe16(p + kInodeFlags);
  const bool regular = type == kModeRegular, directory = type == kModeDirectory;
  if ((flags & ~kInodeFlagsKnown) != 0) BadFlags(OV_PLACE("xfs::ForkCheck::UnknownFlags"));
  if ((flags & kInodeFlagNewRtBitmap) != 0 && number != volume_.realtimeBitmapInode)
    BadFlags(OV_PLACE("xfs::ForkCheck::NewRtBitmapFlag"));
  const bool realtime = (flags & kInodeFlagRealtime) != 0;
  if (realtime && !volume_.realtime) BadFlags(OV_PLACE("xfs::ForkCheck::RealtimeFlag"));
  if (!regular && (flags & (kInodeFlagRealtime | kInodeFlagExtSize)) != 0)
    BadFlags(OV_PLACE("xfs::ForkCheck::FileFlags"));
  if (!directory && (flags & (kInodeFlagRtInherit | kInodeFlagProjInherit | kInodeFlagNoSymlinks |
                              kInodeFlagExtSizeInherit)) != 0)
    BadFlags(OV_PLACE("xfs::ForkCheck::DirectoryFlags"));
  if (!HintFits((flags & (kInodeFlagExtSize | kInodeFlagExtSizeInherit)) != 0,
                Common::LoadBe32(p + kInodeExtSize), volume_.agBlocks, !realtime))
    BadFlags(OV_PLACE("xfs::ForkCheck::ExtentSizeHint"));
  if (!volume_.v5) return;
  const uint64_t flags2 = Common::LoadBe64(p + kInodeFlags2);
  if ((flags2 & ~kInodeFlags2Known) != 0) BadFlags(OV_PLACE("xfs::ForkCheck::UnknownFlags2"));
  if ((flags2 & kInodeFlag2LargeExtentCounts) != 0 ||
      ((flags2 & kInodeFlag2BigTime) != 0 && !volume_.bigTime))
    BadFlags(OV_PLACE("xfs::ForkCheck::FeatureFlags2"));
  if ((flags2 & kInodeFlag2Dax) != 0 && !regular && !directory)
    BadFlags(OV_PLACE("xfs::ForkCheck::DaxFlag"));
  if ((flags2 & kInodeFlag2Reflink) != 0 && (!regular || !volume_.reflink || realtime))
    BadFlags(OV_PLACE("xfs::ForkCheck::ReflinkFlag"));
  const bool cowHint = (flags2 & kInodeFlag2CowExtSize) != 0;
  if (cowHint && ((!regular && !directory) || !volume_.reflink))
    BadFlags(OV_PLACE("xfs::ForkCheck::CowExtentSizeFlag"));
  if (!HintFits(cowHint, Common::LoadBe32(p + kInodeCowExtSize), volume_.agBlocks, true))
    BadFlags(OV_PLACE("xfs::ForkCheck::CowExtentSizeHint"));
}

}  // namespace resizer::xfs
