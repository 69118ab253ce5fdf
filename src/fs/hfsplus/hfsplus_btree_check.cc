// The B-tree walk: descriptors, offsets, key lengths, key order and links.
#include "fs/hfsplus/hfsplus_btree_check.h"

#include <algorithm>
#include <vector>

#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer::hfsplus {
namespace {

constexpr uint32_t kMaxDepth = 8;

// Whether a key (its bytes after the length) has its tree's shape: a name
// no longer than the format allows and, when `exact`, a length that is the
// name's (index keys of fixed length are padded to the longest key).
bool KeyShapeHolds(KeyKind kind, Common::ByteSpan key, bool exact) {
  if (!KeyFits(kind, key)) return false;
  switch (kind) {
    case KeyKind::kExtent:
      return key.size() == kExtentKeyLength;
    case KeyKind::kCatalogFolding:
    case KeyKind::kCatalogBinary: {
      const uint32_t units = Common::LoadBe16(key.data() + 4);
      return units <= kMaxCatalogNameUnits && (!exact || key.size() == 6 + 2 * size_t{units});
    }
    case KeyKind::kAttribute: {
      const uint32_t units = Common::LoadBe16(key.data() + 10);
      return units <= kMaxAttributeNameUnits && (!exact || key.size() == 12 + 2 * size_t{units});
    }
  }
  return false;
}

class Walk {
 public:
  Walk(const TreeFacts& facts, TreeNodes& nodes, LeafRecords* records)
      : f_(facts), nodes_(nodes), records_(records), visited_(facts.totalNodes, false) {}

  const Damage* Run() {
    if (f_.depth == 0) {
      // An empty tree: nothing to walk, and the header must say so.
      return f_.root == 0 && f_.leafRecords == 0 && f_.firstLeaf == 0 && f_.lastLeaf == 0
                 ? nullptr
                 : &kBadHeaderRecord;
    }
    if (f_.depth > kMaxDepth) return &kBadHeaderRecord;
    buffers_.assign(f_.depth, std::vector<uint8_t>(f_.nodeSize));
    if (const Damage* e = Node(f_.root, f_.depth, {})) return e;
    for (uint32_t level = 1; level <= f_.depth; ++level) {
      if (lastForward_[level] != 0) return &kBadLinks;  // the level's last node points on
    }
    if (leafRecords_ != f_.leafRecords || firstLeaf_ != f_.firstLeaf || lastNode_[1] != f_.lastLeaf)
      return &kBadHeaderRecord;
    return records_ != nullptr ? records_->Finish() : nullptr;
  }

  const std::vector<bool>& Reached() const { return visited_; }

 private:
  struct Record {
    Common::ByteSpan key;
    Common::ByteSpan data;
  };

  // Record `i` of a node of `count` records whose offsets are `offsets`.
  const Damage* Split(const uint8_t* node, const std::vector<uint16_t>& offsets, uint32_t i,
                      bool leaf, Record* out) {
    const uint32_t from = offsets[i], to = offsets[i + 1];
    if (to - from < 2) return &kBadRecordOffset;
    const uint32_t length = Common::LoadBe16(node + from);
    if (length > f_.maxKeyLength || uint64_t{from} + 2 + length > to) return &kBadKeyLength;
    out->key = Common::ByteSpan(node + from + 2, length);
    const bool exact = leaf || f_.variableIndexKeys;
    if (!exact && length != f_.maxKeyLength) return &kBadKeyLength;
    if (!KeyShapeHolds(f_.keys, out->key, exact)) return &kBadKeyLength;
    const uint32_t data = (from + 2 + length + 1) & ~1u;
    out->data = data <= to ? Common::ByteSpan(node + data, to - data) : Common::ByteSpan();
    return nullptr;
  }

  // The node's record offsets, with the free-space offset last: the first
  // record right after the descriptor, each after the one before and on an
  // even byte (fsck.hfsplus calls any other an invalid node structure), and
  // the free space ending before the offset table.
  const Damage* Offsets(const uint8_t* node, uint32_t count, std::vector<uint16_t>* offsets) {
    const uint64_t table = 2 * (uint64_t{count} + 1);
    if (kNodeDescriptorBytes + table > f_.nodeSize) return &kBadRecordOffset;
    offsets->resize(count + 1);
    for (uint32_t i = 0; i <= count; ++i)
      (*offsets)[i] = Common::LoadBe16(node + f_.nodeSize - 2 * (i + 1));
    if ((*offsets)[0] != kNodeDescriptorBytes || (*offsets)[count] > f_.nodeSize - table)
      return &kBadRecordOffset;
    for (uint32_t i = 0; i < count; ++i) {
      if ((*offsets)[i + 1] <= (*offsets)[i] || ((*offsets)[i + 1] & 1) != 0)
        return &kBadRecordOffset;
    }
    return nullptr;
  }

