// Sparse signed counters keyed by inode index or block number.
//
// A counter of 1 costs one bit: the bitmap marks every non-zero counter,
// and only counters other than 0 and 1 keep an entry in a hash map. The
// consistency check balances link counts (each inode ends at 1) and
// extended-attribute references with it. Values wrap as 32-bit signed
// numbers; the directory-link-count rule stores 0x80000000 as a marker.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "fs/framework/bitmap.h"

namespace resizer {

class CountMap {
 public:
  // `size` keys, all counters 0.
  void Init(uint64_t size);
  // Empties the map and releases its memory.
  void Clear();
  int32_t Get(uint64_t key) const;
  void Add(uint64_t key, int32_t delta);
  uint64_t Size() const { return bits_.Count(); }
  const Bitmap& NonZero() const { return bits_; }

 private:
  Bitmap bits_;
  std::unordered_map<uint64_t, int32_t> values_;
};

}  // namespace resizer
