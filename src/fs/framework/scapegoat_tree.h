// An intrusive binary search tree of 32-bit keys kept balanced by
// whole-subtree rebuilds: no balance data per node.
//
// Nodes belong to the caller; the tree links them. A link is a place that
// holds a node pointer (the root field or a node's left or right field);
// insertion and erasure work on links. A new node deeper than the size of
// the tree allows (depth d needs a size of at least ceil((3/2)^d)) makes the
// lowest ancestor whose subtree is too deep for its size be rebuilt
// perfectly balanced; erasing down to half the largest size rebuilds the
// whole tree.
#pragma once

#include <cstdint>

namespace resizer {

struct ScapegoatNode {
  ScapegoatNode* left = nullptr;
  ScapegoatNode* right = nullptr;
  uint32_t key = 0;
};

class ScapegoatTree {
 public:
  using Link = ScapegoatNode**;

  // Inserts `node`; an equal key leaves the tree as it is and reports
  // isNew false with the link of the node already there.
  Link Insert(ScapegoatNode* node, bool* isNew);
  // Unlinks the node held by `link`; the node itself is not freed.
  void Erase(Link link);
  // The link holding the smallest node below `link`; null for an empty subtree.
  static Link FindMinLink(Link link);
  // Rebuilds the subtree of n nodes at `link` perfectly balanced.
  static void Rebuild(Link link, uint64_t n);
  static uint64_t CountNodes(Link link);

  Link Root() { return &root_; }
  uint64_t Size() const { return size_; }
  uint64_t MaxSize() const { return maxSize_; }
  // Depth limit: the smallest size that allows a node d levels down.
  static uint64_t DepthLimit(uint32_t d);

 private:
  Link FindLink(uint32_t key);

  ScapegoatNode* root_ = nullptr;
  uint64_t size_ = 0;
  uint64_t maxSize_ = 0;
};

}  // namespace resizer
