// Counting the cost of compressed units stored plain (see
// plain_units_estimate.h).
#include "fs/ntfs/plain_units_estimate.h"

#include <algorithm>

#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

void PlainUnitsEstimate::AddExtent(const NTFSProcessor& volume, const uint8_t* a) {
  if (!AttrNonResident(a) || (AttrFlags(a) & kAttrFlagCompressionMask) == 0) return;
  // Later extents may leave the unit empty (16 clusters); no copy takes a
  // unit past 2^7 clusters.
  const uint8_t exponent = AttrCompressionUnit(a);
  if (exponent > 7) return;
  const uint64_t unit = uint64_t{1} << (exponent != 0 ? exponent : 4);
  const uint64_t first = AttrFirstVcn(a);
  ShiftedClusterCount asStored, plain;
  uint64_t partStart = first, partLength = 0, partData = 0;
  const auto finishPart = [&] {
    // A unit whose first part lies in an earlier extent counts as stored
    // plain when this part is wholly sparse (see the header).
    const bool whole = (partData != 0 && partData != partLength) ||
                       (partData == 0 && partStart == first && first % unit != 0);
    for (const Range& r : data_) asStored.Add(r.vcn, r.length);
    if (whole) {
      plain.Add(partStart, partLength);
      unitClusters_ += unit;
    } else {
      for (const Range& r : data_) plain.Add(r.vcn, r.length);
    }
    data_.clear();
    partStart += partLength;
    partLength = partData = 0;
  };
  Runlist runs(volume, a);
  uint64_t vcn = first;
  int64_t lcn = 0, length = 0;
  while (runs.GetRun(&lcn, &length)) {
    uint64_t left = static_cast<uint64_t>(length);
    // VCNs stay below 2^63 on any volume the check accepted.
    if (left > (uint64_t{1} << 63) - vcn) break;
    while (left > 0) {
      // Whole units of a run, wholly sparse or wholly data, are stored as
      // they are: a long run is passed over at once.
      if (vcn % unit == 0 && left >= unit) {
        const uint64_t whole = left - left % unit;
        if (lcn != kSparseLcn) {
          asStored.Add(vcn, whole);
          plain.Add(vcn, whole);
        }
        vcn += whole;
        left -= whole;
        partStart = vcn;
        continue;
      }
      const uint64_t take = std::min(left, unit - vcn % unit);
      if (lcn != kSparseLcn) {
        data_.push_back({vcn, take});
        partData += take;
      }
      partLength += take;
      vcn += take;
      left -= take;
      if (vcn % unit == 0) finishPart();
    }
  }
  if (partLength != 0) finishPart();
  for (uint32_t i = 0; i < 8; ++i) extra_[i] += plain.Clusters(i) - asStored.Clusters(i);
}

}  // namespace resizer::ntfs
