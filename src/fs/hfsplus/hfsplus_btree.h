// One HFS Plus B-tree file (extents overflow, catalog or attributes) as the
// processor holds it: its header record's fields, its node map and a cache
// of one node buffer per tree level.
//
// A level's buffer holds one node at a time: a descent reads each level's
// node once, and a level stays positioned on its node while a search holds
// it (NodeBufferReference), so asking that level for another node then is
// an error instead of a silent overwrite.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/raw_buffer.h"
#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer {

class NodeBuffer {
 public:
  static constexpr uint32_t kNoNode = ~uint32_t{0};
  NodeBuffer(uint32_t nodeSize, uint32_t alignment) : nodeSize(nodeSize), alignment(alignment) {}
  // The node's bytes, allocated on first use.
  uint8_t* Data();

  uint32_t nodeSize;
  uint32_t alignment;
  int32_t useCount = 0;
  uint32_t node = kNoNode;  // the node held, kNoNode while none is

 private:
  RawBuffer buffer_;
};

// One buffer per tree level (index level - 1).
class NodesBuffersArray {
 public:
  NodesBuffersArray(uint32_t levels, uint32_t nodeSize, uint32_t alignment);
  NodeBuffer& Level(uint32_t level) { return *levels_[level - 1]; }
  uint32_t Levels() const { return static_cast<uint32_t>(levels_.size()); }

 private:
  std::vector<std::unique_ptr<NodeBuffer>> levels_;
};

// Holds a buffer's node for the reference's lifetime.
class NodeBufferReference {
 public:
  explicit NodeBufferReference(NodeBuffer& buffer) : buffer_(buffer) { ++buffer_.useCount; }
  ~NodeBufferReference() {
    if (buffer_.useCount > 0) --buffer_.useCount;
  }
  NodeBufferReference(const NodeBufferReference&) = delete;
  NodeBufferReference& operator=(const NodeBufferReference&) = delete;

 private:
  NodeBuffer& buffer_;
};

struct HFSPlusBTree {
  uint8_t headerRecord[hfsplus::kHeaderRecordBytes] = {};
  uint32_t headerBlock = 0;
  uint32_t fileId = 0;
  uint32_t nodeSize = 0;
  uint32_t totalNodes = 0;
  uint32_t freeNodes = 0;
  uint32_t depth = 0;
  uint32_t root = 0;
  uint32_t attributes = 0;
  uint32_t maxKeyLength = 0;
  uint8_t keyCompareType = 0;
  Bitmap nodeMap;  // bit n set: node n in use
  // The map nodes chained after the header node, in chain order.
  std::vector<uint32_t> mapNodes;
  // Nodes the volume's map marks in use that neither the tree nor the map
  // chain reaches (the Linux driver leaves one per failed insert): the check
  // clears them from `nodeMap` and counts them free, as fsck.hfsplus derives
  // the map, and results are written with that map (hfsplus_node_map.cc).
  uint32_t leakedNodes = 0;
  std::unique_ptr<NodesBuffersArray> cache;
};

// The bits of a byte in reverse order (the volume's maps are most
// significant bit first, resizer::Bitmap least significant first).
uint8_t ReverseBits(uint8_t b);
void ReverseBitsOfBytes(uint8_t* bytes, uint64_t n);

}  // namespace resizer
