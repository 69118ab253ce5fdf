// Node buffers of the B-tree cache.
#include "fs/hfsplus/hfsplus_btree.h"

#include <algorithm>

namespace resizer {

uint8_t* NodeBuffer::Data() {
  if (buffer_.Data() == nullptr) buffer_.Allocate(nodeSize, std::max<uint32_t>(8, alignment));
  return buffer_.Data();
}

NodesBuffersArray::NodesBuffersArray(uint32_t levels, uint32_t nodeSize, uint32_t alignment) {
  for (uint32_t i = 0; i < levels; ++i)
    levels_.push_back(std::make_unique<NodeBuffer>(nodeSize, alignment));
}

uint8_t ReverseBits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace resizer
