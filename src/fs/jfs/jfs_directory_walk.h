// What the check of one JFS directory holds across the pages of its dtree:
// the pages met at each level, whose sibling links must chain them in key
// order; the last name met, since names rise through every node and across
// the leaf pages; and the in-use slots of the directory index table, each
// naming the leaf page and sorted-table position of the entry that names
// it. A walk reports what is wrong by returning false; the caller raises.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "fs/jfs/jfs_layout.h"

namespace resizer::jfs {

// A dtree entry's name in UTF-16 units (at most 255).
using DtreeName = std::vector<uint16_t>;

// Reads the name of the entry in slot `slot` of a node of `slots` 32-byte
// slots (a leaf entry or an internal one) through its continuation chain;
// false when the chain holds fewer units than the name's length or leaves
// the node. On a volume without index tables (`indexed` false) a leaf
// entry's name fills the index field too.
bool ReadDtreeName(const uint8_t* node, uint32_t slots, uint32_t slot, bool leaf, bool indexed,
                   DtreeName* out);

// <0, 0 or >0 as `a` sorts before, with or after `b` in a directory: by
// code unit, or with ASCII letters folded to upper case on a volume whose
// names ignore case. `comparable` is cleared when the order cannot be told
// here (a name beyond ASCII on such a volume).
int CompareDtreeNames(const DtreeName& a, const DtreeName& b, bool ignoreCase, bool* comparable);

class DirectoryWalk {
 public:
  // Starts a directory: `indexed` when its leaf entries name index slots,
  // `nextIndex` its next free index.
  void Begin(bool indexed, bool ignoreCase, uint32_t nextIndex);
  // Records slot `index` of the index table (8 bytes).
  void AddTableSlot(uint32_t index, const uint8_t* slot);
  // Ends the table: called once every slot is recorded.
  void EndTable();

  // A page (not the root) met at `level` below the root, in key order.
  bool EnterPage(uint32_t level, uint64_t address, uint64_t next, uint64_t prev);
  // The key of an internal entry whose subtree the walk enters next: the
  // first leaf name met after it sorts at or after it.
  void EnterSubtree(const DtreeName& key);
  // The next leaf entry's name, in walk order: it follows the one before
  // it, in its leaf or the leaf before, and no key of a subtree entered
  // since sorts after it.
  bool NextLeafName(const DtreeName& name);
  // Whether `b` sorts after `a` (or their order cannot be told here).
  bool Rises(const DtreeName& a, const DtreeName& b) const;
  bool Indexed() const { return indexed_; }
  // A leaf entry at sorted position `position` of the leaf page at
  // `page` (0 for the root) naming directory index `index`.
  bool LeafIndex(uint32_t index, uint64_t page, uint32_t position) const;
  // Every level's last page ends its chain.
  bool Finish() const;

 private:
  static constexpr uint32_t kLevels = kMaxTreeLevels + 1;
  bool indexed_ = false;
  bool ignoreCase_ = false;
  uint32_t nextIndex_ = 0;
  // (index, slot within the leaf page << 40 | leaf page) of in-use slots.
  std::vector<std::pair<uint32_t, uint64_t>> table_;
  uint64_t last_[kLevels] = {};
  uint64_t lastNext_[kLevels] = {};
  bool seen_[kLevels] = {};
  bool anyLeafName_ = false;  // a leaf name met in this directory
  DtreeName leafName_;        // the last leaf name of this directory
  // Keys of the subtrees entered since the last leaf name.
  std::vector<DtreeName> subtreeKeys_;
};

}  // namespace resizer::jfs
