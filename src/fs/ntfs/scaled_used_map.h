// The used-cluster bitmap of a resize seen in destination clusters (units)
// when the destination's clusters are `shrink` times smaller: unit u is used
// when source cluster u / shrink is. Nothing is stored per unit; counts and
// selections scale the rank index over the source's bitmap.
#pragma once

#include <cstdint>

#include "fs/framework/bitmap.h"

namespace resizer::ntfs {

class ScaledUsedMap {
 public:
  // `used` must outlive the map; `shrink` is at least 1.
  ScaledUsedMap(const Bitmap& used, uint32_t shrink);

  uint32_t Shrink() const { return shrink_; }
  uint64_t Count() const { return used_.Count() * shrink_; }
  // Unit u below Count().
  bool Get(uint64_t u) const { return used_.Get(u / shrink_); }
  // Used units in [from, to).
  uint64_t Rank(uint64_t from, uint64_t to) const;
  // The used unit with n used units before it in [start, end); all ones
  // when there is none.
  uint64_t SelectUsed(uint64_t start, uint64_t n, uint64_t end = ~uint64_t{0}) const;
  // The unused unit with n unused ones before it at or after start; units
  // past the map count as unused; all ones when the answer would overflow.
  uint64_t SelectFree(uint64_t start, uint64_t n) const;

 private:
  // Used units in [0, x).
  uint64_t Below(uint64_t x) const;

  const Bitmap& used_;
  RankedBitmap rank_;
  uint32_t shrink_;
};

}  // namespace resizer::ntfs
