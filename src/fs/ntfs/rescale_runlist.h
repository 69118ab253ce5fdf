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

// Adds the destination runs of the extent [lowestVcn, highestVcn] with
// `runs` to `builder`; false (nothing added) when the whole extent falls
// into the destination cluster the previous extent already holds.
// `highestVcn` all ones means an open end.
bool RescaleRuns(std::span<const EnlargeSourceTable::Run> runs, uint64_t lowestVcn,
                 uint64_t highestVcn, uint32_t ratio,
                 const std::function<uint64_t(uint64_t sourceCluster)>& remap,
                 PackedRunlist& builder, RescaledExtent* out);

// Rewrites the header of a non-resident attribute extent for the larger
// clusters: its VCN range from `extent`, the allocated size rounded up to
// whole destination clusters, the compression-unit exponent lowered by
// log2 W (an attribute whose units fit one destination cluster is no
// longer compressed), and for the first extent of a compressed or sparse
// attribute the compressed size: from `sizes` under (record, the
// attribute's instance) when listed there, else from the extent's own
// count. The runlist itself is the caller's.
void RescaleAttributeHeader(uint8_t* attribute, const RescaledExtent& extent, uint32_t ratio,
                            uint64_t destinationClusterBytes,
                            const std::vector<CompressedSizeRecord>& sizes, uint64_t record);

}  // namespace resizer::ntfs
