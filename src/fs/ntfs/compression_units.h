// The compression units of one extent of a compressed attribute. A unit of
// `unit` clusters is stored plain when all its clusters hold data, is a
// hole when none does, and is compressed when its data clusters are
// followed by a sparse tail. Data after a sparse part inside one unit, or an
// extent that does not begin at a unit boundary, cannot be told apart
// from a unit cut between extents and is refused (ResizeImpossible).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fs/ntfs/enlarge_source_table.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer::ntfs {

struct CompressionUnitRuns {
  uint64_t firstVcn = 0;
  uint64_t clusters = 0;      // the unit's length (shorter only at the extent's end)
  uint64_t dataClusters = 0;  // clusters of `data`, all at the unit's start
  std::vector<EnlargeSourceTable::Run> data;
};

// A compressed unit that a copy into smaller clusters stores plain: its
// index in the attribute, its data runs (source clusters) and where its
// tail of destination clusters begins in the pool that follows the data.
struct PlainUnit {
  uint64_t index = 0;
  uint64_t pool = 0;
  uint64_t clusters = 0;
  uint64_t dataClusters = 0;
  std::vector<EnlargeSourceTable::Run> data;
};

// The runs of one extent of a non-resident attribute, sparse ones with a
// negative LCN.
std::vector<EnlargeSourceTable::Run> ExtentRuns(NTFSProcessor& source, const uint8_t* a);

// The unit of a compressed extent in clusters; later extents may leave the
// field empty (16). The field is a byte of the record: past 2^7 clusters no
// unit decompresses (NTFSProcessor::GetCompressionUnit), and the shift must
// stay in range, so a larger one is ResizeImpossible.
uint32_t CompressionUnitClusters(const uint8_t* a);

void ForEachCompressionUnit(std::span<const EnlargeSourceTable::Run> runs, uint64_t firstVcn,
                            uint32_t unit,
                            const std::function<void(const CompressionUnitRuns&)>& visit);

}  // namespace resizer::ntfs
