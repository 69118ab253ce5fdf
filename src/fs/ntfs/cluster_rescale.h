// What a resize into another cluster size revisits once the copy is done:
// the index blocks whose VCNs count in clusters, and the non-resident
// attribute lists whose entries name extents past VCN 0. The record pass of
// the plan notes the records; their sectors count towards the work.
#pragma once

#include <cstdint>
#include <set>

namespace resizer::ntfs {

struct ClusterRescale {
  uint32_t shrink = 1;              // source clusters / destination clusters
  uint32_t enlarge = 1;             // destination clusters / source clusters
  bool planning = false;            // the record pass of the plan notes what to revisit
  std::set<uint64_t> indexRecords;  // base records with an index root
  uint64_t indexSectors = 0;        // sectors of their index allocations
  std::set<uint64_t> listRecords;   // base records with a non-resident list
  uint64_t listSectors = 0;         // sectors of those lists to rewrite

  bool Changes() const { return shrink != 1 || enlarge != 1; }
  // A VCN of the source in destination clusters, rounded up.
  uint64_t Vcn(uint64_t vcn) const { return (vcn * shrink + enlarge - 1) / enlarge; }
};

// Rewrites (or, without `write`, only looks at) the first VCNs of the
// entries of an attribute list of `length` bytes: an extent's first VCN
// follows the cluster size. True when some entry starts past VCN 0;
// CorruptAttributeList for entries that do not fit the list.
bool RescaleListEntries(uint8_t* list, uint32_t length, const ClusterRescale& scale, bool write);

}  // namespace resizer::ntfs
