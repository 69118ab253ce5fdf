// B-tree reading of the HFS Plus processor: header nodes and node maps, the
// node cache, record searches and the mapping of fork blocks through the
// extents overflow tree.
#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/hfsplus/hfsplus_damage.h"
#include "fs/hfsplus/hfsplus_node.h"
#include "fs/hfsplus/hfsplus_processor.h"

namespace resizer {

using namespace hfsplus;

namespace {

[[noreturn]] void Internal(const char* text, const char* where) {
  ThrowInternal(text, OV_PLACE(where));
}

constexpr uint32_t kHeaderReadBytes = 32768;
constexpr uint32_t kNoRecord = 0xFFFF;

bool ValidNodeSize(uint32_t n) {
  return n >= 512 && n <= 32768 && (n & (n - 1)) == 0;
}

// The longest key each special file's tree holds, which its header states
// and fsck.hfsplus holds it to: an extent key, a catalog key with a name of
// 255 units, an attribute key with a name of 127 units.
uint32_t MaxKeyLengthOf(uint32_t fileId) {
  switch (fileId) {
    case kExtentsFileId:
      return kExtentKeyLength;
    case kCatalogFileId:
      return 516;
    default:
      return 266;
  }
}

// Whether any bit of an on-disk node map (most significant bit first) that
// stands for node `from` or later is set; `base` is the node of the
// first bit of `map`.
bool MarksPast(const uint8_t* map, uint64_t bytes, uint64_t base, uint64_t from) {
  for (uint64_t i = 0; i < bytes; ++i) {
    const uint64_t first = base + 8 * i;
    if (first + 8 <= from) continue;
    const uint8_t keep = first >= from ? 0 : static_cast<uint8_t>(0xFF00u >> (from - first));
    if ((map[i] & ~keep & 0xFF) != 0) return true;
  }
  return false;
}

NodeDescriptor Descriptor(const uint8_t* node, uint32_t nodeSize) {
  NodeDescriptor d;
  DecodeNodeDescriptor(Common::Bytes(node, nodeSize), &d);
  return d;
}

}  // namespace

void HFSPlusProcessor::LoadBTreeMetadata(HFSPlusBTree& tree) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (tree.headerBlock < Bounds().firstUsable || tree.headerBlock >= blockCount)
    OV_HFS_DAMAGE(kBadExtent);
  RawBuffer first;
  first.Allocate(std::max<uint64_t>(kHeaderReadBytes, ss), ss);
  ReadMetadata(uint64_t{tree.headerBlock} * sectorsPerBlock, 1, first.Data());
  const NodeDescriptor d = Descriptor(first.Data(), static_cast<uint32_t>(ss));
  if (d.kind != kHeaderNode || d.height != 0 || d.backward != 0 || d.records != 3)
    OV_HFS_DAMAGE(kBadDescriptor);
  std::memcpy(tree.headerRecord, first.Data() + kHeaderRecordOffset, kHeaderRecordBytes);
  const uint8_t* r = tree.headerRecord;
  const uint32_t nodeSize = Common::LoadBe16(r + kBtNodeSize);
  const uint32_t total = Common::LoadBe32(r + kBtTotalNodes);
  const uint32_t depth = Common::LoadBe16(r + kBtDepth);
  const uint64_t firstLeaf = Common::LoadBe32(r + kBtFirstLeaf);
  const uint32_t attributes = Common::LoadBe32(r + kBtAttributes);
  // The tree's nodes must fit its file and the volume; a node must be whole
  // sectors so that it can be read on its own.
  const uint64_t forkBlocks =
      std::min<uint64_t>(ForkMappedBlocks(MetaFileIdToFork(tree.fileId)), blockCount);
  if (!ValidNodeSize(nodeSize) || nodeSize < ss || depth > 8 || r[kBtTreeType] != 0 ||
      Common::LoadBe16(r + kBtMaxKeyLength) != MaxKeyLengthOf(tree.fileId) ||
      Common::LoadBe32(r + kBtLastLeaf) > firstLeaf + total || d.forward >= total ||
      !(attributes & kBtBigKeys) || Common::LoadBe32(r + kBtFreeNodes) > total ||
      uint64_t{total} * nodeSize > forkBlocks * BlockBytes())
    OV_HFS_DAMAGE(kBadDescriptor);
  tree.nodeSize = nodeSize;
  tree.totalNodes = total;
  tree.freeNodes = Common::LoadBe32(r + kBtFreeNodes);
  tree.depth = depth;
  tree.root = Common::LoadBe32(r + kBtRoot);
  tree.attributes = attributes;
  tree.maxKeyLength = Common::LoadBe16(r + kBtMaxKeyLength);
  tree.keyCompareType = r[kBtKeyCompareType];
  tree.cache.reset();  // nodes read before may have changed (journal)
  tree.leakedNodes = 0;
  RawBuffer node;
  node.Allocate(nodeSize, ss);
  ReadBTreeNode(tree, 0, node.Data(), false);
  LoadNodeMap(tree, node.Data());
  CheckMapChain(tree);
}

