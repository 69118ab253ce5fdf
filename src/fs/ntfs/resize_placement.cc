// Placement of used clusters and compact indexes in the destination.
#include "fs/ntfs/resize_placement.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer::ntfs {

// Moves used clusters in two steps. RemapRun turns used source units into compact indexes, or
// shifts them along with the zone, and PlaceRange turns compact indexes into destination clusters.
// Both cut their input wherever the rule changes, pass each piece to the emit callback and refuse
// a piece that reaches past destinationClusters_.
ResizePlacement::ResizePlacement(const Bitmap& used, uint64_t destinationClusters, uint32_t shrink)
    : map_(used, shrink), destinationClusters_(destinationClusters) {}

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
    // With a zone at destination clusters 10 to 19 and fill 3, index 9 stays at 9, indexes 10 to
    // 12 (k 0 to 2) take the first three gaps, and index 13 (k 3) lands at 20 + 3 - 3 = 20.
    const uint64_t k = a - z.destinationBase;
    if (k < z.fill) {
      // One gap after another: consecutive unused clusters stay together.
      const uint64_t p = SelectFree(z.sourceBase, k);
      if (p == ~uint64_t{0})
        ThrowInternal("Internal error: invalid block after remap #1", OV_PLACE("BlockPlacement"));
      uint64_t m = 1;
      while (m < n && k + m < z.fill && (p + m >= map_.Count() || !map_.Get(p + m))) ++m;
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
      // The units are all used, so their ranks are consecutive and one Rank call serves the whole
      // piece.
      PlaceRange(map_.Rank(0, u), m, emit);
      u += m, n -= m;
    } else if (u < z.sourceEnd) {
      const uint64_t m = std::min(n, z.sourceEnd - u);
      const uint64_t d = u + z.destinationBase - z.sourceBase;
      if (d >= destinationClusters_ || m > destinationClusters_ - d)
        ThrowInternal("Internal error: invalid block after remap #2", OV_PLACE("RemapBlock"));
      emit(d, m);
      u += m, n -= m;
    } else {
      PlaceRange(z.usedBefore + map_.Rank(z.sourceEnd, u), n, emit);
      return;
    }
  }
}

uint64_t ResizePlacement::RemapBlock(uint64_t u) const {
  if (u >= map_.Count())
    ThrowInternal("Internal error: invalid block in NTFSProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  // Outside the zone, Rank would give a free unit the same index as the next used one.
  if (!map_.Get(u))
    ThrowInternal("Internal error: free block in NTFSProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  uint64_t out = 0;
  RemapRun(u, 1, [&](uint64_t d, uint64_t) { out = d; });
  return out;
}

}  // namespace resizer::ntfs
