// The boot sector of the small FAT12 volumes the FAT harnesses build around
// their input: 512-byte sectors, 1 reserved sector, 2 FATs and a root area
// of 16 entries; the cluster and FAT sizes vary by harness.
#pragma once

#include <cstdint>

#include "common/byte_order.h"
#include "fs/fat/fat_entry.h"

namespace fuzzing {

inline void FatBootSector(uint8_t* s, uint8_t clusterSectors, uint16_t fatSectors,
                          uint16_t sectors) {
  resizer::CopyGenericBootTemplate(s);
  Common::StoreLe16(s + 11, 512);
  s[13] = clusterSectors;
  Common::StoreLe16(s + 14, 1);
  s[16] = 2;
  Common::StoreLe16(s + 17, 16);
  Common::StoreLe16(s + 19, sectors);
  Common::StoreLe16(s + 22, fatSectors);
}

}  // namespace fuzzing
