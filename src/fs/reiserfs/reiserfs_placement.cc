// The placement of a relocating ReiserFS resize.
#include "fs/reiserfs/reiserfs_placement.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr uint64_t kRunWords = 8;  // 512 bits

const uint64_t* Words(const Bitmap& b) {
  return reinterpret_cast<const uint64_t*>(b.Bytes());
}

}  // namespace

SelectIndex::SelectIndex(const Bitmap& bitmap) : bitmap_(bitmap) {
  const uint64_t words = (bitmap.Count() + 63) / 64;
  const uint64_t* w = Words(bitmap);
  prefix_.assign(1, 0);
  for (uint64_t i = 0; i < words; i += kRunWords) {
    uint64_t n = 0;
    for (uint64_t j = i; j < std::min(words, i + kRunWords); ++j)
      n += static_cast<uint64_t>(__builtin_popcountll(w[j]));
    prefix_.push_back(prefix_.back() + n);
  }
}

uint64_t SelectIndex::Rank(uint64_t i) const {
  i = std::min(i, bitmap_.Count());
  const uint64_t* w = Words(bitmap_);
  const uint64_t word = i / 64;
  uint64_t n = prefix_[word / kRunWords];
  for (uint64_t j = word / kRunWords * kRunWords; j < word; ++j)
    n += static_cast<uint64_t>(__builtin_popcountll(w[j]));
  if (i % 64 != 0) n += static_cast<uint64_t>(__builtin_popcountll(w[word] << (64 - i % 64)));
  return n;
}

uint64_t SelectIndex::Select(uint64_t n) const {
  if (n >= Total()) return ~uint64_t{0};
  // The last run whose prefix is at most n holds the bit.
  const uint64_t run =
      static_cast<uint64_t>(std::upper_bound(prefix_.begin(), prefix_.end(), n) - prefix_.begin()) -
      1;
  n -= prefix_[run];
  const uint64_t* w = Words(bitmap_);
  for (uint64_t j = run * kRunWords;; ++j) {
    const uint64_t c = static_cast<uint64_t>(__builtin_popcountll(w[j]));
    if (n < c) {
      uint64_t word = w[j];
      for (; n > 0; --n) word &= word - 1;
      return j * 64 + static_cast<uint64_t>(__builtin_ctzll(word));
    }
    n -= c;
  }
}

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
  for (uint64_t b = bitsPerBitmap; b < destinationBlocks; b += bitsPerBitmap)
    freeSlots_.Set(b, false);
  if (window) {
    for (uint64_t b = 0; b < sourceBlocks; ++b) {
      if (!used.Get(b)) continue;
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
  movingRank_ = std::make_unique<SelectIndex>(moving_);
  freeRank_ = std::make_unique<SelectIndex>(freeSlots_);
  movingCount_ = movingRank_->Total();
  const uint64_t slots = freeRank_->Total();
  if (movingCount_ == 0) {
    movedEnd_ = 0;
  } else if (movingCount_ <= slots) {
    movedEnd_ = freeRank_->Select(movingCount_ - 1) + 1;
  } else {
    movedEnd_ = destinationBlocks + 1;  // no room: Destination answers all ones
  }
  usedEnd_ = std::max({usedEnd_, std::min(movedEnd_, destinationBlocks), destinationReserved});
}

uint64_t ReiserFSPlacement::Destination(uint64_t block) const {
  if (stays_.Get(block)) return static_cast<uint64_t>(static_cast<int64_t>(block) - delta_);
  return freeRank_->Select(movingRank_->Rank(block));
}

uint64_t ReiserFSPlacement::MovingBlock(uint64_t n) const {
  return movingRank_->Select(n);
}

void ReiserFSPlacement::DestinationUsed(Bitmap* used) const {
  used->Init(destinationBlocks_);
  used->Assign(freeSlots_);
  // Everything that is no free slot is used, and so are the slots the moves
  // fill: the first ones, up to movedEnd_.
  uint8_t* bytes = used->Bytes();
  for (uint64_t i = 0; i < used->StorageBytes(); ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
  used->Shrink(destinationBlocks_);
  used->SetRange(0, std::min(movedEnd_, destinationBlocks_), true);
}

}  // namespace resizer
