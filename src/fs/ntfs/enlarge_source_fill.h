// Fills the source block table of a change to larger clusters from the
// source volume's MFT: every non-resident attribute of every record the
// resize revisits (and that the file filter keeps), reached through its
// first extent, except the streams the resize rebuilds itself ($MFT's
// bitmap, the data of $LogFile and $Bitmap, $BadClus:$Bad). A non-resident
// attribute list goes first, then its file's attributes in list order.
//
// A compressed or sparse attribute whose extents lie in several records
// gets a compressed-size record when its destination cluster count differs
// from what the runlist rescaling can tell from its first extent alone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fs/ntfs/enlarge_source_table.h"

namespace resizer {
class NTFSProcessor;
}

namespace resizer::ntfs {

// The destination cluster count of one attribute, named by the record that
// holds its first extent and the attribute's instance.
struct CompressedSizeRecord {
  uint64_t record;
  uint16_t instance;
  uint64_t clusters;
};

// An extent that begins inside a compression unit spanning several
// destination clusters, whose earlier part lies in the previous extent:
// named by the record holding the extent and its instance, with the source
// cluster where the unit begins. The unit's tail in this extent takes the
// destination clusters that follow that cluster's in table order.
struct CutUnitRecord {
  uint64_t record;
  uint16_t instance;
  uint64_t unitSource;
};

struct EnlargeSource {
  std::unique_ptr<EnlargeSourceTable> table;
  // Both sorted by record, then instance.
  std::vector<CompressedSizeRecord> compressedSizes;
  std::vector<CutUnitRecord> cutUnits;
};

// `source` has read its control structures; `ratio` is the enlarge ratio,
// `capacity` the destination's estimate of its data clusters.
EnlargeSource FillSrcBlockTable(NTFSProcessor& source, uint32_t ratio,
                                uint64_t destinationClusterBytes, uint64_t capacity);

// The compressed-size record of (record, instance); null when there is none.
const CompressedSizeRecord* FindCompressedSize(const std::vector<CompressedSizeRecord>& sizes,
                                               uint64_t record, uint16_t instance);

// The source cluster where the unit cut by the start of the extent
// (record, instance) begins; all ones when that extent starts no such unit.
uint64_t FindCutUnit(const std::vector<CutUnitRecord>& cuts, uint64_t record, uint16_t instance);

}  // namespace resizer::ntfs
