// The whole walk of the HFS Plus processor's three B-trees: each tree's
// nodes read through the journal overlay and its node map, and each leaf
// record checked for what it holds (hfsplus_btree_check.h,
// hfsplus_record_check.h).
#include <cstring>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/hfsplus/hfsplus_btree_check.h"
#include "fs/hfsplus/hfsplus_processor.h"
#include "fs/hfsplus/hfsplus_record_check.h"

namespace resizer {

using namespace hfsplus;

namespace {

class ProcessorNodes : public TreeNodes {
 public:
  ProcessorNodes(HFSPlusProcessor& processor, HFSPlusBTree& tree)
      : processor_(processor), tree_(tree) {
    // The disk reads into sector-aligned memory only.
    aligned_.Allocate(tree.nodeSize, static_cast<uint64_t>(processor.sectorSize));
  }
  bool InUse(uint32_t node) override {
    return node < tree_.nodeMap.Count() && tree_.nodeMap.Get(node);
  }
  void Read(uint32_t node, uint8_t* buffer) override {
    processor_.ReadBTreeNode(tree_, node, aligned_.Data(), false);
    std::memcpy(buffer, aligned_.Data(), tree_.nodeSize);
  }

 private:
  HFSPlusProcessor& processor_;
  HFSPlusBTree& tree_;
  RawBuffer aligned_;
};

}  // namespace

void HFSPlusProcessor::CheckTree(HFSPlusBTree& tree, LeafRecords* records) {
  TreeFacts facts;
  const uint8_t* r = tree.headerRecord;
  facts.nodeSize = tree.nodeSize;
  facts.totalNodes = tree.totalNodes;
  facts.depth = tree.depth;
  facts.root = tree.root;
  facts.leafRecords = Common::LoadBe32(r + kBtLeafRecords);
  facts.firstLeaf = Common::LoadBe32(r + kBtFirstLeaf);
  facts.lastLeaf = Common::LoadBe32(r + kBtLastLeaf);
  facts.maxKeyLength = tree.maxKeyLength;
  facts.variableIndexKeys = (tree.attributes & kBtVariableIndexKeys) != 0;
  facts.keys = ComparatorOf(tree);
  ProcessorNodes nodes(*this, tree);
  std::vector<bool> reached;
  if (const Damage* failed = hfsplus::CheckTree(facts, nodes, records, &reached))
    OV_HFS_DAMAGE(*failed);
  DeriveNodeMap(tree, reached);
  if (tree.leakedNodes != 0) {
    // The derived map is written over the volume's home blocks; a journal
    // replayed later could write the old one back.
    if (journalPending_) OV_HFS_DAMAGE(kBadNodeMap);
    warnings |= kHfsWarnLeakedNodes;
  }
  // The leaked nodes now count as free: like every free node they must
  // hold zeros, as the driver leaves them.
  if (const Damage* failed = CheckFreeNodes(facts, nodes)) OV_HFS_DAMAGE(*failed);
}

void HFSPlusProcessor::CheckTrees() {
  ExtentRecords extents;
  CheckTree(extentsTree, &extents);
  CatalogRecords catalog;
  CheckTree(catalogTree, &catalog);
  AttributeRecords attributes;
  if (HasAttributesFile()) CheckTree(attributesTree, &attributes);
  const CatalogTotals totals{header.fileCount, header.folderCount, header.nextCatalogId,
                             (header.attributes & kAttrIdsReused) != 0, header.encodings};
  if (const Damage* failed = catalog.CheckCounts(totals, &attributes)) OV_HFS_DAMAGE(*failed);
}

}  // namespace resizer
