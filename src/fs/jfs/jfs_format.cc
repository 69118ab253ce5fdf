// JFS formatting and the volume label.
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

void JFSProcessor::Format() {
  throw FormatImpossible(OV_PLACE("Format"));
}

void JFSProcessor::SetVolumeLabel(TargetParameters* target) {
  if (target == nullptr || target->labelGiven == 0) return;
  ResetCancelFlag();
  std::memcpy(label, target->label, sizeof label);
  RawBuffer buffer;
  buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* page = buffer.Data();
  for (uint64_t at : {kSuperblockPos, kSecondarySuperblockPos}) {
    ReadPageAt(at, page);
    LabelToUTF8(reinterpret_cast<char*>(page + kSbVolumeName), label, kSbVolumeNameBytes);
    LabelToUTF8(reinterpret_cast<char*>(page + kSbLabel), label, kSbLabelBytes);
    WritePageAt(at, page, kPageSize);
  }
}

}  // namespace resizer
