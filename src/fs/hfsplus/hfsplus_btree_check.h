// The walk that checks one HFS Plus B-tree as a reader's searches rely on it.
//
// A search descends from the header's root through index nodes to a leaf,
// picking in each node the last key not above the one sought, and listings
// follow the leaves' forward links. Both go wrong without a word when the
// tree is not what they assume: a root that is a free node, a record count
// that names one record too many, keys out of order, a leaf chain that skips
// or repeats leaves. The walk visits every node reachable from the root once,
// in key order, and checks each node's descriptor, record offsets and key
// lengths, the order of every key against the one before it and against the
// index key that leads to its node, the sibling links of every level, and
// the header's leaf count, first and last leaf against what it found. Each
// leaf record is handed to a visitor that checks its contents.
//
// The walk holds one node per level; it returns the damage of the first
// check that failed instead of throwing, so that it can be run over any
// bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_damage.h"
#include "fs/hfsplus/hfsplus_keys.h"

namespace resizer::hfsplus {

// What the walk takes from the tree's header record.
struct TreeFacts {
  uint32_t nodeSize = 0;
  uint32_t totalNodes = 0;
  uint32_t depth = 0;
  uint32_t root = 0;
  uint32_t leafRecords = 0;
  uint32_t firstLeaf = 0;
  uint32_t lastLeaf = 0;
  uint32_t maxKeyLength = 0;
  bool variableIndexKeys = false;  // else index keys are maxKeyLength long
  KeyKind keys = KeyKind::kExtent;
};

// The tree's nodes as the walk reads them.
class TreeNodes {
 public:
  virtual ~TreeNodes() = default;
  // Whether the node map marks `node` (below the total nodes) in use.
  virtual bool InUse(uint32_t node) = 0;
  // Reads `node` (below the total nodes) into nodeSize bytes at `buffer`.
  virtual void Read(uint32_t node, uint8_t* buffer) = 0;
};

// Checks the contents of each leaf record, in key order.
class LeafRecords {
 public:
  virtual ~LeafRecords() = default;
  // Null when the record is sound; else the failed check's damage.
  virtual const Damage* Record(Common::ByteSpan key, Common::ByteSpan data) = 0;
  // Called once after the last record: checks between records.
  virtual const Damage* Finish() { return nullptr; }
};

// The longest name of a catalog key and of an attribute key, in UTF-16 units.
inline constexpr uint32_t kMaxCatalogNameUnits = 255;
inline constexpr uint32_t kMaxAttributeNameUnits = 127;

// Walks the tree from its root. Null when every check held; else the
// damage of the first that failed. `records` may be null; `reached`, when
// given, gets one flag per node of the tree: whether the walk reached it.
const Damage* CheckTree(const TreeFacts& facts, TreeNodes& nodes, LeafRecords* records,
                        std::vector<bool>* reached = nullptr);

// Reads every node the node map marks unused: each must be all zeros, as
// fsck.hfsplus holds them ("Unused node is not erased"), whatever the
// volume's flag that says the driver erases the nodes it frees. Null when
// they are; else the damage.
const Damage* CheckFreeNodes(const TreeFacts& facts, TreeNodes& nodes);

}  // namespace resizer::hfsplus
