// Cutting an extent's runs into compression units (see compression_units.h).
#include "fs/ntfs/compression_units.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

std::vector<EnlargeSourceTable::Run> ExtentRuns(NTFSProcessor& source, const uint8_t* a) {
  std::vector<EnlargeSourceTable::Run> runs;
  Runlist decoder(source, a);
  int64_t lcn, length;
  while (decoder.GetRun(&lcn, &length))
    runs.push_back({lcn < 0 ? -1 : lcn, static_cast<uint64_t>(length)});
  return runs;
}

// The stored field is a power of two, so an exponent of 3 gives 8 clusters, while 0 and 4 both
// give 16.
uint32_t CompressionUnitClusters(const uint8_t* a) {
  const uint8_t exponent = AttrCompressionUnit(a);
  if (exponent > 7) throw ResizeImpossible(OV_PLACE("ResizeBody"));
  return 1u << (exponent != 0 ? exponent : 4);
}

// Runs and units need not line up: a run is cut at each unit border, and several runs may fill one
// unit. With a unit of 16, a data run of 20 and a sparse run of 12 give one unit of 16 data
// clusters, then one of 4 data clusters with a hole of 12.
void ForEachCompressionUnit(std::span<const EnlargeSourceTable::Run> runs, uint64_t firstVcn,
                            uint32_t unit,
                            const std::function<void(const CompressionUnitRuns&)>& visit) {
  if (unit == 0 || firstVcn % unit != 0) throw ResizeImpossible(OV_PLACE("CompressionUnits"));
  CompressionUnitRuns cu;
  cu.firstVcn = firstVcn;
  bool sparse = false;
  for (const EnlargeSourceTable::Run& run : runs) {
    int64_t lcn = run.lcn;
    for (uint64_t left = run.length; left > 0;) {
      const uint64_t take = std::min<uint64_t>(left, unit - cu.clusters);
      if (lcn >= 0) {
        if (sparse) throw ResizeImpossible(OV_PLACE("CompressionUnits"));
        cu.data.push_back({lcn, take});
        cu.dataClusters += take;
        lcn += static_cast<int64_t>(take);
      } else {
        sparse = true;
      }
      cu.clusters += take;
      left -= take;
      if (cu.clusters == unit) {
        // The visitor sees a buffer that is cleared right after the call, so it must copy whatever
        // it keeps.
        visit(cu);
        cu.firstVcn += unit;
        cu.clusters = cu.dataClusters = 0;
        cu.data.clear();
        sparse = false;
      }
    }
  }
  // The extent may end inside a unit; that shorter rest is still handed over.
  if (cu.clusters > 0) visit(cu);
}

}  // namespace resizer::ntfs
