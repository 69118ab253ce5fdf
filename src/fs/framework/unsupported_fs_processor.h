// The base of processors that only recognise their volume: every operation
// beyond detection is refused.
#pragma once

#include "fs/framework/fs_processor.h"

namespace resizer {

class UnsupportedFSProcessor : public FSProcessor {
 public:
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void GetBitmap(Bitmap* used) override;
};

}  // namespace resizer
