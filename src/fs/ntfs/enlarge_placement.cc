// Placement of the data clusters of a change to larger clusters (see
// enlarge_placement.h).
#include "fs/ntfs/enlarge_placement.h"

#include <algorithm>
#include <vector>

#include "fs/framework/fs_errors.h"

namespace resizer::ntfs {

namespace {

constexpr uint64_t kFirstRank = 2;

}  // namespace

EnlargePlacement::EnlargePlacement(const EnlargeSourceTable& table, uint64_t windowStart,
                                   uint64_t windowLength, uint64_t destinationClusters)
    : table_(table),
      windowStart_(windowStart),
      windowLength_(windowLength),
      destinationClusters_(destinationClusters),
      dataClusters_(table.DataClusters()) {
  const uint32_t w = table.Ratio();
  clusterStartRanks_.Init(table.UsedCount());
  std::vector<uint64_t> firstRanks(dataClusters_, ~uint64_t{0});
  for (uint64_t a = 0; a < dataClusters_; ++a) {
    for (uint64_t s = a * w; s < (a + 1) * w && firstRanks[a] == ~uint64_t{0}; ++s)
      if (table.Slot(s) >= kFirstRank) firstRanks[a] = table.Slot(s) - kFirstRank;
    if (firstRanks[a] != ~uint64_t{0})
      clusterStartRanks_.Set(firstRanks[a], true);
    else if (table.DecompressCode(a) != 2)
      ThrowInternal("Internal error: empty destination block", OV_PLACE("PrepareEnlargeCluster"));
  }
  startRank_ = std::make_unique<RankedBitmap>(clusterStartRanks_);
  placementTable_.Init(dataClusters_, dataClusters_ == 0 ? 0 : dataClusters_ - 1);
  for (uint64_t a = 0; a < dataClusters_; ++a)
    if (firstRanks[a] != ~uint64_t{0}) placementTable_.Set(startRank_->Rank(0, firstRanks[a]), a);
  tail_ = std::max(windowStart_ + windowLength_,
                   dataClusters_ == 0 ? 0 : BlockPlacement(dataClusters_ - 1) + 1);
}

uint64_t EnlargePlacement::BlockPlacement(uint64_t a) const {
  uint64_t position;
  if (a < dataClusters_) {
    position = a < windowStart_ ? a : a + windowLength_;
  } else {
    if (a - dataClusters_ >= windowLength_)
      ThrowInternal("Internal error: invalid block after remap #3", OV_PLACE("BlockPlacement"));
    position = windowStart_ + (a - dataClusters_);
  }
  if (position >= destinationClusters_)
    ThrowInternal("Internal error: invalid block after remap #1", OV_PLACE("BlockPlacement"));
  return position;
}

uint64_t EnlargePlacement::DataClusterOf(uint64_t sourceCluster) const {
  const uint64_t rank = table_.RankOf(sourceCluster);
  if (rank == ~uint64_t{0} || !clusterStartRanks_.Get(rank))
    ThrowInternal("Internal error: free block in NTFSProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  return placementTable_.Get(startRank_->Rank(0, rank));
}

}  // namespace resizer::ntfs
