// Who owns each used block of an XFS volume. Every used block belongs to
// one owner: its group's headers, a block of one of the group's B-trees, an
// inode chunk, the internal log, copy-on-write staging, or one inode's fork
// (file data, a directory, attribute or symbolic-link block, a bmap B-tree
// block). The exception is file data shared by reflink: the reference-count
// tree names each shared extent with its number of owners, and the data
// forks of regular files must map it that many times in all. A block that a
// second owner claims, or a free block claimed, is damage xfs_repair reports;
// both are found with one bitmap of claimed blocks and a sorted list of the
// shared extents, so the cost grows with the volume, never with the square
// of its owners.
//
// On volumes with a reverse-mapping tree, that tree must name for every used
// block exactly the owners the claims name (an inode with the file offset
// and fork of its block, or one of the owners of group metadata), as
// xfs_repair rebuilds it from the same walk and compares. Both sides are
// summed as a digest of (block, owner, the block's file offset, flags) over
// every block, taken a run at a time in constant time, so records split or
// merged differently from the walk's runs still agree, and no per-block
// table is kept.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/framework/bitmap.h"

namespace resizer::xfs {

// Who a run of blocks belongs to, as a reverse-mapping record names it:
// an inode number with the file offset of the run's first block and the
// record's flags (xfs_format.h), or one of the group-metadata owners with
// offset and flags 0.
struct MapOwner {
  uint64_t owner = 0;
  uint64_t offset = 0;
  uint64_t flags = 0;
};

class BlockOwners {
 public:
  // `used` is the used-block bitmap the free-space trees build; a range is
  // claimed only once the free space of its group is known. With
  // `reverseMaps` the reverse-mapping records must name every claim.
  BlockOwners(const Bitmap& used, bool reverseMaps);

  // `count` blocks from `first` for `owner`.
  void Claim(uint64_t first, uint64_t count, const MapOwner& owner);
  // A shared extent and its number of owners (at least two), in ascending
  // order of their first block; the extent itself is claimed once, and each
  // owner's fork names it to the reverse mapping.
  void AddShared(uint64_t first, uint64_t count, uint32_t owners);
  // A block of a group's free list: free, yet the reverse mapping names it
  // for `owner` (the group's trees, which take their blocks from there).
  void Reserve(uint64_t block, const MapOwner& owner) { Observe(block, 1, owner); }
  // Blocks a regular file's data fork maps: the parts inside shared extents
  // count towards those extents' owners, the rest is claimed. True when a
  // part lies in a shared extent.
  bool ClaimFileData(uint64_t first, uint64_t count, const MapOwner& owner);
  // A reverse-mapping record as stored (volume block of its start, length,
  // owner and offset field); throws for one no writer makes.
  void AddReverseMap(uint64_t first, uint64_t count, uint64_t owner, uint64_t offsetField);
  // Every shared extent met as many times as it has owners; the reverse
  // mapping names exactly what was claimed.
  void Finish() const;

 private:
  void ClaimBlocks(uint64_t first, uint64_t count);
  void Observe(uint64_t first, uint64_t count, const MapOwner& owner);

  struct Shared {
    uint64_t first = 0;
    uint64_t end = 0;
    uint32_t owners = 0;
  };

  const Bitmap& used_;
  Bitmap claimed_;
  std::vector<Shared> shared_;
  uint64_t sharedOwned_ = 0;   // the sum of the shared extents' blocks times their owners
  uint64_t sharedMapped_ = 0;  // the blocks of shared extents the forks mapped
  bool reverseMaps_ = false;
  uint64_t claimedDigest_ = 0;  // of every claim with its owner
  uint64_t mappedDigest_ = 0;   // of every reverse-mapping record
};

}  // namespace resizer::xfs
