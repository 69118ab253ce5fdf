// Bounded decoding of one HFS Plus B-tree node: its descriptor, its table of
// record offsets and the key and data of each record. A node comes from the
// volume, so every offset and length in it is checked against the node's
// bytes (and the offset table at its end) before it is used.
#pragma once

#include <cstdint>

#include "common/byte_order.h"

namespace resizer::hfsplus {

struct NodeDescriptor {
  uint32_t forward = 0;
  uint32_t backward = 0;
  int8_t kind = 0;
  uint8_t height = 0;
  uint16_t records = 0;
};

// The descriptor at the node's start; false when the node is shorter than
// a descriptor.
bool DecodeNodeDescriptor(Common::ByteSpan node, NodeDescriptor* out);

// One record of a node: the key's bytes after its 16-bit length, and where
// its data begins (key end rounded up to even) and must end.
struct NodeRecord {
  uint32_t offset = 0;
  Common::ByteSpan key;
  uint32_t dataOffset = 0;
  uint32_t dataEnd = 0;  // the start of the offset table
  uint32_t DataBytes() const { return dataEnd - dataOffset; }
};

// Record `index` of a node of `records` records. False when the offset
// table does not fit the node, the index is beyond the records, or the
// record's offset, key or data start lie outside the node's record area.
bool DecodeNodeRecord(Common::ByteSpan node, uint16_t records, uint16_t index, NodeRecord* out);

}  // namespace resizer::hfsplus
