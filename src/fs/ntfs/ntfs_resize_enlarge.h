// What a resize into clusters W times larger keeps between planning and
// writing: the source block table with its compressed-size records, the
// placement of its data clusters around the metadata window (some held in
// place when the destination overlaps the source), and the
// records whose index blocks and attribute lists must be rewritten once
// they are copied.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "fs/ntfs/enlarge_placement.h"
#include "fs/ntfs/enlarge_source_fill.h"

namespace resizer::ntfs {

struct EnlargeState {
  uint32_t ratio = 1;
  bool planning = false;  // the record pass of the plan notes what to revisit
  EnlargeSource source;
  std::unique_ptr<EnlargePlacement> placement;
  uint64_t slack = 0;               // clusters the guarded copy reads ahead
  uint64_t zeroSlots = 0;           // parts of held clusters zeroed after the copy
  std::set<uint64_t> indexRecords;  // base records with an index root
  uint64_t indexSectors = 0;        // sectors of their index allocations
  std::set<uint64_t> listRecords;   // base records with a non-resident list
  uint64_t listSectors = 0;         // sectors of those lists to rewrite
};

}  // namespace resizer::ntfs
