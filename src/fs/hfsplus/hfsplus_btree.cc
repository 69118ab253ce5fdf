// Node buffers of the B-tree cache.
#include "fs/hfsplus/hfsplus_btree.h"

#include <algorithm>

namespace resizer {

// Allocates node buffers lazily, one per tree level, and reverses bit order within bytes through a
// table built at compile time.
uint8_t* NodeBuffer::Data() {
  // The alignment is raised to at least 8 bytes; later calls return the same memory.
  if (buffer_.Data() == nullptr) buffer_.Allocate(nodeSize, std::max<uint32_t>(8, alignment));
  return buffer_.Data();
}

NodesBuffersArray::NodesBuffersArray(uint32_t levels, uint32_t nodeSize, uint32_t alignment) {
  for (uint32_t i = 0; i < levels; ++i)
    levels_.push_back(std::make_unique<NodeBuffer>(nodeSize, alignment));
}

namespace {

struct ReversedBytes {
  uint8_t table[256];
  constexpr ReversedBytes() : table() {
    for (int b = 0; b < 256; ++b) {
      int r = 0;
      // Bit i moves to bit 7 - i, so 0x16 becomes 0x68; reversing twice restores the byte.
      for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1) << (7 - i);
      table[b] = static_cast<uint8_t>(r);
    }
  }
};
constexpr ReversedBytes kReversed;

}  // namespace

uint8_t ReverseBits(uint8_t b) {
  return kReversed.table[b];
}

void ReverseBitsOfBytes(uint8_t* bytes, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) bytes[i] = kReversed.table[bytes[i]];
}

}  // namespace resizer
