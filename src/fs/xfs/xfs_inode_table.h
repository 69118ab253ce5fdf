// The inodes of an XFS volume as its inode trees name them: which exist,
// which are in use and, once the whole check has read an inode in use, its
// file type. A directory names its parent and its entries by inode number;
// an entry must name an inode in use, and the parent must be a directory and
// an entry's recorded file type the inode's own. Inodes are read in
// ascending order, so a name of an inode already read is checked at once and
// one of an inode read later leaves its expected type beside the inode's.
//
// Each inode's link count must be the number of names that point at it, as
// xfs_repair counts them: every directory entry, "." and ".." included (a
// directory kept in its inode names itself and its parent implicitly), and
// one for each metadata inode the superblock names. One 32-bit tally per
// inode of the chunks, kept in chunk order beside the types, counts the
// names up and the inode's own count down; every tally must end at zero.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/xfs/xfs_format.h"

namespace resizer::xfs {

// One record of a group's inode tree.
struct InodeChunk {
  uint32_t firstInode = 0;  // group-relative inode number
  uint16_t holes = 0;       // sparse chunks: one bit per four absent inodes
  uint64_t free = 0;        // one bit per free inode
};

class InodeTable {
 public:
  // `inodeBits`: the group-relative bits of an inode number.
  InodeTable(uint32_t groups, uint32_t inodeBits);

  // The chunks of `group`, filled in ascending order by its inode tree.
  std::vector<InodeChunk>& Chunks(uint32_t group) { return chunks_[group]; }
  // Adds a chunk of `group`; chunks must rise and never overlap.
  void AddChunk(uint32_t group, const InodeChunk& chunk);
  // Called once every group's chunks are in: makes room for the types.
  void Seal();

  enum class State { kAbsent, kFree, kInUse };
  State StateOf(uint64_t inode) const;
  // Records the type and link count of inode `inode`, in use, as it is
  // read.
  void SetInUse(uint64_t inode, FileType type, uint32_t links);
  // Counts one name of `inode`, which must be in use.
  void AddName(uint64_t inode);
  // Requires inode `inode`, in use, to be of `type`: at once when it was
  // read before the inode being read (`reading`), else by Finish.
  void Expect(uint64_t inode, FileType type, uint64_t reading);
  // The waiting expectations and the link counts, once every inode has
  // been read.
  void Finish();

 private:
  // The chunk holding `inode` and the inode's index in it; false when no
  // chunk does.
  bool Find(uint64_t inode, const InodeChunk** chunk, uint32_t* index, size_t* at) const;
  // The inode's slot in its group's per-inode arrays; false when absent.
  bool Slot(uint64_t inode, uint64_t* slot) const;
  FileType TypeOf(uint64_t inode) const;

  uint32_t inodeBits_;
  std::vector<std::vector<InodeChunk>> chunks_;
  // Per group, four bits per inode of each chunk, in chunk order.
  std::vector<std::vector<uint8_t>> types_;
  // Per group, one tally per inode of each chunk: names counted less the
  // inode's link count, modulo 2^32.
  std::vector<std::vector<uint32_t>> links_;
  // Per group, four bits per inode of each chunk: the file type the names
  // read before the inode expect of it, plus one (0: none yet). Two names
  // expecting different types cannot both be right.
  std::vector<std::vector<uint8_t>> expected_;
};

}  // namespace resizer::xfs
