// Name comparison of attribute and system-file names.
#include "fs/ntfs/ntfs_layout.h"

namespace resizer::ntfs {

bool NamesEqual(const char16_t* a, uint32_t lengthA, const char16_t* b, uint32_t lengthB) {
  if (lengthA != lengthB) return false;
  for (uint32_t i = 0; i < lengthA; ++i) {
    if (a[i] == b[i]) continue;
    // Only ASCII letters compare without case.
    if ((a[i] ^ b[i]) != 0x20) return false;
    const char16_t upper = static_cast<char16_t>(a[i] & ~0x20);
    if (upper < u'A' || upper > u'Z') return false;
  }
  return true;
}

}  // namespace resizer::ntfs
