// The placement of a relocating ReiserFS resize.
#include "fs/reiserfs/reiserfs_placement.h"

#include <algorithm>

namespace resizer {

// The staying blocks are settled first, because each takes its slot out of the free ones; only
// then are the movers ranked against what is left.
ReiserFSPlacement::ReiserFSPlacement(const Bitmap& used, uint64_t destinationBlocks,
                                     uint64_t destinationReserved, uint64_t bitsPerBitmap,
                                     bool window, int64_t delta)
    : delta_(delta), destinationBlocks_(destinationBlocks) {
  const uint64_t sourceBlocks = used.Count();
  stays_.Init(sourceBlocks);
  moving_.Assign(used);
  // Free data slots of the destination: not reserved, not a bitmap block.
  freeSlots_.Init(destinationBlocks);
  freeSlots_.SetRange(std::min(destinationReserved, destinationBlocks), destinationBlocks, true);
  // Starts at group 1, since group 0 keeps its bitmap block right after the superblock.
  for (uint64_t b = bitsPerBitmap; b < destinationBlocks; b += bitsPerBitmap)
    freeSlots_.Set(b, false);
  if (window) {
    for (uint64_t b = 0; b < sourceBlocks; ++b) {
      if (!used.Get(b)) continue;
      // Signed, as a block before the destination's start gives a negative result: with delta 100,
      // block 150 maps to 50 and block 40 to -60, so 40 moves.
      const int64_t d = static_cast<int64_t>(b) - delta;
      if (d < 0 || static_cast<uint64_t>(d) >= destinationBlocks ||
          !freeSlots_.Get(static_cast<uint64_t>(d)))
        continue;
      stays_.Set(b, true);
      moving_.Set(b, false);
      freeSlots_.Set(static_cast<uint64_t>(d), false);
      ++stayingCount_;
      usedEnd_ = std::max<uint64_t>(usedEnd_, static_cast<uint64_t>(d) + 1);
    }
  }
  // Built after the window loop, which still clears bits in both bitmaps.
  movingRank_ = std::make_unique<RankedBitmap>(moving_);
  freeRank_ = std::make_unique<RankedBitmap>(freeSlots_);
  movingCount_ = movingRank_->Rank(0, sourceBlocks);
  const uint64_t slots = freeRank_->Rank(0, destinationBlocks);
  if (movingCount_ == 0) {
    movedEnd_ = 0;
  } else if (movingCount_ <= slots) {
    // With free slots 10, 11 and 13 and three movers, the last lands on 13 and movedEnd_ is 14.
    movedEnd_ = freeRank_->Select(0, movingCount_ - 1, destinationBlocks) + 1;
  } else {
    // One past the volume's size is what makes Fits() false; later uses clamp it.
    movedEnd_ = destinationBlocks + 1;  // no room: Destination answers all ones
  }
  usedEnd_ = std::max({usedEnd_, std::min(movedEnd_, destinationBlocks), destinationReserved});
}

uint64_t ReiserFSPlacement::Destination(uint64_t block) const {
  if (stays_.Get(block)) return static_cast<uint64_t>(static_cast<int64_t>(block) - delta_);
  // Movers keep their order: one with two movers before it takes the third free slot.
  return freeRank_->Select(0, movingRank_->Rank(0, block), destinationBlocks_);
}

uint64_t ReiserFSPlacement::MovingBlock(uint64_t n) const {
  return movingRank_->Select(0, n, moving_.Count());
}

void ReiserFSPlacement::DestinationUsed(Bitmap* used) const {
  used->Init(destinationBlocks_);
  used->Assign(freeSlots_);
  // Everything that is no free slot is used, and so are the slots the moves
  // fill: the first ones, up to movedEnd_.
  uint8_t* bytes = used->Bytes();
  // Staying blocks' slots were cleared in freeSlots_, so the inversion marks them used.
  for (uint64_t i = 0; i < used->StorageBytes(); ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
  used->Shrink(destinationBlocks_);
  used->SetRange(0, std::min(movedEnd_, destinationBlocks_), true);
}

}  // namespace resizer
