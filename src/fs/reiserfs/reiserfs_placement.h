// Where a relocating resize puts each used block of the source.
//
// On the source's own disk, with both volumes' blocks on one grid, the used
// blocks whose disk position the destination also has as a data block stay
// where they are (the stay window); every other used block moves, in rank
// order, into the destination's free data slots in ascending order: first
// those before the window, then the holes inside it, then those after it.
// Without a window every used block moves, which packs them after the
// journal. Both sides are kept as rank indexes, not as a table.
#pragma once

#include <cstdint>
#include <memory>

#include "fs/framework/bitmap.h"

namespace resizer {

class ReiserFSPlacement {
 public:
  // `used`: the source's used blocks outside its reserved area; `delta`:
  // destination block = source block - delta for blocks on one disk
  // position (`window` false: no block stays).
  ReiserFSPlacement(const Bitmap& used, uint64_t destinationBlocks, uint64_t destinationReserved,
                    uint64_t bitsPerBitmap, bool window, int64_t delta);

  bool Stays(uint64_t block) const { return stays_.Get(block); }
  // The destination block of a used source block; all ones when the plan
  // has no room for it.
  uint64_t Destination(uint64_t block) const;
  uint64_t MovingCount() const { return movingCount_; }
  // The source block of the n-th moving block.
  uint64_t MovingBlock(uint64_t n) const;
  uint64_t StayingCount() const { return stayingCount_; }
  // Whether the destination's free slots take every moving block.
  bool Fits() const { return movedEnd_ <= destinationBlocks_; }
  // Destination blocks in use once the moves are done (reserved area and
  // bitmap blocks included, and every block past the volume's end).
  void DestinationUsed(Bitmap* used) const;
  // One past the highest destination block in use.
  uint64_t UsedEnd() const { return usedEnd_; }

 private:
  int64_t delta_;
  uint64_t destinationBlocks_;
  Bitmap stays_;
  Bitmap moving_;
  Bitmap freeSlots_;
  std::unique_ptr<RankedBitmap> movingRank_;
  std::unique_ptr<RankedBitmap> freeRank_;
  uint64_t movingCount_ = 0;
  uint64_t stayingCount_ = 0;
  uint64_t movedEnd_ = 0;  // one past the last free slot the moves fill
  uint64_t usedEnd_ = 0;
};

}  // namespace resizer
