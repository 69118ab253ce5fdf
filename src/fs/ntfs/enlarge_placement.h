// Where the data clusters of a change to larger clusters go when no source
// data must stay in place (the destination on another disk, or not
// overlapping the source): data clusters take destination positions 0, 1,
// 2, ... in table order, skipping the metadata window (the new MFT bitmap,
// log file and cluster bitmap, placed right after the $Boot clusters),
// and the metadata takes the window.
//
// The clusters of a decompressed unit after its data may hold no source
// cluster at all; they follow the unit's first cluster in the table.
//
// A source cluster is mapped through the data cluster whose first data
// slot it is: a bit per used source cluster marks those first slots, and a
// table indexed by their order among the marked ranks gives each one's
// place in the table. (The table is sorted by the smallest rank of each
// data cluster, which for a fragmented file is not always the rank of its
// first slot, so the two orders are kept apart.)
#pragma once

#include <cstdint>
#include <memory>

#include "fs/framework/bitmap.h"
#include "fs/framework/number_array.h"
#include "fs/ntfs/enlarge_source_table.h"
#include "fs/ntfs/rescale_runlist.h"

namespace resizer::ntfs {

class EnlargePlacement : public EnlargeClusterMap {
 public:
  // `table` is sorted and outlives the placement. The metadata window
  // [windowStart, windowStart + windowLength) of a destination of
  // `destinationClusters` clusters.
  EnlargePlacement(const EnlargeSourceTable& table, uint64_t windowStart, uint64_t windowLength,
                   uint64_t destinationClusters);

  // The destination cluster of data cluster a (a below the table's count)
  // or of metadata cluster a - count.
  uint64_t BlockPlacement(uint64_t a) const override;
  // The data cluster whose first data slot is source cluster u.
  uint64_t DataClusterOf(uint64_t sourceCluster) const override;
  // The destination cluster of that data cluster.
  uint64_t RemapBlock(uint64_t sourceCluster) const {
    return BlockPlacement(DataClusterOf(sourceCluster));
  }
  // The first destination position after the data and the window, from
  // which later allocations take free clusters.
  uint64_t TailCursor() const { return tail_; }

 private:
  const EnlargeSourceTable& table_;
  uint64_t windowStart_, windowLength_;
  uint64_t destinationClusters_;
  uint64_t dataClusters_;
  Bitmap clusterStartRanks_;
  std::unique_ptr<RankedBitmap> startRank_;
  NumberArray placementTable_;
  uint64_t tail_ = 0;
};

}  // namespace resizer::ntfs