// Assembles the node map from the header node's map record and the map
// nodes chained after it, and checks it against the free-node count.
void HFSPlusProcessor::LoadNodeMap(HFSPlusBTree& tree, const uint8_t* headerNode) {
  const uint32_t nodeSize = tree.nodeSize, total = tree.totalNodes;
  // The header node's three records (header, user data, map) lie where the
  // format puts them, with the free space right after the map.
  const uint8_t* table = headerNode + nodeSize;
  if (Common::LoadBe16(table - 2) != kHeaderRecordOffset ||
      Common::LoadBe16(table - 4) != kUserDataOffset ||
      Common::LoadBe16(table - 6) != kHeaderMapOffset ||
      Common::LoadBe16(table - 8) != nodeSize - 8)
    OV_HFS_DAMAGE(kBadDescriptor);
  // A map marks no node past the tree's total.
  if (MarksPast(headerNode + kHeaderMapOffset, nodeSize - kHeaderMapOverhead, 0, total))
    OV_HFS_DAMAGE(kBadNodeMap);
  std::vector<uint8_t> map((uint64_t{total} + 7) / 8);
  uint64_t filled = std::min<uint64_t>(nodeSize - kHeaderMapOverhead, map.size());
  std::memcpy(map.data(), headerNode + kHeaderMapOffset, filled);
  uint64_t covered = uint64_t{nodeSize} * 8 - 2048;
  uint32_t forward = Descriptor(headerNode, nodeSize).forward;
  Bitmap visited;
  visited.Init(total);
  visited.Set(0, true);
  RawBuffer buffer;
  buffer.Allocate(nodeSize, static_cast<uint64_t>(sectorSize));
  while (covered < total) {
    // A chain that ends early or comes back to a node it has passed is broken.
    if (forward == 0 || forward >= total || visited.Get(forward)) OV_HFS_DAMAGE(kBadDescriptor);
    visited.Set(forward, true);
    ReadBTreeNode(tree, forward, buffer.Data(), false);
    const NodeDescriptor d = Descriptor(buffer.Data(), nodeSize);
    if (d.kind != kMapNode || d.records != 1) OV_HFS_DAMAGE(kBadDescriptor);
    if (MarksPast(buffer.Data() + kNodeDescriptorBytes, nodeSize - kMapNodeOverhead, covered,
                  total))
      OV_HFS_DAMAGE(kBadNodeMap);
    const uint64_t n = std::min<uint64_t>(nodeSize - kMapNodeOverhead, (total - covered + 7) / 8);
    std::memcpy(map.data() + filled, buffer.Data() + kNodeDescriptorBytes,
                std::min<uint64_t>(n, map.size() - filled));
    filled += std::min<uint64_t>(n, map.size() - filled);
    covered += uint64_t{nodeSize - kMapNodeOverhead} * 8;
    forward = d.forward;
  }
  ReverseBitsOfBytes(map.data(), map.size());
  if (total % 8 != 0) map.back() &= static_cast<uint8_t>((1u << (total % 8)) - 1);
  tree.nodeMap.Init(total);
  std::memcpy(tree.nodeMap.Bytes(), map.data(), map.size());
  if (CountSetBits(tree.nodeMap.Bytes(), 0, total) != uint64_t{total} - tree.freeNodes)
    OV_HFS_DAMAGE(kBadNodeMap);
}

