// The Linux swap processor (type 16): recognises swap areas with 4096-byte
// pages (old and version-1 headers), reports their geometry, UUID, label and
// bad pages, and writes new version-1 headers for a format, a copy (nothing
// of a swap area's contents is worth copying) or a new label.
#pragma once

#include "fs/framework/fs_processor.h"
#include "fs/framework/partition_information.h"

namespace resizer {

class LinuxSwapProcessor : public FSProcessor {
 public:
  LinuxSwapProcessor() { directoryCount = 0; }
  int32_t GetType() override { return kFsLinuxSwap; }
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t, const PartitionInformation*) override {}
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Format() override;
  void Resize(FSProcessor*) override { Format(); }
  void SetVolumeLabel(TargetParameters* target) override;
  // Only the header page is in use.
  void GetBitmap(Bitmap* used) override;
};

// Stores the swap processor's creator at type 16 of the creator table.
void RegisterLinuxSwapProcessor();

}  // namespace resizer
