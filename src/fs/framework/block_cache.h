// A fixed set of block buffers over a processor, with round-robin reuse and
// write-back in ascending order of destination block.
//
// GetBlock(block, writeKey) returns the block's data; a write key other than
// all ones marks the data to be written to that block (its own number to
// write back in place, another to move it). The cache is flushed before a
// buffer marked since the last flush is reused, so no marked block is lost;
// pinned entries are never reused, also when one is pinned while the
// round-robin cursor rests on it.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/framework/fs_processor.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

class BlockCache {
 public:
  static constexpr uint64_t kClean = ~uint64_t{0};

  BlockCache(FSProcessor* processor, uint32_t count);
  // Frees the buffers without writing.
  ~BlockCache() = default;

  uint8_t* GetBlock(uint64_t block, uint64_t writeKey);
  void PinBlock(uint64_t block, bool pin);
  void Flush();

  uint32_t Pinned() const { return pinned_; }

 private:
  struct Entry {
    RawBuffer data;
    uint64_t block = 0;
    uint64_t writeKey = kClean;
    bool pinned = false;
    bool loaded = false;     // a fresh buffer holds no block yet
    bool unwritten = false;  // marked for writing since the last flush
  };
  void AdvanceNext();
  Entry& FreeEntry();

  FSProcessor* processor_;
  std::vector<Entry> entries_;
  uint32_t next_ = 0;
  uint32_t pinned_ = 0;
};

}  // namespace resizer
