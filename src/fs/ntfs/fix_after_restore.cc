// The repair of a volume written back from a backup: the boot sector's
// geometry and size for its new place, and the dirty flag on request.
#include "common/byte_order.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

void NTFSProcessor::FixAfterRestore(TargetParameters* target) {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  RawBuffer sector;
  sector.Allocate(ss, ss);
  Read(0, 1, sector.Data());
  uint8_t* b = sector.Data();
  TakeMftPosition(b);
  // Everything the repair reads before its first write: a volume it cannot
  // read is left as it was.
  if (fileFilterSet_ || target->markDirty) MinimalReadControlStructures();
  Common::StoreLe64(b + kBootTotalSectors, blockCount * sectorsPerBlock);
  if (!target->keepBootGeometry) {
    Common::StoreLe32(b + kBootSectorsPerTrack, GetDiskGeometry());
    Common::StoreLe32(b + kBootHiddenSectors,
                      static_cast<uint32_t>(start - target->hiddenSectorsBase));
  }
  Write(0, 1, b);
  Write(backupBootInMiddle_ ? blockCount / 2 * sectorsPerBlock : size - 1, 1, b);
  if (fileFilterSet_) DeleteExcludedFiles();
  if (target->markDirty) MarkVolumeDirty();
}

}  // namespace resizer
