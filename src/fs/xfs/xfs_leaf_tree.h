// The leaf space of an XFS directory in node form as a B-tree: its root at
// the leaf space's first block (a node, or a leaf once the tree has shrunk
// to one), nodes of (hash, block) entries, and leaves of hash-ordered pairs.
// An attribute fork of more than one leaf is the same tree, rooted at its
// first block, its leaves holding the attributes in hash order.
// Lookups go down the tree by hash and on along the leaves' sibling links,
// so, as xfs_repair requires, every block but the root is named by exactly
// one entry of a node one level up, whose hash is that block's last hash;
// the blocks of each level, in the tree's order, are linked forward and
// back to their neighbours (the ends to none) and their hashes never fall
// from one block to the next. A name in a block the tree does not reach
// cannot be looked up.
//
// Blocks come in the order of their place in the file, not in the tree's,
// so each leaf-space block leaves a small record (its links and first and
// last hash) and each node its entries until the last block is in: some 30
// bytes per leaf, a leaf holding hundreds of names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"

namespace resizer::xfs {

class LeafTree {
 public:
  // `attributes`: the tree of an attribute fork, whose damage is a damaged
  // node rather than a damaged directory.
  explicit LeafTree(bool attributes = false) : attributes_(attributes) {}

  void Reset();
  bool Empty() const { return blocks_.empty(); }
  // A leaf at file block `block` whose pairs' hashes run from `firstHash` to
  // `lastHash` (both 0 for a leaf without pairs), with its sibling links.
  void Leaf(uint32_t block, uint32_t firstHash, uint32_t lastHash, uint32_t forw, uint32_t back);
  // A node at file block `block` of `level` (at least 1) whose `count`
  // entries of 8 bytes (hash, file block of the child) are at `entries`,
  // checked for their hash order already.
  void Node(uint32_t block, uint32_t level, const uint8_t* entries, uint32_t count, uint32_t forw,
            uint32_t back);
  // Once every block is in (in any order): the tree from its root at file
  // block `root`; `rootBack`: the root's left link is judged too.
  void Check(uint32_t root, bool rootBack = true);
  // Once checked: whether a block of the tree lies in [first, first + count).
  bool AnyIn(uint64_t first, uint64_t count) const;

 private:
  struct Block {
    uint32_t block = 0;  // file block of the directory
    uint32_t firstHash = 0, lastHash = 0;
    uint32_t forw = 0, back = 0;
    uint32_t firstEntry = 0, entries = 0;  // a node's entries in entries_
    uint32_t level = 0;
  };
  void Add(const Block& block);
  [[noreturn]] void Corrupt(const Common::ErrorPlace& place) const;
  // The index of the record of file block `block`; false when none.
  bool Find(uint32_t block, size_t* at) const;

  bool attributes_ = false;
  std::vector<Block> blocks_;      // in rising file block order once checked
  std::vector<uint64_t> entries_;  // nodes' entries: hash << 32 | child
};

}  // namespace resizer::xfs
