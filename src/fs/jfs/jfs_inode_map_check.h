// The derived parts of a JFS inode map proved against what they derive
// from, as jfs_fsck proves them on a volume not in use: each IAG's summary
// words and free counts against its persistent map and backed extents, and
// the control page's per-group and total counts and its free lists against
// its IAGs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fs/jfs/jfs_layout.h"

namespace resizer::jfs {

// What one IAG holds: inodes in backed extents, how many are free, and its
// extents that are not backed.
struct IagCounts {
  uint64_t inodes = 0;
  uint64_t freeInodes = 0;
  uint32_t freeExtents = 0;
};

// Checks the IAG's free-inode summary (a bit set for an extent with no free
// inode, backed or not), its free-extent count and free-inode count against
// its backed-extent summary and persistent map; throws CorruptInodeBitmap
// when one differs. The kernel may keep a backed extent whose inodes are all
// free, so backing is read from the summary, not from the map word.
IagCounts CheckIagSummaries(const uint8_t* iag);

// An inode map's IAGs, in order, proved to agree with its control page:
// each group's inode and free counts and the map's totals are the sums of
// its IAGs', and each free list holds exactly the IAGs that belong on it
// (a group's free-inode list those with free inodes, its free-extent list
// those with some but not all extents free, the map's list of free IAGs
// those with none backed), in any order, each linked back to the one before,
// and an IAG on no list of a kind holds no link of that kind.
class InodeMapTally {
 public:
  // Adds the next IAG, of `group` (the group its first block lies in).
  void Add(const uint8_t* iag, uint64_t group, const IagCounts& counts);
  // Throws CorruptInodeBitmap unless `control` agrees with the IAGs added
  // and names inode extents of `extentBlocks` blocks.
  void Check(const uint8_t* control, uint32_t extentBlocks) const;

 private:
  struct Iag {
    uint64_t group;
    IagCounts counts;
    uint32_t inodeLinks[2], extentLinks[2], freeLink;
  };
  // Walks one of `group`'s lists from `head`.
  void CheckGroupList(uint32_t head, uint64_t group, bool extents) const;
  std::array<IagCounts, kMaxGroups> groups_{};
  // How many IAGs belong on each group's lists, and on the free list.
  std::array<uint64_t, kMaxGroups> inodeListLength_{}, extentListLength_{};
  uint64_t freeIags_ = 0;
  std::vector<Iag> iags_;
};

}  // namespace resizer::jfs