// Node 0 and the map nodes chained after it must be marked in use.
void HFSPlusProcessor::CheckMapChain(HFSPlusBTree& tree) {
  tree.mapNodes.clear();
  Bitmap visited;
  visited.Init(tree.totalNodes);
  RawBuffer buffer;
  buffer.Allocate(tree.nodeSize, static_cast<uint64_t>(sectorSize));
  uint32_t node = 0;
  for (;;) {
    if (node >= tree.totalNodes || visited.Get(node)) OV_HFS_DAMAGE(kBadDescriptor);
    visited.Set(node, true);
    if (!tree.nodeMap.Get(node)) OV_HFS_DAMAGE(kBadNodeMap);
    ReadBTreeNode(tree, node, buffer.Data(), false);
    node = Descriptor(buffer.Data(), tree.nodeSize).forward;
    if (node == 0) return;
    tree.mapNodes.push_back(node);
  }
}

NodeBuffer& HFSPlusProcessor::GetNodeBuffer(HFSPlusBTree& tree, uint32_t node, uint32_t level) {
  if (level < 1 || level > tree.depth) OV_HFS_DAMAGE(kBadLevel);
  if (!tree.cache)
    tree.cache = std::make_unique<NodesBuffersArray>(tree.depth, tree.nodeSize,
                                                     static_cast<uint32_t>(sectorSize));
  NodeBuffer& b = tree.cache->Level(level);
  if (b.node == node) return b;
  // Each level is held by one search at a time, which descends one level per
  // step: a busy level is a fault of the search, not of the volume.
  if (b.useCount != 0) Internal("Internal error: Invalid node number", "GetNodeBuffer");
  b.node = NodeBuffer::kNoNode;
  ReadBTreeNode(tree, node, b.Data(), true);
  b.node = node;
  return b;
}

void HFSPlusProcessor::ReadBTreeNode(HFSPlusBTree& tree, uint32_t node, uint8_t* buffer,
                                     bool checkMap) {
  if (checkMap && (node >= tree.nodeMap.Count() || !tree.nodeMap.Get(node)))
    OV_HFS_DAMAGE(kBadNodeNumber);
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  ForEachNodeRun(tree, node, [&](uint64_t sector, uint64_t n, uint64_t done) {
    ReadMetadata(sector, n, buffer + done * ss);
  });
}

void HFSPlusProcessor::ForEachNodeRun(
    HFSPlusBTree& tree, uint32_t node,
    const std::function<void(uint64_t, uint64_t, uint64_t)>& run) {
  const uint8_t* fork = MetaFileIdToFork(tree.fileId);
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t sectors = tree.nodeSize / ss;
  for (uint64_t done = 0; done < sectors;) {
    const uint64_t fileSector = uint64_t{node} * sectors + done;
    uint64_t block = 0, sector = 0, left = 0;
    LogicalToPhysicalBlock(fork, tree.fileId, kDataFork, fileSector, static_cast<uint32_t>(ss),
                           &block, &sector, &left);
    if (left == 0) OV_HFS_DAMAGE(kBadExtent);
    const uint64_t available = left * sectorsPerBlock - fileSector % sectorsPerBlock;
    const uint64_t n = std::min(available, sectors - done);
    run(sector, n, done);
    done += n;
  }
}

KeyKind HFSPlusProcessor::ComparatorOf(const HFSPlusBTree& tree) {
  switch (tree.fileId) {
    case kExtentsFileId:
    case kAllocationFileId:
      return KeyKind::kExtent;
    case kCatalogFileId:
      return IsCaseSensitive() ? KeyKind::kCatalogBinary : KeyKind::kCatalogFolding;
    case kAttributesFileId:
      return KeyKind::kAttribute;
    default:
      Internal("Internal error: BTree metadata is corrupted", "FindBTreeRecord");
  }
}