  // The node's place among its level's nodes, left to right: its backward
  // link names the node before it, whose forward link names it.
  const Damage* Link(uint32_t node, uint32_t level, uint32_t forward, uint32_t backward) {
    if (backward != lastNode_[level] || lastForward_[level] != (lastNode_[level] ? node : 0))
      return &kBadLinks;
    if (level == 1 && lastNode_[1] == 0) firstLeaf_ = node;
    lastNode_[level] = node;
    lastForward_[level] = forward;
    return nullptr;
  }

  // Checks `key` against the last leaf key passed (it must sort after it)
  // and, for a node's first record, against the index key that led here
  // (it must not sort before it; empty for the root and later records).
  const Damage* Order(Common::ByteSpan key, Common::ByteSpan bound) {
    if (!bound.empty() && CompareKeys(f_.keys, key, bound) < 0) return &kKeysOutOfOrder;
    if (haveLast_ && CompareKeys(f_.keys, key, lastKey_) <= 0) return &kKeysOutOfOrder;
    return nullptr;
  }

  // `bound` is the index key that named the node, in its parent's buffer,
  // which stays as it is while the node's subtree is read.
  const Damage* Node(uint32_t node, uint32_t level, Common::ByteSpan bound) {
    if (node == 0 || node >= f_.totalNodes || visited_[node] || !nodes_.InUse(node))
      return &kBadNodeNumber;
    visited_[node] = true;
    uint8_t* bytes = buffers_[level - 1].data();
    nodes_.Read(node, bytes);
    const uint32_t forward = Common::LoadBe32(bytes + kNodeForward);
    const uint32_t backward = Common::LoadBe32(bytes + kNodeBackward);
    const int8_t kind = static_cast<int8_t>(bytes[kNodeKind]);
    const uint32_t count = Common::LoadBe16(bytes + kNodeRecords);
    const bool leaf = level == 1;
    if (kind != (leaf ? kLeafNode : kIndexNode)) return &kBadDescriptor;
    if (bytes[kNodeHeight] != level) return &kBadLevel;
    // Only a root leaf may be empty: an empty node elsewhere is left out of
    // every search.
    if (count == 0 && !(leaf && node == f_.root)) return &kBadDescriptor;
    if (const Damage* e = Link(node, level, forward, backward)) return e;
    std::vector<uint16_t> offsets;
    if (const Damage* e = Offsets(bytes, count, &offsets)) return e;
    Common::ByteSpan previous;  // stays in this level's buffer while children are read
    for (uint32_t i = 0; i < count; ++i) {
      Record r;
      if (const Damage* e = Split(bytes, offsets, i, leaf, &r)) return e;
      if (const Damage* e = Order(r.key, i == 0 ? bound : Common::ByteSpan())) return e;
      if (i > 0 && CompareKeys(f_.keys, r.key, previous) <= 0) return &kKeysOutOfOrder;
      previous = r.key;
      if (leaf) {
        ++leafRecords_;
        lastKey_.assign(r.key.begin(), r.key.end());
        haveLast_ = true;
        if (records_ != nullptr) {
          if (const Damage* e = records_->Record(r.key, r.data)) return e;
        }
        continue;
      }
      if (r.data.size() < 4) return &kBadRecordOffset;
      if (const Damage* e = Node(Common::LoadBe32(r.data.data()), level - 1, r.key)) return e;
    }
    return nullptr;
  }

  const TreeFacts& f_;
  TreeNodes& nodes_;
  LeafRecords* records_;
  std::vector<bool> visited_;
  std::vector<std::vector<uint8_t>> buffers_;  // one node per level
  uint32_t lastNode_[kMaxDepth + 1] = {};      // per level: the node passed last
  uint32_t lastForward_[kMaxDepth + 1] = {};   // and its forward link
  uint32_t firstLeaf_ = 0;
  uint64_t leafRecords_ = 0;
  std::vector<uint8_t> lastKey_;
  bool haveLast_ = false;
};

}  // namespace

const Damage* CheckTree(const TreeFacts& facts, TreeNodes& nodes, LeafRecords* records,
                        std::vector<bool>* reached) {
  if (facts.nodeSize < 512 || facts.nodeSize > 32768 || (facts.nodeSize & (facts.nodeSize - 1)))
    return &kBadHeaderRecord;
  Walk walk(facts, nodes, records);
  const Damage* failed = walk.Run();
  if (reached != nullptr) *reached = walk.Reached();
  return failed;
}

const Damage* CheckFreeNodes(const TreeFacts& facts, TreeNodes& nodes) {
  std::vector<uint8_t> node(facts.nodeSize);
  for (uint32_t n = 1; n < facts.totalNodes; ++n) {
    if (nodes.InUse(n)) continue;
    nodes.Read(n, node.data());
    if (std::any_of(node.begin(), node.end(), [](uint8_t b) { return b != 0; }))
      return &kFreeNodeNotErased;
  }
  return nullptr;
}

}  // namespace resizer::hfsplus
