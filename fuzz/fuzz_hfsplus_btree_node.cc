// Fuzzes the HFS Plus B-tree node decoder and the key comparisons: the
// input is one node (its size rounded down to a power of two from 512 to
// 32768 bytes, or the input itself when shorter); every record the node
// claims is decoded and its key compared under each ordering.
#include <stdint.h>

#include <vector>

#include "fs/hfsplus/hfsplus_keys.h"
#include "fs/hfsplus/hfsplus_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t nodeSize = size;
  for (size_t n = 32768; n >= 512; n /= 2) {
    if (size >= n) {
      nodeSize = n;
      break;
    }
  }
  const Common::ByteSpan node(data, nodeSize);
  resizer::hfsplus::NodeDescriptor d;
  if (!resizer::hfsplus::DecodeNodeDescriptor(node, &d)) return 0;
  using resizer::hfsplus::KeyKind;
  const char16_t name[] = u"Name";
  const std::vector<uint8_t> catalog = resizer::hfsplus::MakeCatalogKey(2, name, 4);
  const std::vector<uint8_t> extent = resizer::hfsplus::MakeExtentKey(0, 4, 8);
  std::vector<uint8_t> attribute(14, 0);
  for (uint32_t i = 0; i < d.records; ++i) {
    resizer::hfsplus::NodeRecord r;
    if (!resizer::hfsplus::DecodeNodeRecord(node, d.records, static_cast<uint16_t>(i), &r))
      continue;
    if (r.dataOffset > r.dataEnd || r.key.data() + r.key.size() > data + nodeSize) __builtin_trap();
    for (KeyKind kind : {KeyKind::kExtent, KeyKind::kCatalogFolding, KeyKind::kCatalogBinary,
                         KeyKind::kAttribute}) {
      if (!resizer::hfsplus::KeyFits(kind, r.key)) continue;
      const std::vector<uint8_t>& search = kind == KeyKind::kExtent      ? extent
                                           : kind == KeyKind::kAttribute ? attribute
                                                                         : catalog;
      resizer::hfsplus::CompareKeys(kind, r.key, search);
      resizer::hfsplus::CompareKeys(kind, search, r.key);
    }
  }
  return 0;
}
