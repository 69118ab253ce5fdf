// The B-tree of a node-form XFS directory's leaf space or of an attribute
// fork (xfs_leaf_tree.h).
#include "fs/xfs/xfs_leaf_tree.h"

#include <algorithm>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"

namespace resizer::xfs {

void LeafTree::Corrupt(const Common::ErrorPlace& place) const {
  if (attributes_) throw CorruptNode(place);
  throw CorruptDirectory(place);
}

void LeafTree::Reset() {
  blocks_.clear();
  entries_.clear();
}

void LeafTree::Add(const Block& block) {
  blocks_.push_back(block);
}

void LeafTree::Leaf(uint32_t block, uint32_t firstHash, uint32_t lastHash, uint32_t forw,
                    uint32_t back) {
  Block b;
  b.block = block;
  b.firstHash = firstHash;
  b.lastHash = lastHash;
  b.forw = forw;
  b.back = back;
  Add(b);
}

void LeafTree::Node(uint32_t block, uint32_t level, const uint8_t* entries, uint32_t count,
                    uint32_t forw, uint32_t back) {
  Block b;
  b.block = block;
  b.level = level;
  b.forw = forw;
  b.back = back;
  b.firstEntry = static_cast<uint32_t>(entries_.size());
  b.entries = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + 8 * uint64_t{i};
    entries_.push_back(uint64_t{Common::LoadBe32(e)} << 32 | Common::LoadBe32(e + 4));
  }
  if (count != 0) {
    b.firstHash = static_cast<uint32_t>(entries_[b.firstEntry] >> 32);
    b.lastHash = static_cast<uint32_t>(entries_.back() >> 32);
  }
  Add(b);
}

bool LeafTree::AnyIn(uint64_t first, uint64_t count) const {
  const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), first,
                                   [](const Block& b, uint64_t n) { return b.block < n; });
  return it != blocks_.end() && it->block - first < count;
}

bool LeafTree::Find(uint32_t block, size_t* at) const {
  const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), block,
                                   [](const Block& b, uint32_t n) { return b.block < n; });
  if (it == blocks_.end() || it->block != block) return false;
  *at = static_cast<size_t>(it - blocks_.begin());
  return true;
}

// Level by level from the root: the blocks of a level in the tree's order
// are the children its nodes name, in the order of their entries.
void LeafTree::Check(uint32_t root, bool rootBack) {
  // Blocks come in file order from a fork's walk, in the tree's order from
  // a walk down the tree; one block met twice is named twice.
  std::sort(blocks_.begin(), blocks_.end(),
            [](const Block& a, const Block& b) { return a.block < b.block; });
  if (std::adjacent_find(blocks_.begin(), blocks_.end(), [](const Block& a, const Block& b) {
        return a.block == b.block;
      }) != blocks_.end())
    Corrupt(OV_PLACE("xfs::LeafTree::NodePointer"));
  size_t at = 0;
  if (!Find(root, &at)) Corrupt(OV_PLACE("xfs::LeafTree::NoRoot"));
  std::vector<bool> reached(blocks_.size());
  reached[at] = true;
  bool atRoot = true;
  std::vector<size_t> level{at}, next;
  for (;;) {
    for (size_t i = 0; i < level.size(); ++i) {
      const Block& b = blocks_[level[i]];
      const uint32_t back = i == 0 ? 0 : blocks_[level[i - 1]].block;
      const uint32_t forw = i + 1 == level.size() ? 0 : blocks_[level[i + 1]].block;
      if (((rootBack || !atRoot) && b.back != back) || b.forw != forw)
        Corrupt(OV_PLACE("xfs::LeafTree::SiblingLinks"));
      if (i != 0 && b.firstHash < blocks_[level[i - 1]].lastHash)
        Corrupt(OV_PLACE("xfs::LeafTree::HashOrder"));
    }
    if (blocks_[level.front()].level == 0) break;
    atRoot = false;
    next.clear();
    for (size_t n : level) {
      const Block& node = blocks_[n];
      for (uint32_t e = 0; e < node.entries; ++e) {
        const uint64_t entry = entries_[node.firstEntry + e];
        size_t child = 0;
        // A hole, a block named twice, the node itself or one above it.
        if (!Find(static_cast<uint32_t>(entry), &child) || reached[child])
          Corrupt(OV_PLACE("xfs::LeafTree::NodePointer"));
        if (blocks_[child].level + 1 != node.level) Corrupt(OV_PLACE("xfs::LeafTree::NodeLevel"));
        if (blocks_[child].lastHash != entry >> 32) Corrupt(OV_PLACE("xfs::LeafTree::NodeHash"));
        reached[child] = true;
        next.push_back(child);
      }
    }
    level.swap(next);
  }
  if (std::find(reached.begin(), reached.end(), false) != reached.end())
    Corrupt(OV_PLACE("xfs::LeafTree::BlockNotReached"));
}

}  // namespace resizer::xfs
