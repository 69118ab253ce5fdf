// B-tree node descriptor and record decoding.
#include "fs/hfsplus/hfsplus_node.h"

#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer::hfsplus {

bool DecodeNodeDescriptor(Common::ByteSpan node, NodeDescriptor* out) {
  if (node.size() < kNodeDescriptorBytes) return false;
  out->forward = Common::LoadBe32(node.data() + kNodeForward);
  out->backward = Common::LoadBe32(node.data() + kNodeBackward);
  // The signed cast turns a stored 0xFF into -1, the kind HFS Plus gives leaf nodes.
  out->kind = static_cast<int8_t>(node[kNodeKind]);
  out->height = node[kNodeHeight];
  out->records = Common::LoadBe16(node.data() + kNodeRecords);
  return true;
}

bool DecodeNodeRecord(Common::ByteSpan node, uint16_t records, uint16_t index, NodeRecord* out) {
  // The table holds one offset per record plus the free-space offset.
  const uint64_t table = 2 * (uint64_t{records} + 1);
  if (index >= records || node.size() < kNodeDescriptorBytes + table) return false;
  const uint32_t tableStart = static_cast<uint32_t>(node.size() - table);
  uint16_t offset = 0;
  // Offsets run backward from the node's end: in a 4096-byte node record 0's lies at 4094, record
  // 1's at 4092.
  if (!Common::GetBe16(node, node.size() - 2 * (size_t{index} + 1), &offset)) return false;
  // The key's length field must fit before the table, or the next load would read table bytes as a
  // length.
  if (offset < kNodeDescriptorBytes || uint32_t{offset} + 2 > tableStart) return false;
  const uint16_t keyLength = Common::LoadBe16(node.data() + offset);
  const uint32_t keyEnd = uint32_t{offset} + 2 + keyLength;
  // Offset 14 with a 7-byte key ends at 23, so data starts at 24.
  const uint32_t dataOffset = (keyEnd + 1) & ~1u;
  // Equality passes: such a record has no data bytes.
  if (dataOffset > tableStart) return false;
  out->offset = offset;
  out->key = node.subspan(offset + 2, keyLength);
  out->dataOffset = dataOffset;
  // This bound is shared by the node's records; the next record's offset is not consulted.
  out->dataEnd = tableStart;
  return true;
}

}  // namespace resizer::hfsplus
