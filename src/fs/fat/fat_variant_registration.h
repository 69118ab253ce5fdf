// The creator-table entry of a FAT variant: a creator of its class and the
// signature probe of its type code, which also lets through a boot sector
// that names the variant but whose geometry the probe turns away, so that
// the processor refuses it as damaged.
#pragma once

#include "fs/fat/fat_boot_marks.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/signatures.h"

namespace resizer {

template <class Processor, int32_t kType>
void RegisterFATVariant() {
  SetCreator(
      kType, []() -> FSProcessor* { return new Processor; },
      [](Common::ByteSpan window, int32_t sectorSize) {
        return TestSignature(kType, window, sectorSize) != SignatureVerdict::kAbsent ||
               BootSectorNamesFat(kType, window);
      });
}

}  // namespace resizer
