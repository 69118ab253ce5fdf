// The blocks of an XFS directory that is not kept in its inode, checked as
// the kernel's directory verifiers and xfs_repair check them, and what they
// must agree on. A data block (or the one block of a one-block directory)
// holds entries and unused regions that tile it exactly, each tagged with
// its own offset; names are legal and "." and ".." are the first two
// entries of the first block only; its best-free table names its three
// largest unused regions. Leaf blocks hold (name hash, address) pairs in
// hash order with their stale pairs counted; the non-stale pairs must be
// exactly the data entries, which is tallied as a count and an
// order-independent sum of the mixed pairs, so memory stays bounded
// whatever the directory's size. A single leaf lists every data block's
// best free length; in the node form the free-index blocks do, and the
// leaf space is a B-tree (xfs_leaf_tree.h). The best free lengths are
// tallied like the pairs, as sums of (data block, length) mixed.
#pragma once

#include <cstdint>
#include <functional>

#include "common/byte_order.h"
#include "fs/xfs/xfs_leaf_tree.h"

namespace resizer::xfs {

// The directory blocks of a volume.
struct DirectoryShape {
  uint32_t blockLog = 0;     // file-system block-size exponent
  uint32_t dirBlockLog = 0;  // directory block = block << dirBlockLog
  bool v5 = false;
  bool fileTypes = false;   // entries carry their file type
  bool caseFolded = false;  // names hash as ASCII lower case
};

// The bytes an entry of an `nameBytes`-byte name takes in a data block:
// inode number, name length, name, file type (`fileTypes`), tag, to a
// multiple of 8.
inline uint64_t DataEntryBytes(uint64_t nameBytes, bool fileTypes) {
  return (8 + 1 + nameBytes + (fileTypes ? 1 : 0) + 2 + 7) & ~uint64_t{7};
}

// The hash of a name that orders a directory's leaves.
uint32_t DirectoryNameHash(const uint8_t* name, size_t bytes, bool caseFolded);

// One named entry of a data block.
struct DirectoryEntry {
  uint64_t inode = 0;
  uint8_t type = 0;  // file type, 0 without the feature
  bool dot = false, dotDot = false;
};

class DirectoryTally {
 public:
  using EntryVisitor = std::function<void(const DirectoryEntry&)>;
  explicit DirectoryTally(const DirectoryShape& shape);

  // Starts a directory.
  void Reset();
  // A data block at directory block `index`; `single`: the one-block form.
  void DataBlock(Common::ByteSpan block, uint64_t index, bool single, const EntryVisitor& visit);
  // A leaf or B-tree node block of the leaf space at file block
  // `fileBlock` of the directory.
  void LeafSpaceBlock(Common::ByteSpan block, uint64_t fileBlock);
  // A free-index block at directory block `index`.
  void FreeIndexBlock(Common::ByteSpan block, uint64_t index);
  // Once the directory's last block is in.
  void Finish();

 private:
  size_t HeaderBytes() const { return shape_.v5 ? 64 : 16; }
  uint64_t DirBlockBytes() const { return uint64_t{1} << (shape_.blockLog + shape_.dirBlockLog); }
  // The entries and unused regions of [header, end) of a data block; the
  // block's best free length.
  uint16_t Entries(Common::ByteSpan block, uint64_t index, size_t end, const EntryVisitor& visit);
  // `count` leaf pairs at `pairs`: hash order, stale pairs (`stale`); the
  // first and last pair's hash (0 without pairs).
  void LeafPairs(Common::ByteSpan block, size_t pairs, uint64_t count, uint64_t stale,
                 uint32_t* firstHash = nullptr, uint32_t* lastHash = nullptr);
  void Leaf1Bests(Common::ByteSpan block, size_t pairsEnd);
  void NodeBlock(Common::ByteSpan block, uint64_t fileBlock);
  // The best free length `best` of data block `index`, stored in a leaf or
  // a free-index block: added to `sum`, counted in `count`.
  void IndexedBest(uint64_t index, uint16_t best, uint64_t* sum, uint64_t* count) const;

  DirectoryShape shape_;
  uint64_t dataEntries_ = 0, dataSum_ = 0;  // named entries and their mixed pairs
  uint64_t leafPairs_ = 0, leafSum_ = 0;    // non-stale leaf pairs, likewise
  uint64_t dataBlocks_ = 0;
  uint64_t bestsEnd_ = 0;  // one past the last data block present
  // The data blocks' best free lengths mixed with their indexes, and those
  // the free index names.
  uint64_t bestSum_ = 0, indexedSum_ = 0;
  uint64_t indexed_ = 0;  // data blocks the free index names
  bool single_ = false, leaf1_ = false, nodes_ = false;
  LeafTree tree_;  // the node form's leaf space
};

}  // namespace resizer::xfs
