// Rewriting one attribute extent for clusters W times larger.
//
// W consecutive VCNs of the source share one destination cluster. An extent
// that does not start on a W boundary gives its first clusters to the
// destination cluster the previous extent ended with; a run that ends inside
// a group leaves a carry of clusters that belong to the cluster last begun.
// A destination cluster begun by a sparse part becomes data when data
// follows inside it, else stays sparse. Each destination data cluster is
// placed through `remap`, which is asked only for the source cluster of the
// first data slot of a destination cluster.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fs/ntfs/enlarge_source_fill.h"
#include "fs/ntfs/enlarge_source_table.h"

namespace resizer::ntfs {

class PackedRunlist;

struct RescaledExtent {
  uint64_t lowestVcn = 0;
  uint64_t highestVcn = 0;
  uint64_t dataClusters = 0;     // destination data clusters emitted
  uint64_t oldDataClusters = 0;  // source clusters of the data runs
};

// Where destination data clusters go: the data cluster (in table order)
// whose first data slot is a source cluster, and the destination cluster of
// a data cluster.
class EnlargeClusterMap {
 public:
  virtual ~EnlargeClusterMap() = default;
  virtual uint64_t DataClusterOf(uint64_t sourceCluster) const = 0;
  virtual uint64_t BlockPlacement(uint64_t dataCluster) const = 0;
};

// Adds the destination runs of the extent [lowestVcn, highestVcn] with
// `runs` to `builder`; false (nothing added) when the whole extent falls
// into the destination cluster the previous extent already holds.
// `highestVcn` all ones means an open end. With `unitFill` (the compression
// unit of a compressed attribute whose units span several destination
// clusters), the sparse tail of each unit becomes data: the clusters that
// follow the unit's last data cluster in table order, which the copy fills
// with the decompressed unit. An extent that begins inside such a unit
// whose start lies in the previous extent names, in `cutUnitSource`, the
// source cluster where the unit begins (EnlargeSourceTable::kHoleUnit when
// it begins with a hole, all ones when it is not known): its tail there
// takes the unit's own destination clusters, counted from that cluster's,
// whatever order the extents are rewritten in.
bool RescaleRuns(std::span<const EnlargeSourceTable::Run> runs, uint64_t lowestVcn,
                 uint64_t highestVcn, uint32_t ratio, uint32_t unitFill, uint64_t cutUnitSource,
                 const EnlargeClusterMap& map, PackedRunlist& builder, RescaledExtent* out);

// Rewrites the header of a non-resident attribute extent for the larger
// clusters: its VCN range from `extent`, the allocated size rounded up to
// whole destination clusters, and for the first extent of a compressed or
// sparse attribute the compressed size: from `sizes` under (record, the
// attribute's instance) when listed there, else from the extent's own
// count. A compressed attribute is stored plain (NTFS compresses only in
// units of 16 clusters): its compression-unit exponent and method go, and
// it is marked sparse instead, since units that were wholly sparse stay
// holes. The runlist itself is the caller's.
void RescaleAttributeHeader(uint8_t* attribute, const RescaledExtent& extent, uint32_t ratio,
                            uint64_t destinationClusterBytes,
                            const std::vector<CompressedSizeRecord>& sizes, uint64_t record);

}  // namespace resizer::ntfs
