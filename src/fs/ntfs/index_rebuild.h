// Packing the entries an index keeps into a new B+ tree: which entries move
// up as separators, level by level, so that the tree has the fewest nodes
// and, among those, moves the fewest bytes up; and whether the whole index
// fits in the root's room.
#pragma once

#include <cstdint>
#include <vector>

namespace resizer::ntfs {

struct IndexLayout {
  // The level of every entry in key order: 0 in a leaf, g when it separates
  // two nodes of level g - 1.
  std::vector<uint32_t> levels;
  // The level of the root (0: the root holds every entry).
  uint32_t rootLevel = 0;
  // Nodes below the root.
  uint64_t nodes = 0;
};

// `sizes`: each kept entry's length without a sub-node VCN, in key order.
// `usable`: bytes for entries in an index block; `rootRoom`: bytes the root
// attribute may take for its headers and entries. False when one entry with
// a last entry does not fit a block.
bool PackIndex(const std::vector<uint32_t>& sizes, uint32_t usable, uint64_t rootRoom,
               IndexLayout* layout);

}  // namespace resizer::ntfs
