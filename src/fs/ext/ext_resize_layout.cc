// Where an in-place resize puts the destination's group metadata. A resize
// that keeps the volume's start and group geometry keeps every surviving
// group's block bitmap, inode bitmap and inode table where the source has
// them: nothing has to move off those places, and inode-table blocks whose
// inodes do not change need not be written at all. Groups a grow adds take
// their metadata at their own start. When the kept places do not make a
// layout the destination accepts, the fresh layout of InitSuperblock stays.
#include "fs/ext/ext2fs_processor.h"
#include "fs/ext/ext_resize.h"

namespace resizer {

namespace {

constexpr size_t kLogGroupsPerFlex = 372;

}  // namespace

bool ExtResize::SameGroupGeometry() const {
  return Fdisk::SameDisk(s.disk, d.disk) && s.start == d.start &&
         s.blocksPerGroup == d.blocksPerGroup && s.firstDataBlock == d.firstDataBlock &&
         s.inodeTableBlocks == d.inodeTableBlocks && s.inodesPerGroup == d.inodesPerGroup &&
         (s.features & kExtFlexBg) == (d.features & kExtFlexBg);
}

void ExtResize::LayOutDestination() {
  d.InitSuperblock();
  if (SameGroupGeometry()) {
    if ((d.features & kExtFlexBg) != 0)
      d.SuperblockBytes()[kLogGroupsPerFlex] = s.SuperblockBytes()[kLogGroupsPerFlex];
    for (uint32_t g = 0; g < d.groupCount; ++g) {
      if (g < s.groupCount) {
        d.SetGroupBlockBitmap(g, s.GetGroupBlockBitmap(g));
        d.SetGroupInodeBitmap(g, s.GetGroupInodeBitmap(g));
        d.SetGroupInodeTableBegin(g, s.GetGroupInodeTableBegin(g));
        continue;
      }
      const uint64_t at = d.firstDataBlock + uint64_t{g} * d.blocksPerGroup + d.GroupHeadBlocks(g);
      d.SetGroupBlockBitmap(g, at);
      d.SetGroupInodeBitmap(g, at + 1);
      d.SetGroupInodeTableBegin(g, at + 2);
    }
    // The same checks as a volume read from disk: places inside the
    // volume, off the group heads, not overlapping, inside their (flexible)
    // group.
    try {
      d.BuildMetadataBitmap();
      keptLayout_ = true;
      return;
    } catch (const Common::Error&) {
      d.InitSuperblock();
    }
  }
  d.BuildMetadataBitmap();
}

}  // namespace resizer
