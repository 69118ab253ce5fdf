// The owners of an XFS volume's used blocks.
#include "fs/xfs/xfs_block_owners.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer::xfs {

BlockOwners::BlockOwners(const Bitmap& used) : used_(used) {
  claimed_.Init(used.Count());
}

void BlockOwners::Claim(uint64_t first, uint64_t count) {
  const uint64_t blocks = used_.Count();
  if (first > blocks || count > blocks - first ||
      CountSetBits(used_.Bytes(), first, first + count) != count)
    throw CorruptBlockBitmap(OV_PLACE("xfs::BlockOwners::ClaimFree"));
  // A block one owner already holds, claimed by another.
  if (CountSetBits(claimed_.Bytes(), first, first + count) != 0)
    throw CorruptBlockBitmap(OV_PLACE("xfs::BlockOwners::ClaimTwice"));
  claimed_.SetRange(first, first + count, true);
}

void BlockOwners::AddShared(uint64_t first, uint64_t count, uint32_t owners) {
  if (!shared_.empty() && first < shared_.back().end)
    throw CorruptNode(OV_PLACE("xfs::BlockOwners::SharedOrder"));
  Claim(first, count);
  shared_.push_back({first, first + count, owners});
  sharedOwned_ += count * owners;
}

void BlockOwners::ClaimFileData(uint64_t first, uint64_t count) {
  uint64_t at = first;
  const uint64_t end = first + count;
  auto it = std::upper_bound(shared_.begin(), shared_.end(), at,
                             [](uint64_t block, const Shared& s) { return block < s.end; });
  while (at < end) {
    if (it == shared_.end() || it->first >= end) {
      Claim(at, end - at);
      return;
    }
    if (it->first > at) {
      Claim(at, it->first - at);
      at = it->first;
    }
    const uint64_t stop = std::min(end, it->end);
    sharedMapped_ += stop - at;
    at = stop;
    ++it;
  }
}

void BlockOwners::Finish() const {
  if (sharedMapped_ != sharedOwned_)
    throw CorruptBlockBitmap(OV_PLACE("xfs::BlockOwners::SharedOwners"));
}

}  // namespace resizer::xfs
