// Registration of a processor whose cheap detection test is its type's
// signature (signatures.h): stores a creator of `Processor` and that probe
// at `kType` of the creator table.
#pragma once

#include <cstdint>

#include "fs/framework/creator_table.h"
#include "fs/framework/signatures.h"

namespace resizer {

template <typename Processor, int32_t kType>
void RegisterWithSignature() {
  SetCreator(
      kType, []() -> FSProcessor* { return new Processor(); },
      [](Common::ByteSpan window, int32_t sectorSize) {
        return TestSignature(kType, window, sectorSize) != SignatureVerdict::kAbsent;
      });
}

}  // namespace resizer
