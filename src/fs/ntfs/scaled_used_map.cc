// Used units of a resize into smaller clusters (see scaled_used_map.h).
#include "fs/ntfs/scaled_used_map.h"

#include <algorithm>

namespace resizer::ntfs {

ScaledUsedMap::ScaledUsedMap(const Bitmap& used, uint32_t shrink)
    : used_(used), rank_(used), shrink_(std::max<uint32_t>(shrink, 1)) {}

uint64_t ScaledUsedMap::Below(uint64_t x) const {
  x = std::min(x, Count());
  const uint64_t c = x / shrink_, part = x % shrink_;
  return rank_.Rank(0, c) * shrink_ + (part != 0 && used_.Get(c) ? part : 0);
}

uint64_t ScaledUsedMap::Rank(uint64_t from, uint64_t to) const {
  return to <= from ? 0 : Below(to) - Below(from);
}

uint64_t ScaledUsedMap::SelectUsed(uint64_t start, uint64_t n, uint64_t end) const {
  const uint64_t none = ~uint64_t{0};
  end = std::min(end, Count());
  if (start >= end) return none;
  uint64_t c = start / shrink_;
  if (used_.Get(c)) {
    // The rest of the used cluster that holds start.
    const uint64_t left = (c + 1) * shrink_ - start;
    if (n < left) return start + n < end ? start + n : none;
    n -= left;
  }
  ++c;
  const uint64_t cluster = rank_.Select(c, n / shrink_, (end + shrink_ - 1) / shrink_);
  if (cluster == none) return none;
  const uint64_t u = cluster * shrink_ + n % shrink_;
  return u < end ? u : none;
}

uint64_t ScaledUsedMap::SelectFree(uint64_t start, uint64_t n) const {
  const uint64_t none = ~uint64_t{0};
  // The answer q - 1 for the smallest q with n + 1 unused units in
  // [start, q); unused counts only grow with q.
  const auto freeIn = [&](uint64_t q) { return (q - start) - Rank(start, q); };
  if (n > none - start - 1) return none;
  uint64_t lo = start + n + 1;
  const uint64_t usedAfter = Rank(start, Count());
  if (usedAfter > none - lo) return none;
  uint64_t hi = lo + usedAfter;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (freeIn(mid) >= n + 1)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo - 1;
}

}  // namespace resizer::ntfs
