// What a resize into clusters W times larger keeps between planning and
// writing: the source block table with its compressed-size records and the
// placement of its data clusters around the metadata window (some held in
// place when the destination overlaps the source).
#pragma once

#include <cstdint>
#include <memory>

#include "fs/ntfs/enlarge_placement.h"
#include "fs/ntfs/enlarge_source_fill.h"

namespace resizer::ntfs {

struct EnlargeState {
  uint32_t ratio = 1;
  EnlargeSource source;
  std::unique_ptr<EnlargePlacement> placement;
  uint64_t slack = 0;      // clusters the guarded copy reads ahead
  uint64_t zeroSlots = 0;  // parts of held clusters zeroed after the copy
};

}  // namespace resizer::ntfs