bool HFSPlusProcessor::FindBTreeRecord(HFSPlusBTree& tree, Common::ByteSpan key, uint32_t* node,
                                       uint32_t* level, uint32_t* dataOffset,
                                       uint32_t* recordIndex) {
  NodeBuffer& b = GetNodeBuffer(tree, *node, *level);
  const NodeDescriptor d = Descriptor(b.Data(), tree.nodeSize);
  if (d.height != *level) OV_HFS_DAMAGE(kBadLevel);
  if (*recordIndex != kNoRecord && *recordIndex >= d.records) OV_HFS_DAMAGE(kBadRecordOffset);
  const bool atLeafEnd =
      d.kind == kLeafNode && *recordIndex != kNoRecord && *recordIndex + 1 == d.records;
  if (!atLeafEnd) {
    NodeBufferReference hold(b);
    return SearchNode(tree, b.Data(), key, node, level, dataOffset, recordIndex);
  }
  // The continuation of a search that stopped at a leaf's last record starts
  // again at the root; the leaf is released first, since the descent may
  // need its level's buffer for another leaf.
  *node = tree.root;
  *level = tree.depth;
  *recordIndex = kNoRecord;
  return FindBTreeRecord(tree, key, node, level, dataOffset, recordIndex);
}

bool HFSPlusProcessor::SearchNode(HFSPlusBTree& tree, const uint8_t* data, Common::ByteSpan key,
                                  uint32_t* node, uint32_t* level, uint32_t* dataOffset,
                                  uint32_t* recordIndex) {
  const KeyKind kind = ComparatorOf(tree);
  const Common::ByteSpan bytes = Common::Bytes(data, tree.nodeSize);
  const NodeDescriptor d = Descriptor(data, tree.nodeSize);
  if (d.kind != kIndexNode && d.kind != kLeafNode) OV_HFS_DAMAGE(kBadDescriptor);
  const uint32_t first = *recordIndex == kNoRecord ? 0 : *recordIndex;
  uint32_t child = 0;
  if (d.kind == kIndexNode) *node = 0;
  for (uint32_t i = first; i < d.records; ++i) {
    NodeRecord r;
    if (!DecodeNodeRecord(bytes, d.records, static_cast<uint16_t>(i), &r) || !KeyFits(kind, r.key))
      OV_HFS_DAMAGE(kBadRecordOffset);
    const int c = CompareKeys(kind, r.key, key);
    if (d.kind == kLeafNode) {
      if (c < 0) continue;
      *recordIndex = i;
      *dataOffset = r.dataOffset;
      return c == 0 || tree.fileId == kExtentsFileId;
    }
    if (c > 0) break;  // the child taken last holds the key
    if (r.DataBytes() < 4) OV_HFS_DAMAGE(kBadRecordOffset);
    child = Common::LoadBe32(data + r.dataOffset);
    if (c == 0) break;
  }
  if (d.kind == kLeafNode) return false;
  if (child == 0 || child >= tree.totalNodes) OV_HFS_DAMAGE(kBadNodeNumber);
  *node = child;
  *dataOffset = 0;
  *recordIndex = kNoRecord;
  *level -= 1;
  return FindBTreeRecord(tree, key, node, level, dataOffset, recordIndex);
}

void HFSPlusProcessor::NextOverflowExtents(SearchPosition* position, uint8_t forkType,
                                           uint32_t fileId, uint32_t startBlock, uint8_t* extents,
                                           const Damage& error) {
  const std::vector<uint8_t> key = MakeExtentKey(forkType, fileId, startBlock);
  uint32_t dataOffset = 0;
  if (!FindBTreeRecord(extentsTree, key, &position->node, &position->level, &dataOffset,
                       &position->index))
    OV_HFS_DAMAGE(error);
  // The record found must be the one asked for: the search also stops at
  // the next greater key, which belongs to another fork or a later start.
  NodeBuffer& b = GetNodeBuffer(extentsTree, position->node, position->level);
  const Common::ByteSpan bytes = Common::Bytes(b.Data(), extentsTree.nodeSize);
  const NodeDescriptor d = Descriptor(b.Data(), extentsTree.nodeSize);
  NodeRecord r;
  if (!DecodeNodeRecord(bytes, d.records, static_cast<uint16_t>(position->index), &r) ||
      CompareKeys(KeyKind::kExtent, r.key, key) != 0 ||
      r.DataBytes() < kExtentsPerRecord * kExtentBytes)
    OV_HFS_DAMAGE(error);
  std::memcpy(extents, b.Data() + r.dataOffset, kExtentsPerRecord * kExtentBytes);
  if (ExtentAt(extents, 0).count == 0) OV_HFS_DAMAGE(error);
}

