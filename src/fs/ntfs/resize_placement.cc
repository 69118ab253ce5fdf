// Placement of used clusters and compact indexes in the destination.
#include "fs/ntfs/resize_placement.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer::ntfs {

ResizePlacement::ResizePlacement(const Bitmap& used, uint64_t destinationClusters)
    : used_(used), rank_(used), destinationClusters_(destinationClusters) {}

uint64_t ResizePlacement::SelectUsed(uint64_t start, uint64_t n, uint64_t end) const {
  return rank_.Select(start, n, end);
}

uint64_t ResizePlacement::SelectFree(uint64_t start, uint64_t n) const {
  const uint64_t none = ~uint64_t{0};
  // The answer q - 1 for the smallest q with n + 1 unused clusters in
  // [start, q); unused counts only grow with q.
  const auto freeIn = [&](uint64_t q) { return (q - start) - rank_.Rank(start, q); };
  if (n > none - start - 1) return none;
  uint64_t lo = start + n + 1;
  const uint64_t usedAfter = rank_.Rank(start, used_.Count());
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

void ResizePlacement::PlaceRange(uint64_t a, uint64_t n, const Emit& emit) const {
  const ResizeZone& z = zone_;
  const auto check = [&](uint64_t first, uint64_t count) {
    if (first >= destinationClusters_ || count > destinationClusters_ - first)
      ThrowInternal("Internal error: invalid block after remap #1", OV_PLACE("BlockPlacement"));
    emit(first, count);
  };
  while (n > 0) {
    if (a < z.destinationBase) {
      const uint64_t m = std::min(n, z.destinationBase - a);
      check(a, m);
      a += m, n -= m;
      continue;
    }
    const uint64_t k = a - z.destinationBase;
    if (k < z.fill) {
      // One gap after another: consecutive unused clusters stay together.
      const uint64_t p = SelectFree(z.sourceBase, k);
      if (p == ~uint64_t{0})
        ThrowInternal("Internal error: invalid block after remap #1", OV_PLACE("BlockPlacement"));
      uint64_t m = 1;
      while (m < n && k + m < z.fill && (p + m >= used_.Count() || !used_.Get(p + m))) ++m;
      check(p + z.destinationBase - z.sourceBase, m);
      a += m, n -= m;
      continue;
    }
    check(z.destinationEnd + k - z.fill, n);
    return;
  }
}

uint64_t ResizePlacement::BlockPlacement(uint64_t a) const {
  uint64_t out = 0;
  PlaceRange(a, 1, [&](uint64_t d, uint64_t) { out = d; });
  return out;
}

void ResizePlacement::RemapRun(uint64_t u, uint64_t n, const Emit& emit) const {
  const ResizeZone& z = zone_;
  while (n > 0) {
    if (u < z.sourceBase) {
      const uint64_t m = std::min(n, z.sourceBase - u);
      PlaceRange(rank_.Rank(0, u), m, emit);
      u += m, n -= m;
    } else if (u < z.sourceEnd) {
      const uint64_t m = std::min(n, z.sourceEnd - u);
      const uint64_t d = u + z.destinationBase - z.sourceBase;
      if (d >= destinationClusters_ || m > destinationClusters_ - d)
        ThrowInternal("Internal error: invalid block after remap #2", OV_PLACE("RemapBlock"));
      emit(d, m);
      u += m, n -= m;
    } else {
      PlaceRange(z.usedBefore + rank_.Rank(z.sourceEnd, u), n, emit);
      return;
    }
  }
}

uint64_t ResizePlacement::RemapBlock(uint64_t u) const {
  if (u >= used_.Count())
    ThrowInternal("Internal error: invalid block in NTFSProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  if (!used_.Get(u))
    ThrowInternal("Internal error: free block in NTFSProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  uint64_t out = 0;
  RemapRun(u, 1, [&](uint64_t d, uint64_t) { out = d; });
  return out;
}

}  // namespace resizer::ntfs
