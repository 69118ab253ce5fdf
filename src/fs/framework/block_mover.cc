// The guarded batch mover of relocating resizes.
#include "fs/framework/block_mover.h"

#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// The first plan holds at most this much: blocks held beyond it are needed
// only by orders that must keep many blocks back.
constexpr uint64_t kFirstTryBytes = uint64_t{1} << 20;

}  // namespace

BlockMover::BlockMover(const MoveGeometry& geometry, const Bitmap& unread, uint64_t capacity,
                       uint32_t blockBytes, uint32_t alignment, const char* refusal)
    : g_(geometry),
      most_(std::max<uint64_t>(capacity, 1)),
      capacity_(std::max<uint64_t>(1, std::min(most_, kFirstTryBytes / std::max(blockBytes, 1u)))),
      blockBytes_(blockBytes),
      alignment_(alignment),
      refusal_(refusal) {
  if (g_.guarded) initial_.Assign(unread);
}

// Plays the order through holding as few blocks as it needs: from the
// first try's capacity, doubling up to the most allowed.
void BlockMover::Plan(uint64_t count, uint64_t split, const BlockOfRank& blockOf, const Map& map) {
  dryRun_ = true;
  map_ = &map;
  while (true) {
    list_.assign(capacity_, 0);
    if (Walk(count, split, blockOf)) return;
    if (capacity_ == most_) Refuse();
    capacity_ = std::min(most_, capacity_ * 2);
  }
}

void BlockMover::Run(uint64_t count, uint64_t split, const BlockOfRank& blockOf,
                     const ReadUpdate& read, const WriteList& write) {
  dryRun_ = false;
  read_ = &read;
  write_ = &write;
  list_.assign(capacity_, 0);
  data_.Allocate(capacity_ * blockBytes_, alignment_);
  if (!Walk(count, split, blockOf)) Refuse();
  // The window is given back before the caller's next phase takes its own.
  data_ = RawBuffer();
  list_ = {};
}

bool BlockMover::Walk(uint64_t count, uint64_t split, const BlockOfRank& blockOf) {
  held_ = filled_ = 0;
  if (g_.guarded) pending_.Assign(initial_);
  split = std::min(split, count);
  for (uint64_t r = split; r > 0; --r)
    if (!Take(blockOf(r - 1))) return false;
  for (uint64_t r = split; r < count; ++r)
    if (!Take(blockOf(r))) return false;
  if (filled_ > 0) Process();
  while (held_ > 0)
    if (WriteReady() == 0) return false;
  return true;
}

// False when the batch is full of blocks none of which can be written yet.
bool BlockMover::Take(uint64_t block) {
  list_[held_ + filled_] = block;
  if (++filled_ + held_ < capacity_) return true;
  Process();
  WriteReady();
  return held_ < capacity_;
}

// Reads and updates the blocks taken since the last batch; they are then
// held until they can be written.
void BlockMover::Process() {
  uint64_t* fresh = list_.data() + held_;
  if (g_.guarded)
    for (uint64_t i = 0; i < filled_; ++i) pending_.Set(fresh[i], false);
  if (dryRun_) {
    for (uint64_t i = 0; i < filled_; ++i) fresh[i] = (*map_)(fresh[i]);
  } else {
    (*read_)(fresh, filled_, data_.Data() + held_ * blockBytes_);
  }
  held_ += filled_;
  filled_ = 0;
}

// Whether writing destination block d would overwrite a source block not
// read yet.
bool BlockMover::Blocked(uint64_t d) const {
  if (!g_.guarded) return false;
  const uint64_t spb = g_.sectorsPerBlock;
  const int64_t lo =
      static_cast<int64_t>(g_.destinationStart + d * spb) - static_cast<int64_t>(g_.sourceStart);
  const int64_t hi = lo + static_cast<int64_t>(spb);
  const int64_t end = static_cast<int64_t>(g_.sourceBlocks * spb);
  if (hi <= 0 || lo >= end) return false;
  const uint64_t first = static_cast<uint64_t>(std::max<int64_t>(lo, 0)) / spb;
  const uint64_t last = static_cast<uint64_t>(std::min(hi, end) - 1) / spb;
  for (uint64_t b = first; b <= last; ++b)
    if (pending_.Get(b)) return true;
  return false;
}

// Writes every held block that overwrites nothing unread and keeps the rest
// at the front of the batch; returns the blocks written.
uint64_t BlockMover::WriteReady() {
  uint64_t kept = 0, written = 0;
  for (uint64_t i = 0; i < held_;) {
    if (Blocked(list_[i])) {
      if (kept != i) {
        list_[kept] = list_[i];
        if (!dryRun_)
          std::memmove(data_.Data() + kept * blockBytes_, data_.Data() + i * blockBytes_,
                       blockBytes_);
      }
      ++kept, ++i;
      continue;
    }
    uint64_t j = i + 1;
    while (j < held_ && !Blocked(list_[j])) ++j;
    if (!dryRun_) (*write_)(list_.data() + i, j - i, data_.Data() + i * blockBytes_);
    written += j - i;
    i = j;
  }
  held_ = kept;
  return written;
}

void BlockMover::Refuse() const {
  ThrowInternal(refusal_, OV_PLACE("BlockMover"));
}

}  // namespace resizer
