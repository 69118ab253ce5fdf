// The owners of an XFS volume's used blocks.
#include "fs/xfs/xfs_block_owners.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_format.h"

namespace resizer::xfs {

namespace {

uint64_t Mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The digest of `count` blocks from `first`, each with `owner`, `flags` and
// `base` (what a block's number less its file offset gives for an inode's
// extent, constant along it; 0 for owners without offsets): a key of those
// times the sum of (block + bias) over the run, so that a run cut in two
// sums to the digest of the whole.
uint64_t RunDigest(uint64_t first, uint64_t count, uint64_t owner, uint64_t base, uint64_t flags) {
  constexpr uint64_t kBias = 0x9E3779B97F4A7C15ull;
  const uint64_t key = Mix(Mix(Mix(owner) ^ base) ^ flags) | 1;
  const uint64_t pairs = count % 2 == 0 ? (count / 2) * (count - 1) : count * ((count - 1) / 2);
  return key * (count * (first + kBias) + pairs);
}

bool IsInode(uint64_t owner) {
  return (owner >> 63) == 0;
}

// An inode's data or attribute extent is keyed by where its file offset 0
// would lie, so that neighbouring extents that continue each other may be
// one record or two; a bmap B-tree block and group metadata carry none.
uint64_t Base(uint64_t first, const MapOwner& owner) {
  return IsInode(owner.owner) && (owner.flags & kMapBmapBlock) == 0 ? first - owner.offset : 0;
}

[[noreturn]] void BadReverseMap() {
  throw CorruptNode(OV_PLACE("xfs::BlockOwners::ReverseMap"));
}

}  // namespace

BlockOwners::BlockOwners(const Bitmap& used, bool reverseMaps)
    : used_(used), reverseMaps_(reverseMaps) {
  claimed_.Init(used.Count());
}

void BlockOwners::ClaimBlocks(uint64_t first, uint64_t count) {
  const uint64_t blocks = used_.Count();
  if (first > blocks || count > blocks - first ||
      CountSetBits(used_.Bytes(), first, first + count) != count)
    throw CorruptBlockBitmap(OV_PLACE("xfs::BlockOwners::ClaimFree"));
  // A block one owner already holds, claimed by another.
  if (CountSetBits(claimed_.Bytes(), first, first + count) != 0)
    throw CorruptBlockBitmap(OV_PLACE("xfs::BlockOwners::ClaimTwice"));
  claimed_.SetRange(first, first + count, true);
}

void BlockOwners::Observe(uint64_t first, uint64_t count, const MapOwner& owner) {
  if (reverseMaps_)
    claimedDigest_ += RunDigest(first, count, owner.owner, Base(first, owner), owner.flags);
}

void BlockOwners::Claim(uint64_t first, uint64_t count, const MapOwner& owner) {
  ClaimBlocks(first, count);
  Observe(first, count, owner);
}

void BlockOwners::AddShared(uint64_t first, uint64_t count, uint32_t owners) {
  // An extent of one owner is no shared extent (the tree records none).
  if (count == 0 || owners < 2 || (!shared_.empty() && first < shared_.back().end))
    throw CorruptNode(OV_PLACE("xfs::BlockOwners::SharedOrder"));
  ClaimBlocks(first, count);
  shared_.push_back({first, first + count, owners});
  sharedOwned_ += count * owners;
}

bool BlockOwners::ClaimFileData(uint64_t first, uint64_t count, const MapOwner& owner) {
  Observe(first, count, owner);
  uint64_t at = first;
  const uint64_t end = first + count;
  auto it = std::upper_bound(shared_.begin(), shared_.end(), at,
                             [](uint64_t block, const Shared& s) { return block < s.end; });
  bool shared = false;
  while (at < end) {
    if (it == shared_.end() || it->first >= end) {
      ClaimBlocks(at, end - at);
      return shared;
    }
    if (it->first > at) {
      ClaimBlocks(at, it->first - at);
      at = it->first;
    }
    const uint64_t stop = std::min(end, it->end);
    sharedMapped_ += stop - at;
    shared = true;
    at = stop;
    ++it;
  }
  return shared;
}

// What the kernel's verifier and xfs_repair take of a record on its own:
// a length, no bits between offset and flags, group metadata without offset
// or flags, a bmap block without offset or unwritten flag, an attribute fork
// never unwritten.
void BlockOwners::AddReverseMap(uint64_t first, uint64_t count, uint64_t owner,
                                uint64_t offsetField) {
  const uint64_t flags = offsetField & (kMapAttributeFork | kMapBmapBlock | kMapUnwritten);
  const uint64_t offset = offsetField & kMapOffsetMask;
  if (count == 0 || (offsetField & ~(flags | kMapOffsetMask)) != 0) BadReverseMap();
  if (!IsInode(owner)) {
    if (owner < kMapOwnerStaging || owner > kMapOwnerHeaders || offsetField != 0) BadReverseMap();
  } else if ((flags & kMapBmapBlock) != 0
                 ? (offset != 0 || (flags & kMapUnwritten) != 0)
                 : ((flags & kMapAttributeFork) != 0 && (flags & kMapUnwritten) != 0)) {
    BadReverseMap();
  }
  if (count > kMapOffsetMask + 1 - offset) BadReverseMap();
  mappedDigest_ +=
      RunDigest(first, count, owner, Base(first, MapOwner{owner, offset, flags}), flags);
}

void BlockOwners::Finish() const {
  if (sharedMapped_ != sharedOwned_)
    throw CorruptBlockBitmap(OV_PLACE("xfs::BlockOwners::SharedOwners"));
  if (reverseMaps_ && claimedDigest_ != mappedDigest_)
    throw CorruptNode(OV_PLACE("xfs::BlockOwners::ReverseMapOwners"));
}

}  // namespace resizer::xfs
