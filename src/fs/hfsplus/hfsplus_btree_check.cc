// The B-tree walk: descriptors, offsets, key lengths, key order and links.
#include "fs/hfsplus/hfsplus_btree_check.h"

#include <vector>

#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer::hfsplus {
namespace {

constexpr const char* kNodeNumber = "Internal error: Invalid node number";
constexpr const char* kDescriptor = "Internal error: BTree node descriptor is corrupted";
constexpr const char* kLevel = "Internal error: Invalid btree level";
constexpr const char* kRecordOffset = "Internal error: Invalid record offset";
constexpr const char* kKeyLength = "Internal error: Invalid key length";
constexpr const char* kKeyOrder = "Internal error: BTree keys are out of order";
constexpr const char* kHeader = "Internal error: BTree header record is corrupted";
constexpr const char* kLinks = "Internal error: BTree node links are corrupted";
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

  const char* Run() {
    if (f_.depth == 0) {
      // An empty tree: nothing to walk, and the header must say so.
      return f_.root == 0 && f_.leafRecords == 0 && f_.firstLeaf == 0 && f_.lastLeaf == 0 ? nullptr
                                                                                          : kHeader;
    }
    if (f_.depth > kMaxDepth) return kHeader;
    buffers_.assign(f_.depth, std::vector<uint8_t>(f_.nodeSize));
    if (const char* e = Node(f_.root, f_.depth, {})) return e;
    for (uint32_t level = 1; level <= f_.depth; ++level) {
      if (lastForward_[level] != 0) return kLinks;  // the level's last node points on
    }
    if (leafRecords_ != f_.leafRecords || firstLeaf_ != f_.firstLeaf || lastNode_[1] != f_.lastLeaf)
      return kHeader;
    return records_ != nullptr ? records_->Finish() : nullptr;
  }

 private:
  struct Record {
    Common::ByteSpan key;
    Common::ByteSpan data;
  };

  // Record `i` of a node of `count` records whose offsets are `offsets`.
  const char* Split(const uint8_t* node, const std::vector<uint16_t>& offsets, uint32_t i,
                    bool leaf, Record* out) {
    const uint32_t from = offsets[i], to = offsets[i + 1];
    if (to - from < 2) return kRecordOffset;
    const uint32_t length = Common::LoadBe16(node + from);
    if (length > f_.maxKeyLength || uint64_t{from} + 2 + length > to) return kKeyLength;
    out->key = Common::ByteSpan(node + from + 2, length);
    const bool exact = leaf || f_.variableIndexKeys;
    if (!exact && length != f_.maxKeyLength) return kKeyLength;
    if (!KeyShapeHolds(f_.keys, out->key, exact)) return kKeyLength;
    const uint32_t data = (from + 2 + length + 1) & ~1u;
    out->data = data <= to ? Common::ByteSpan(node + data, to - data) : Common::ByteSpan();
    return nullptr;
  }

  // The node's record offsets, with the free-space offset last: the first
  // record right after the descriptor, each after the one before, and the
  // free space ending before the offset table.
  const char* Offsets(const uint8_t* node, uint32_t count, std::vector<uint16_t>* offsets) {
    const uint64_t table = 2 * (uint64_t{count} + 1);
    if (kNodeDescriptorBytes + table > f_.nodeSize) return kRecordOffset;
    offsets->resize(count + 1);
    for (uint32_t i = 0; i <= count; ++i)
      (*offsets)[i] = Common::LoadBe16(node + f_.nodeSize - 2 * (i + 1));
    if ((*offsets)[0] != kNodeDescriptorBytes || (*offsets)[count] > f_.nodeSize - table)
      return kRecordOffset;
    for (uint32_t i = 0; i < count; ++i) {
      if ((*offsets)[i + 1] <= (*offsets)[i]) return kRecordOffset;
    }
    return nullptr;
  }

  // The node's place among its level's nodes, left to right: its backward
  // link names the node before it, whose forward link names it.
  const char* Link(uint32_t node, uint32_t level, uint32_t forward, uint32_t backward) {
    if (backward != lastNode_[level] || lastForward_[level] != (lastNode_[level] ? node : 0))
      return kLinks;
    if (level == 1 && lastNode_[1] == 0) firstLeaf_ = node;
    lastNode_[level] = node;
    lastForward_[level] = forward;
    return nullptr;
  }

  // Checks `key` against the last leaf key passed (it must sort after it)
  // and, for a node's first record, against the index key that led here
  // (it must not sort before it; empty for the root and later records).
  const char* Order(Common::ByteSpan key, Common::ByteSpan bound) {
    if (!bound.empty() && CompareKeys(f_.keys, key, bound) < 0) return kKeyOrder;
    if (haveLast_ && CompareKeys(f_.keys, key, lastKey_) <= 0) return kKeyOrder;
    return nullptr;
  }

  // `bound` is the index key that named the node, in its parent's buffer,
  // which stays as it is while the node's subtree is read.
  const char* Node(uint32_t node, uint32_t level, Common::ByteSpan bound) {
    if (node == 0 || node >= f_.totalNodes || visited_[node] || !nodes_.InUse(node))
      return kNodeNumber;
    visited_[node] = true;
    uint8_t* bytes = buffers_[level - 1].data();
    nodes_.Read(node, bytes);
    const uint32_t forward = Common::LoadBe32(bytes + kNodeForward);
    const uint32_t backward = Common::LoadBe32(bytes + kNodeBackward);
    const int8_t kind = static_cast<int8_t>(bytes[kNodeKind]);
    const uint32_t count = Common::LoadBe16(bytes + kNodeRecords);
    const bool leaf = level == 1;
    if (kind != (leaf ? kLeafNode : kIndexNode)) return kDescriptor;
    if (bytes[kNodeHeight] != level) return kLevel;
    // Only a root leaf may be empty: an empty node elsewhere is left out of
    // every search.
    if (count == 0 && !(leaf && node == f_.root)) return kDescriptor;
    if (const char* e = Link(node, level, forward, backward)) return e;
    std::vector<uint16_t> offsets;
    if (const char* e = Offsets(bytes, count, &offsets)) return e;
    Common::ByteSpan previous;  // stays in this level's buffer while children are read
    for (uint32_t i = 0; i < count; ++i) {
      Record r;
      if (const char* e = Split(bytes, offsets, i, leaf, &r)) return e;
      if (const char* e = Order(r.key, i == 0 ? bound : Common::ByteSpan())) return e;
      if (i > 0 && CompareKeys(f_.keys, r.key, previous) <= 0) return kKeyOrder;
      previous = r.key;
      if (leaf) {
        ++leafRecords_;
        lastKey_.assign(r.key.begin(), r.key.end());
        haveLast_ = true;
        if (records_ != nullptr) {
          if (const char* e = records_->Record(r.key, r.data)) return e;
        }
        continue;
      }
      if (r.data.size() < 4) return kRecordOffset;
      if (const char* e = Node(Common::LoadBe32(r.data.data()), level - 1, r.key)) return e;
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

const char* CheckTree(const TreeFacts& facts, TreeNodes& nodes, LeafRecords* records) {
  if (facts.nodeSize < 512 || facts.nodeSize > 32768 || (facts.nodeSize & (facts.nodeSize - 1)))
    return kHeader;
  return Walk(facts, nodes, records).Run();
}

}  // namespace resizer::hfsplus
