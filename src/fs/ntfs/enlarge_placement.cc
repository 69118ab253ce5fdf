// Placement of the data clusters of a change to larger clusters (see
// enlarge_placement.h).
#include "fs/ntfs/enlarge_placement.h"

#include <algorithm>
#include <vector>

#include "fs/framework/fs_errors.h"

namespace resizer::ntfs {

namespace {

// Answers where a data cluster lands on the destination, given a sorted source table and a layout
// of held clusters, metadata window and chosen positions. Both constructors fill layout_ and then
// run Index(), which checks it and builds the rank bitmaps, the table behind DataClusterOf() and
// the bitmap of taken positions. After that a source cluster goes through DataClusterOf() to a
// table index, and BlockPlacement() turns the index into a position. These lookups change nothing,
// while TakeFreeCluster() moves its cursors and marks what it hands out.
constexpr uint64_t kFirstRank = 2;
constexpr uint64_t kNone = ~uint64_t{0};

}  // namespace

EnlargePlacement::EnlargePlacement(const EnlargeSourceTable& table, EnlargeLayout& layout)
    : table_(table), dataClusters_(table.DataClusters()) {
  layout_.windowStart = layout.windowStart;
  layout_.windowLength = layout.windowLength;
  layout_.destinationClusters = layout.destinationClusters;
  // Swapping avoids a copy of large arrays but leaves the caller's layout without them, so it
  // cannot be used for a second placement.
  layout_.held.Swap(layout.held);
  layout_.heldPositions.swap(layout.heldPositions);
  layout_.positions.swap(layout.positions);
  Index();
}

EnlargePlacement::EnlargePlacement(const EnlargeSourceTable& table, uint64_t windowStart,
                                   uint64_t windowLength, uint64_t destinationClusters)
    : table_(table), dataClusters_(table.DataClusters()) {
  layout_.windowStart = windowStart;
  layout_.windowLength = windowLength;
  layout_.destinationClusters = destinationClusters;
  Index();
}

// The order of the steps matters: the last loop calls BlockPlacement(), which needs heldCount_,
// heldRank_ and openRank_ to be ready.
void EnlargePlacement::Index() {
  const uint64_t clusters = layout_.destinationClusters;
  if (layout_.held.Count() != 0) {
    if (layout_.held.Count() != dataClusters_)
      ThrowInternal("Internal error: exact block count miscalculated",
                    OV_PLACE("PrepareEnlargeCluster"));
    heldRank_ = std::make_unique<RankedBitmap>(layout_.held);
    heldCount_ = heldRank_->Total();
    if (heldCount_ != layout_.heldPositions.size())
      ThrowInternal("Internal error: exact block count miscalculated",
                    OV_PLACE("PrepareEnlargeCluster"));
  }
  // The positions left to copied data: neither held nor in the window.
  open_.Init(clusters);
  open_.SetRange(0, clusters, true);
  const uint64_t windowEnd = layout_.windowStart + layout_.windowLength;
  // The second test catches a start and length whose unsigned sum wraps round.
  if (windowEnd > clusters || windowEnd < layout_.windowStart)
    ThrowInternal("Internal error: invalid block after remap #3", OV_PLACE("BlockPlacement"));
  open_.SetRange(layout_.windowStart, windowEnd, false);
  for (uint64_t p : layout_.heldPositions) {
    // As an accepted position is cleared from open_, this one test rejects both a position inside
    // the window and one that is listed twice.
    if (p >= clusters || !open_.Get(p))
      ThrowInternal("Internal error: block is in bitmap area", OV_PLACE("PrepareEnlargeCluster"));
    open_.Set(p, false);
  }
  openRank_ = std::make_unique<RankedBitmap>(open_);
  if (!layout_.positions.empty() && layout_.positions.size() != CopiedClusters())
    ThrowInternal("Internal error: not enough blocks while filling block map",
                  OV_PLACE("PrepareEnlargeCluster"));

  const uint32_t w = table_.Ratio();
  clusterStartRanks_.Init(table_.UsedCount());
  std::vector<uint64_t> firstRanks(dataClusters_, kNone);
  for (uint64_t a = 0; a < dataClusters_; ++a) {
    // Gap and unused slots are skipped: with w = 4 and slots 1, 1, 7, 8 the first data slot holds
    // 7, so the first rank is 5.
    for (uint64_t s = a * w; s < (a + 1) * w && firstRanks[a] == kNone; ++s)
      if (table_.Slot(s) >= kFirstRank) firstRanks[a] = table_.Slot(s) - kFirstRank;
    if (firstRanks[a] != kNone)
      clusterStartRanks_.Set(firstRanks[a], true);
    else if (table_.DecompressCode(a) != 2)
      ThrowInternal("Internal error: empty destination block", OV_PLACE("PrepareEnlargeCluster"));
  }
  startRank_ = std::make_unique<RankedBitmap>(clusterStartRanks_);
  placementTable_.Init(dataClusters_, dataClusters_ == 0 ? 0 : dataClusters_ - 1);
  // If clusters 0 and 1 have first ranks 9 and 4, the marked ranks in order are 4 and 9, so entry
  // 0 holds cluster 1 and entry 1 holds cluster 0.
  for (uint64_t a = 0; a < dataClusters_; ++a)
    if (firstRanks[a] != kNone) placementTable_.Set(startRank_->Rank(0, firstRanks[a]), a);

  // Every position taken, each once; the tail follows the last of them.
  taken_.Init(clusters);
  taken_.SetRange(layout_.windowStart, windowEnd, true);
  // Starting at the window's end keeps the tail behind the window even when all the data lies
  // before it.
  tail_ = windowEnd;
  for (uint64_t a = 0; a < dataClusters_; ++a) {
    const uint64_t p = BlockPlacement(a);
    if (taken_.Get(p))
      ThrowInternal("Internal error: invalid block after remap #1", OV_PLACE("BlockPlacement"));
    taken_.Set(p, true);
    tail_ = std::max(tail_, p + 1);
  }
  tailCursor_ = tail_;
}

uint64_t EnlargePlacement::RealPosition(uint64_t q) const {
  // Without held clusters only the window is left out.
  if (heldCount_ == 0) return q < layout_.windowStart ? q : q + layout_.windowLength;
  const uint64_t p = openRank_->SelectNth(q);
  if (p == kNone)
    ThrowInternal("Internal error: invalid block after remap #1", OV_PLACE("BlockPlacement"));
  return p;
}

uint64_t EnlargePlacement::BlockPlacement(uint64_t a) const {
  uint64_t position;
  if (a < dataClusters_) {
    const uint64_t heldBefore = heldCount_ == 0 ? 0 : heldRank_->Rank(0, a);
    if (Held(a)) return layout_.heldPositions[heldBefore];
    // Held clusters have no entry in positions, so they are subtracted: if clusters 1 and 3 are
    // held, cluster 4 is number 2 in the copy order.
    const uint64_t k = a - heldBefore;
    position = RealPosition(layout_.positions.empty() ? k : layout_.positions[k]);
  } else {
    if (a - dataClusters_ >= layout_.windowLength)
      ThrowInternal("Internal error: invalid block after remap #3", OV_PLACE("BlockPlacement"));
    position = layout_.windowStart + (a - dataClusters_);
  }
  if (position >= layout_.destinationClusters)
    ThrowInternal("Internal error: invalid block after remap #1", OV_PLACE("BlockPlacement"));
  return position;
}

uint64_t EnlargePlacement::DataClusterOf(uint64_t sourceCluster) const {
  const uint64_t rank = table_.RankOf(sourceCluster);
  // Only a data cluster's first data slot can be looked up; a used source cluster from a later
  // slot throws just as a free one does.
  if (rank == kNone || !clusterStartRanks_.Get(rank))
    ThrowInternal("Internal error: free block in NTFSProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  return placementTable_.Get(startRank_->Rank(0, rank));
}

uint64_t EnlargePlacement::TakeFreeCluster() {
  const uint64_t clusters = layout_.destinationClusters;
  while (tailCursor_ < clusters) {
    const uint64_t p = tailCursor_++;
    if (open_.Get(p) && !taken_.Get(p)) {
      taken_.Set(p, true);
      return p;
    }
  }
  // The second pass stops at tail_, since the first has already gone through the positions from
  // there on.
  while (zoneCursor_ < tail_) {
    const uint64_t p = zoneCursor_++;
    if (open_.Get(p) && !taken_.Get(p)) {
      taken_.Set(p, true);
      return p;
    }
  }
  return kNone;
}

}  // namespace resizer::ntfs
