// The core fields of an XFS inode in use that say what its forks hold, as
// the kernel's inode verifier and xfs_repair read them: the size is never
// negative, and a directory or a symbolic link is never empty; a symbolic
// link's target is shorter than the longest path, one kept in the inode
// lies inside the fork with no NUL in it (its length is the size), and one
// that would fit the data fork is kept there;
// an inode of version 2 or 3 keeps its link count in the 32-bit field and
// the old 16-bit one stays zero; an inode without an attribute fork names
// no attribute format but the one a fresh or freed inode carries. The link
// count goes to the inode table, which sets it against the names counted.
// An inode in use is on no unlinked list (a volume cleanly unmounted has
// none: the group headers' lists are empty); a version 3 inode keeps the
// padding where older inodes had their flush counter at zero; and, unless
// the inode keeps 64-bit timestamps (nanoseconds since 1901), each
// timestamp's nanoseconds are below a second.
#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_fork_check.h"

namespace resizer::xfs {

namespace {

constexpr size_t kInodeOldLinks = 6;  // 16 bits, the link count of version 1 inodes
constexpr size_t kInodeLinks = 16;    // 32 bits, versions 2 and 3
constexpr size_t kInodeV3Pad = 24;    // 8 bytes, version 3
// Timestamps of seconds and nanoseconds, 4 bytes each: access, change of
// data, change of the inode; on version 3 also creation.
constexpr size_t kInodeTimes[] = {32, 40, 48, 144};
constexpr uint32_t kNanosecondsPerSecond = 1000000000;
// A symbolic link's target is shorter than this.
constexpr uint64_t kSymlinkMaxBytes = 1024;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptInode(place);
}

}  // namespace

void ForkCheck::CheckCore(uint64_t number, Common::ByteSpan inode, Common::ByteSpan dataFork,
                          bool attributeFork) {
  const uint8_t* p = inode.data();
  const uint16_t mode = Common::LoadBe16(p + kInodeMode);
  const uint16_t type = mode & kModeTypeMask;
  const uint64_t size = Common::LoadBe64(p + kInodeSize);
  if ((size >> 63) != 0) Corrupt(OV_PLACE("xfs::ForkCheck::NegativeSize"));
  if ((type == kModeDirectory || type == kModeSymlink) && size == 0)
    Corrupt(OV_PLACE("xfs::ForkCheck::EmptyDirectoryOrLink"));
  // A directory's size covers its data blocks, which lie in the first of
  // its address spaces: xfs_repair clears one whose size is past it.
  if (type == kModeDirectory && size > kDirSpaceBytes)
    Corrupt(OV_PLACE("xfs::ForkCheck::DirectorySize"));
  // A device, pipe or socket holds no data: xfs_repair clears one whose
  // size is not zero.
  if (p[kInodeFormat] == kForkDevice && size != 0)
    Corrupt(OV_PLACE("xfs::ForkCheck::SpecialFileSize"));
  if (type == kModeSymlink) {
    if (size >= kSymlinkMaxBytes) Corrupt(OV_PLACE("xfs::ForkCheck::SymlinkSize"));
    // A target that fits the data fork is kept there, never in a block.
    if (p[kInodeFormat] == kForkExtents && size <= dataFork.size())
      Corrupt(OV_PLACE("xfs::ForkCheck::SymlinkFormat"));
    if (p[kInodeFormat] == kForkLocal &&
        (size > dataFork.size() ||
         std::find(dataFork.begin(), dataFork.begin() + size, 0) != dataFork.begin() + size))
      Corrupt(OV_PLACE("xfs::ForkCheck::SymlinkSize"));
  }
  const uint16_t oldLinks = Common::LoadBe16(p + kInodeOldLinks);
  uint32_t links = oldLinks;
  if (p[kInodeVersion] != 1) {
    if (oldLinks != 0) Corrupt(OV_PLACE("xfs::ForkCheck::ObsoleteLinkCount"));
    links = Common::LoadBe32(p + kInodeLinks);
  }
  // Without an attribute fork the format says extents (of none), as every
  // writer leaves it; xfs_repair resets any other value.
  if (!attributeFork && p[kInodeAttrFormat] != kForkExtents)
    Corrupt(OV_PLACE("xfs::ForkCheck::AttributeFormat"));
  if (Common::LoadBe32(p + kInodeNextUnlinked) != kNullInode)
    Corrupt(OV_PLACE("xfs::ForkCheck::NextUnlinked"));
  CheckStamps(inode);
  inodes_.SetInUse(number, FileTypeOfMode(mode), links);
}

void ForkCheck::CheckStamps(Common::ByteSpan inode) const {
  const uint8_t* p = inode.data();
  const bool v3 = p[kInodeVersion] == 3;
  if (v3 && Common::LoadBe64(p + kInodeV3Pad) != 0) Corrupt(OV_PLACE("xfs::ForkCheck::V3Pad"));
  if (v3 && (Common::LoadBe64(p + kInodeFlags2) & kInodeFlag2BigTime) != 0) return;
  for (size_t at : kInodeTimes) {
    if ((at < kInodeCoreV4 || v3) && Common::LoadBe32(p + at + 4) >= kNanosecondsPerSecond)
      Corrupt(OV_PLACE("xfs::ForkCheck::Nanoseconds"));
  }
}

}  // namespace resizer::xfs
