// Where the copied data clusters of a change to larger clusters go when the
// destination overlaps the source on one disk.
//
// The copy reads the clusters to copy in table order and writes each one a
// fixed number of clusters (the slack) after it has read them, so writing
// cluster k may overwrite only source data of clusters up to k + slack.
// Every free destination position (not held, not in the metadata window)
// knows the last cluster to copy whose source data lies in it; cluster k
// takes a free position whose data is read by then: the one after the
// position last taken when it is, else the next stretch of such positions
// long enough for the runs that must stay whole (the first MFT records). $Boot's
// clusters take the volume's first positions whatever lies there. When no
// position is ready for a cluster the slack grows, so the copy reads
// further ahead; a slack too large for memory refuses the resize.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/framework/bitmap.h"

namespace resizer::ntfs {

class EnlargeSourceTable;

struct OverlapGeometry {
  uint64_t sourceStart = 0;  // sectors on the disk
  uint64_t sourceClusterSectors = 1;
  uint64_t destinationStart = 0;  // sectors on the disk, after any move
  uint64_t destinationClusters = 0;
  uint64_t bootPositions = 0;
  uint64_t windowStart = 0, windowLength = 0;
  // Clusters of the longest run that must land on consecutive positions
  // (the first MFT records).
  uint64_t keepTogether = 1;
};

struct OverlapPlan {
  std::vector<uint64_t> positions;  // compact, in copy order
  uint64_t slack = 0;
};

// `held` (one bit per data cluster, or empty) and `heldPositions` from
// enlarge_hold.h.
OverlapPlan PlaceOverlapping(EnlargeSourceTable& table, const OverlapGeometry& geometry,
                             const Bitmap& held, const std::vector<uint64_t>& heldPositions);

}  // namespace resizer::ntfs
