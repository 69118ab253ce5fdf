// Fuzzes the HFS Plus B-tree walk and the leaf record checks over a whole
// tree file: byte 0 picks the tree (extents overflow, catalog folded or
// binary, attributes), the rest is the file from its header node on. The
// header record gives the walk its facts and the header node's map record
// which nodes are in use; nodes are read from the file's bytes (zeros past
// its end). The walk must end in a verdict, never read outside a node or
// loop. The seeds are the catalog and attributes trees of a volume the Linux
// driver wrote, and the extents tree of one whose attributes file grew past
// eight extents.
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fs/hfsplus/hfsplus_btree_check.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "fs/hfsplus/hfsplus_record_check.h"

namespace {

using namespace resizer::hfsplus;

class BytesNodes : public TreeNodes {
 public:
  BytesNodes(const uint8_t* data, size_t size, uint32_t nodeSize)
      : data_(data), size_(size), nodeSize_(nodeSize) {}
  bool InUse(uint32_t node) override {
    // The header node's map record only: nodes past it are free.
    const uint64_t byte = kHeaderMapOffset + node / 8;
    if (node / 8 >= nodeSize_ - kHeaderMapOverhead || byte >= size_) return false;
    return (data_[byte] >> (7 - node % 8)) & 1;
  }
  void Read(uint32_t node, uint8_t* buffer) override {
    const uint64_t from = uint64_t{node} * nodeSize_;
    std::memset(buffer, 0, nodeSize_);
    if (from < size_)
      std::memcpy(buffer, data_ + from, std::min<uint64_t>(nodeSize_, size_ - from));
  }

 private:
  const uint8_t* data_;
  size_t size_;
  uint32_t nodeSize_;
};

uint32_t Be32(const uint8_t* p) {
  return Common::LoadBe32(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kHeaderRecordOffset + kHeaderRecordBytes) return 0;
  const uint8_t pick = data[0] & 3;
  const uint8_t* file = data + 1;
  const size_t bytes = size - 1;
  const uint8_t* r = file + kHeaderRecordOffset;
  TreeFacts f;
  f.nodeSize = Common::LoadBe16(r + kBtNodeSize);
  if (f.nodeSize < 512 || f.nodeSize > 32768 || (f.nodeSize & (f.nodeSize - 1))) return 0;
  // A tree of many nodes in few bytes reads zeros; the node count is kept
  // small enough that the walk's own bitmap stays cheap.
  f.totalNodes = std::min<uint32_t>(Be32(r + kBtTotalNodes), 1 << 16);
  f.depth = Common::LoadBe16(r + kBtDepth);
  f.root = Be32(r + kBtRoot);
  f.leafRecords = Be32(r + kBtLeafRecords);
  f.firstLeaf = Be32(r + kBtFirstLeaf);
  f.lastLeaf = Be32(r + kBtLastLeaf);
  f.maxKeyLength = Common::LoadBe16(r + kBtMaxKeyLength);
  f.variableIndexKeys = (Be32(r + kBtAttributes) & kBtVariableIndexKeys) != 0;
  const KeyKind kinds[] = {KeyKind::kExtent, KeyKind::kCatalogFolding, KeyKind::kCatalogBinary,
                           KeyKind::kAttribute};
  f.keys = kinds[pick];
  std::unique_ptr<LeafRecords> records;
  if (pick == 0)
    records = std::make_unique<ExtentRecords>();
  else if (pick == 3)
    records = std::make_unique<AttributeRecords>();
  else
    records = std::make_unique<CatalogRecords>();
  BytesNodes nodes(file, bytes, f.nodeSize);
  const Damage* verdict = CheckTree(f, nodes, records.get());
  // Damage is a corruption result of its kind, never an internal error.
  if (verdict != nullptr && (verdict->code == resizer::kErrInternal || verdict->check == nullptr))
    __builtin_trap();
  return 0;
}