void HFSPlusProcessor::LogicalToPhysicalBlock(const uint8_t* fork, uint32_t fileId,
                                              uint8_t forkType, uint64_t unitIndex,
                                              uint32_t unitSize, uint64_t* physicalBlock,
                                              uint64_t* physicalSector, uint64_t* blocksLeft) {
  const uint64_t fileSector = unitIndex * unitSize / static_cast<uint64_t>(sectorSize);
  const uint64_t fileBlock = fileSector / sectorsPerBlock;
  uint8_t extents[kExtentsPerRecord * kExtentBytes];
  std::memcpy(extents, fork + kForkExtents, sizeof extents);
  SearchPosition position{extentsTree.root, extentsTree.depth, kNoRecord};
  uint64_t f = 0;  // fork blocks before the current extent
  for (;;) {
    for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
      const Extent e = ExtentAt(extents, i);
      if (e.count == 0) break;
      if (fileBlock < f + e.count) {
        if (!ExtentInVolume(e, Bounds())) OV_HFS_DAMAGE(kBadExtent);
        *physicalBlock = e.start + (fileBlock - f);
        *blocksLeft = f + e.count - fileBlock;
        *physicalSector = *physicalBlock * sectorsPerBlock + fileSector % sectorsPerBlock;
        return;
      }
      f += e.count;
    }
    // The extents overflow file keeps all its extents in its own fork: it is
    // never searched for its own blocks.
    if (fileId == kExtentsFileId || f > 0xFFFFFFFFu) OV_HFS_DAMAGE(kBadOverflowExtents);
    NextOverflowExtents(&position, forkType, fileId, static_cast<uint32_t>(f), extents,
                        kBadOverflowExtents);
  }
}

void HFSPlusProcessor::LoadBitmap(Bitmap* out) {
  ApplyJournal();
  out->Init(blockCount);
  const uint64_t block = BlockBytes();
  const uint64_t chunk = std::max<uint64_t>(block, (blockCount + 7) >> 10);
  const uint64_t blocksPerChunk = chunk / block;
  RawBuffer buffer;
  buffer.Allocate(blocksPerChunk * block, static_cast<uint64_t>(sectorSize));
  const uint64_t wanted = (blockCount + 7) / 8;
  uint64_t appended = 0, walked = 0;
  uint8_t extents[kExtentsPerRecord * kExtentBytes];
  std::memcpy(extents, header.allocationFork + kForkExtents, sizeof extents);
  SearchPosition position{extentsTree.root, extentsTree.depth, kNoRecord};
  for (;;) {
    for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
      const Extent e = ExtentAt(extents, i);
      if (e.count == 0) break;
      if (!ExtentInVolume(e, Bounds())) OV_HFS_DAMAGE(kBadExtent);
      for (uint64_t done = 0; done < e.count && appended < wanted;) {
        const uint64_t n = std::min<uint64_t>(blocksPerChunk, e.count - done);
        ReadMetadata((e.start + done) * sectorsPerBlock, n * sectorsPerBlock, buffer.Data());
        const uint64_t take = std::min(wanted - appended, n * block);
        std::memcpy(out->Bytes() + appended, buffer.Data(), take);
        appended += take;
        done += n;
      }
      walked += e.count;
    }
    if (appended >= wanted) break;
    if (walked > 0xFFFFFFFFu) OV_HFS_DAMAGE(kBadAllocationFile);
    NextOverflowExtents(&position, kDataFork, kAllocationFileId, static_cast<uint32_t>(walked),
                        extents, kBadAllocationFile);
  }
  ReverseBitsOfBytes(out->Bytes(), wanted);
  if (blockCount % 8 != 0)
    out->Bytes()[wanted - 1] &= static_cast<uint8_t>((1u << (blockCount % 8)) - 1);
}

}  // namespace resizer
