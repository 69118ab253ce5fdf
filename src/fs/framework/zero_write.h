// Writing zeros over a range of a processor's partition without a buffer of
// zeros: new inode tables and journals are cleared this way, as fast as the
// disk can clear a range.
#pragma once

#include <cstdint>

#include "fs/framework/fs_processor.h"

namespace resizer {

// Zeros `count` sectors from `firstSector` of the partition, with the
// bounds check, written-sector count, progress and cancel check of
// FSProcessor::Write; a disk failure throws WriteError.
void WriteZeroSectors(FSProcessor& processor, uint64_t firstSector, uint64_t count);

}  // namespace resizer
