// The marks by which a boot sector names itself a FAT volume of one width:
// the extended boot signature and the file-system type text that mkfs.fat
// and every other formatter write. A boot sector carrying them whose
// geometry is then refused is a damaged FAT volume, not some other data: its
// refusal ends detection rather than letting the volume be copied as raw
// sectors.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/partition_information.h"

namespace resizer {

// Whether the first sector `s` names FAT12/16 (`type` kFsFAT16) or FAT32
// (kFsFAT32). FAT12/16 keep the marks at 38 and 54, FAT32 at 66 and 82.
inline bool BootSectorNamesFat(int32_t type, Common::ByteSpan s) {
  if (s.size() < 512) return false;
  const auto marked = [&](size_t signature, size_t text, const char* const* names, int count) {
    if (s[signature] != 0x28 && s[signature] != 0x29) return false;
    for (int i = 0; i < count; ++i)
      if (std::memcmp(&s[text], names[i], 8) == 0) return true;
    return false;
  };
  static const char* const kFat16Names[] = {"FAT12   ", "FAT16   ", "FAT     "};
  static const char* const kFat32Names[] = {"FAT32   "};
  if (type == kFsFAT16) return marked(38, 54, kFat16Names, 3);
  if (type == kFsFAT32) return marked(66, 82, kFat32Names, 1);
  return false;
}

}  // namespace resizer
