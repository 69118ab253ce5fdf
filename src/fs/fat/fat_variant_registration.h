// The creator-table entry of a FAT variant: a creator of its class and the
// signature probe of its type code.
#pragma once

#include "fs/framework/creator_table.h"
#include "fs/framework/signatures.h"

namespace resizer {

template <class Processor, int32_t kType>
void RegisterFATVariant() {
  SetCreator(
      kType, []() -> FSProcessor* { return new Processor; },
      [](Common::ByteSpan window, int32_t sectorSize) {
        return TestSignature(kType, window, sectorSize) != SignatureVerdict::kAbsent;
      });
}

}  // namespace resizer
