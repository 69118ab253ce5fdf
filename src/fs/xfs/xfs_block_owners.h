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
#pragma once

#include <cstdint>
#include <vector>

#include "fs/framework/bitmap.h"

namespace resizer::xfs {

class BlockOwners {
 public:
  // `used` is the used-block bitmap the free-space trees build; a range is
  // claimed only once the free space of its group is known.
  explicit BlockOwners(const Bitmap& used);

  // `count` blocks from `first` for one owner.
  void Claim(uint64_t first, uint64_t count);
  // A shared extent and its number of owners, in ascending order of their
  // first block; the extent itself is claimed once.
  void AddShared(uint64_t first, uint64_t count, uint32_t owners);
  // Blocks a regular file's data fork maps: the parts inside shared extents
  // count towards those extents' owners, the rest is claimed.
  void ClaimFileData(uint64_t first, uint64_t count);
  // Every shared extent met as many times as it has owners.
  void Finish() const;

 private:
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
};

}  // namespace resizer::xfs
