// Where the data clusters of a change to larger clusters go.
//
// Some data clusters may be held in place (the destination overlaps the
// source on one disk and their W source clusters already fill the
// destination cluster at the same disk place; enlarge_hold.h): they keep
// that position and are not copied. The metadata window (the new MFT
// bitmap, log file and cluster bitmap) takes a stretch of positions that
// holds none of them. Every other data cluster (a cluster to copy) gets a
// free position, counted in compact form: the n-th position that neither a
// held cluster nor the window takes. Without an overlap the clusters to copy
// take compact positions 0, 1, 2, ... in table order; with one, a position
// chosen so that the copy reads every source cluster there before it writes
// (enlarge_overlap.h).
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
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/number_array.h"
#include "fs/ntfs/enlarge_source_table.h"
#include "fs/ntfs/rescale_runlist.h"

namespace resizer::ntfs {

// What decides the positions besides the table.
struct EnlargeLayout {
  uint64_t windowStart = 0;  // the metadata window, in real positions
  uint64_t windowLength = 0;
  uint64_t destinationClusters = 0;
  // Held data clusters: one bit per table index, and the position of each
  // in table order. Empty bitmap: none is held.
  Bitmap held;
  std::vector<uint64_t> heldPositions;
  // The compact position of each cluster to copy, in copy order; empty:
  // the copy order itself.
  std::vector<uint64_t> positions;
};

class EnlargePlacement : public EnlargeClusterMap {
 public:
  // `table` is sorted and outlives the placement; the layout's contents
  // are taken over.
  EnlargePlacement(const EnlargeSourceTable& table, EnlargeLayout& layout);
  // No cluster held: the metadata window [windowStart, windowStart +
  // windowLength) of a destination of `destinationClusters` clusters.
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
  bool Held(uint64_t a) const { return heldCount_ != 0 && layout_.held.Get(a); }
  uint64_t HeldCount() const { return heldCount_; }
  // Data clusters the copy writes (the table's less the held ones).
  uint64_t CopiedClusters() const { return dataClusters_ - heldCount_; }
  // The first destination position after every data cluster and the
  // window, from which later allocations take free clusters.
  uint64_t TailCursor() const { return tail_; }
  // A destination cluster that no data cluster, held cluster or metadata
  // takes: first from the tail cursor upward, then the free positions
  // below it. All ones when none is left. Each is handed out once.
  uint64_t TakeFreeCluster();

 private:
  void Index();
  // The real position of compact position q.
  uint64_t RealPosition(uint64_t q) const;

  const EnlargeSourceTable& table_;
  EnlargeLayout layout_;
  uint64_t dataClusters_;
  uint64_t heldCount_ = 0;
  std::unique_ptr<RankedBitmap> heldRank_;
  Bitmap open_;  // real positions neither held nor in the window
  std::unique_ptr<RankedBitmap> openRank_;
  Bitmap clusterStartRanks_;
  std::unique_ptr<RankedBitmap> startRank_;
  NumberArray placementTable_;
  uint64_t tail_ = 0;
  // TakeFreeCluster's state: the positions data took, and its cursors.
  Bitmap taken_;
  uint64_t tailCursor_ = 0;
  uint64_t zoneCursor_ = 0;
};

}  // namespace resizer::ntfs
