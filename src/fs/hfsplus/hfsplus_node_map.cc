// The node maps of an HFS Plus volume's B-trees as fsck.hfsplus derives
// them: the header node, the map nodes chained after it and every node the
// tree reaches from its root are in use, every other node free. The Linux
// driver leaves a node marked in use, never linked in, each time an insert
// fails after it took one (an extended attribute larger than it stores):
// the check takes such nodes where they hold zeros, and every result is
// written with the derived map and free count.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/raw_buffer.h"
#include "fs/hfsplus/hfsplus_damage.h"
#include "fs/hfsplus/hfsplus_processor.h"

namespace resizer {

using namespace hfsplus;

namespace {

// Writes into `bytes` bytes of a map record the bits of nodes from `first`
// on, most significant bit first; bytes past the tree's last node are left
// as they are (the check found them clear).
void PutMapRecord(const HFSPlusBTree& tree, uint64_t first, uint8_t* record, uint64_t bytes) {
  for (uint64_t i = 0; i < bytes && first + 8 * i < tree.totalNodes; ++i) {
    uint8_t byte = 0;
    for (uint32_t bit = 0; bit < 8; ++bit) {
      const uint64_t node = first + 8 * i + bit;
      if (node < tree.totalNodes && tree.nodeMap.Get(node))
        byte |= static_cast<uint8_t>(0x80 >> bit);
    }
    record[i] = byte;
  }
}

}  // namespace

void HFSPlusProcessor::DeriveNodeMap(HFSPlusBTree& tree, const std::vector<bool>& reached) {
  std::vector<bool> kept(tree.totalNodes, false);
  if (tree.totalNodes != 0) kept[0] = true;
  for (const uint32_t m : tree.mapNodes) {
    if (m < tree.totalNodes) kept[m] = true;
  }
  uint32_t leaked = 0;
  for (uint32_t n = 0; n < tree.totalNodes && n < tree.nodeMap.Count(); ++n) {
    if (!tree.nodeMap.Get(n) || kept[n] || (n < reached.size() && reached[n])) continue;
    tree.nodeMap.Set(n, false);
    ++leaked;
  }
  tree.leakedNodes = leaked;
  tree.freeNodes += leaked;
}

void HFSPlusProcessor::PlaceBTreeNode(HFSPlusBTree& tree, uint32_t node, const uint8_t* buffer,
                                      std::vector<VolumeBytes>* out) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  ForEachNodeRun(tree, node, [&](uint64_t sector, uint64_t n, uint64_t done) {
    out->push_back(
        {sector * ss, std::vector<uint8_t>(buffer + done * ss, buffer + (done + n) * ss)});
  });
}

std::vector<VolumeBytes> HFSPlusProcessor::DerivedNodeMapWrites() {
  std::vector<VolumeBytes> out;
  for (HFSPlusBTree* tree : {&extentsTree, &catalogTree, &attributesTree}) {
    if (tree->leakedNodes == 0) continue;
    const uint32_t nodeSize = tree->nodeSize;
    RawBuffer node;
    node.Allocate(nodeSize, static_cast<uint64_t>(sectorSize));
    ReadBTreeNode(*tree, 0, node.Data(), false);
    Common::StoreBe32(node.Data() + kHeaderRecordOffset + kBtFreeNodes, tree->freeNodes);
    PutMapRecord(*tree, 0, node.Data() + kHeaderMapOffset, nodeSize - kHeaderMapOverhead);
    PlaceBTreeNode(*tree, 0, node.Data(), &out);
    uint64_t covered = uint64_t{nodeSize - kHeaderMapOverhead} * 8;
    for (const uint32_t m : tree->mapNodes) {
      ReadBTreeNode(*tree, m, node.Data(), false);
      PutMapRecord(*tree, covered, node.Data() + kNodeDescriptorBytes, nodeSize - kMapNodeOverhead);
      PlaceBTreeNode(*tree, m, node.Data(), &out);
      covered += uint64_t{nodeSize - kMapNodeOverhead} * 8;
    }
  }
  return out;
}

void WriteVolumeBytes(FSProcessor* target, const std::vector<VolumeBytes>& writes) {
  const uint64_t ts = static_cast<uint64_t>(target->sectorSize);
  RawBuffer scratch;
  for (const VolumeBytes& w : writes) {
    if (w.bytes.empty()) continue;
    // Whole sectors of the target, whose other bytes are kept.
    const uint64_t first = w.offset / ts;
    const uint64_t count = (w.offset + w.bytes.size() + ts - 1) / ts - first;
    scratch.Allocate(count * ts, ts);
    if (w.offset % ts != 0 || w.bytes.size() % ts != 0) target->Read(first, count, scratch.Data());
    std::memcpy(scratch.Data() + (w.offset - first * ts), w.bytes.data(), w.bytes.size());
    target->Write(first, count, scratch.Data());
  }
}

}  // namespace resizer
