// The derived parts of a JFS inode map proved against what they derive
// from, as jfs_fsck proves them on a volume not in use: each IAG's summary
// words and free counts against its persistent map and backed extents, and
// the control page's per-group and total counts against its IAGs.
#pragma once

#include <array>
#include <cstdint>

#include "fs/jfs/jfs_layout.h"

namespace resizer::jfs {

// What one IAG holds: inodes in backed extents, and how many are free.
struct IagCounts {
  uint64_t inodes = 0;
  uint64_t freeInodes = 0;
};

// Checks the IAG's free-inode summary (a bit set for an extent with no free
// inode, backed or not), its free-extent count and free-inode count against
// its backed-extent summary and persistent map; throws CorruptInodeBitmap
// when one differs. The kernel may keep a backed extent whose inodes are all
// free, so backing is read from the summary, not from the map word.
IagCounts CheckIagSummaries(const uint8_t* iag);

// The per-group sums of an inode map's IAGs, proved equal to its control
// page's counts.
class InodeGroupTally {
 public:
  // Adds an IAG's counts to the group its first block lies in.
  void Add(uint64_t group, const IagCounts& counts);
  // Throws CorruptInodeBitmap unless each group's inode and free counts in
  // `control`, and the map's totals, are the sums added.
  void Check(const uint8_t* control) const;

 private:
  std::array<IagCounts, kMaxGroups> groups_{};
};

}  // namespace resizer::jfs
