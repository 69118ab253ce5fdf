// The ext3 processor: ext2's with the journal and recovery features. It
// takes only the volumes that ext2 cannot take.
#pragma once

#include "fs/ext/ext2fs_processor.h"

namespace resizer {

class Ext3fsProcessor : public Ext2fsProcessor {
 public:
  int32_t GetType() override { return 5; }
  uint32_t GetDefaultFeatures() override { return 0x56; }
  bool HasUnsupportedFeatures() override;
  void CheckFileSystemFeatures() override;
};

void RegisterExt3fsProcessor();

}  // namespace resizer
