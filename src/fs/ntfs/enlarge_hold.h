// Data clusters of a change to larger clusters that can stay where they
// are, when the destination overlaps the source on one disk.
//
// A data cluster stays in place when its W source clusters are b, b + 1,
// ..., b + W - 1 (gaps allowed, nothing compressed) and b's disk sector is
// the first sector of a destination cluster: that cluster already holds the
// data, so nothing is copied; only its slots without data are zeroed after
// the copy. Whether b lies on the destination's grid depends on b modulo W
// and on where the destination starts. When its start may move, the
// destination moves forward by the few sectors that put its cluster
// boundaries on source cluster boundaries, and by up to W - 1 source
// clusters more, choosing the grid on which the most data slots stay.
//
// The metadata window (the new MFT bitmap, log file and cluster bitmap)
// then goes right after the held stretch when it fits there; otherwise it
// takes the place after $Boot that covers the fewest held clusters, and
// those are copied after all.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/framework/bitmap.h"

namespace resizer::ntfs {

class EnlargeSourceTable;

struct HoldGeometry {
  uint64_t sourceStart = 0;  // sectors on the disk
  uint64_t sourceClusterSectors = 1;
  uint64_t destinationStart = 0;    // sectors on the disk
  uint64_t destinationSectors = 0;  // file-system size
  uint64_t bootPositions = 0;       // destination clusters of $Boot
  uint64_t sourceBootClusters = 0;  // source clusters of $Boot, which never stay
  // How many sectors the destination's start may move forward; 0 when it
  // is fixed.
  uint64_t startSlack = 0;
};

struct HoldPlan {
  uint64_t shift = 0;                // sectors the destination's start moves forward
  uint64_t destinationClusters = 0;  // after the move
  Bitmap held;                       // one bit per data cluster of the table
  std::vector<uint64_t> positions;   // of the held clusters, in table order
};

// The source cluster a data cluster would have at slot 0 if it stayed in
// place; all ones when it cannot stay (compressed, not consecutive).
uint64_t InPlaceBase(EnlargeSourceTable& table, uint64_t dataCluster);

// Chooses the start move and the held clusters into `plan` (empty).
void FindHeldClusters(EnlargeSourceTable& table, const HoldGeometry& geometry, HoldPlan& plan);

// Places a metadata window of `length` positions from `bootPositions` on;
// held clusters it covers are released. The window's first position.
uint64_t PlaceMetadataWindow(HoldPlan& plan, uint64_t length, uint64_t bootPositions);

}  // namespace resizer::ntfs
