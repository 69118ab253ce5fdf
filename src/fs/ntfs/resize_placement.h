// Where a resize puts every used cluster of the source when the cluster
// size stays or shrinks. Placement counts in destination clusters (units):
// with clusters `shrink` times smaller each source cluster is `shrink`
// units, placed one by one (scaled_used_map.h). Used units inside the zone
// keep their disk position; every other used unit gets a compact index
// (its rank among the used units outside the zone, in ascending order),
// and compact indexes are laid into the destination below the zone, then
// into the zone's gaps as far as the space after the zone does not
// suffice, then after the zone. The new metadata (MFT bitmap, log file,
// cluster bitmap) takes the compact indexes after the data. Without a zone
// every used unit is packed from cluster 0 upward in source order. Nothing
// is stored per unit: the answers come from a rank index over the source's
// used-cluster bitmap.
#pragma once

#include <cstdint>
#include <functional>

#include "fs/framework/bitmap.h"
#include "fs/ntfs/scaled_used_map.h"

namespace resizer::ntfs {

// The in-place zone, in units; all zero when there is none.
struct ResizeZone {
  uint64_t sourceBase = 0, sourceEnd = 0;  // source units that keep their place
  uint64_t destinationBase = 0, destinationEnd = 0;
  uint64_t usedBefore = 0;  // used source units below sourceBase
  uint64_t fill = 0;        // gaps of the zone that take moved units
};

class ResizePlacement {
 public:
  // Receives destination runs (first cluster, count).
  using Emit = std::function<void(uint64_t destination, uint64_t count)>;

  // `used`: the source clusters to carry; it must outlive the placement.
  ResizePlacement(const Bitmap& used, uint64_t destinationClusters, uint32_t shrink = 1);

  void SetZone(const ResizeZone& zone) { zone_ = zone; }
  const ResizeZone& Zone() const { return zone_; }
  uint64_t DestinationClusters() const { return destinationClusters_; }
  void SetDestinationClusters(uint64_t n) { destinationClusters_ = n; }

  const ScaledUsedMap& Units() const { return map_; }
  // Used source units in [from, to).
  uint64_t CountUsed(uint64_t from, uint64_t to) const { return map_.Rank(from, to); }
  // The used unit with n used units before it in [start, end); all
  // ones when there is none.
  uint64_t SelectUsed(uint64_t start, uint64_t n, uint64_t end = ~uint64_t{0}) const {
    return map_.SelectUsed(start, n, end);
  }
  // The unused unit with n unused ones before it at or after start; units
  // past the bitmap count as unused.
  uint64_t SelectFree(uint64_t start, uint64_t n) const { return map_.SelectFree(start, n); }

  // The destination cluster of compact index a.
  uint64_t BlockPlacement(uint64_t a) const;
  // The destination runs of compact indexes [a, a + n).
  void PlaceRange(uint64_t a, uint64_t n, const Emit& emit) const;
  // The destination cluster of used source unit u.
  uint64_t RemapBlock(uint64_t u) const;
  // The destination runs of source units [u, u + n), all used.
  void RemapRun(uint64_t u, uint64_t n, const Emit& emit) const;

 private:
  ScaledUsedMap map_;
  uint64_t destinationClusters_;
  ResizeZone zone_;
};

}  // namespace resizer::ntfs
