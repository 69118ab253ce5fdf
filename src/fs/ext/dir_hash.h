// The hash of a file name that places its entry in a hashed directory
// index: the legacy hash, half MD4 and TEA over the name, each in the form
// that reads name bytes as signed and the one that reads them as unsigned.
#pragma once

#include <cstdint>

namespace resizer {

// Hash versions as a root names them (0-2), and the unsigned forms (3-5)
// that a volume flagged for unsigned hashing uses in their place.
enum DirHashVersion : uint8_t {
  kDirHashLegacy = 0,
  kDirHashHalfMd4 = 1,
  kDirHashTea = 2,
  kDirHashLegacyUnsigned = 3,
  kDirHashHalfMd4Unsigned = 4,
  kDirHashTeaUnsigned = 5,
};

// The 32-bit hash of `name` (its lowest bit clear) with the volume's
// 16-byte hash seed; an all-zero seed stands for the format's default.
// `version` above 5 hashes as legacy.
uint32_t DirNameHash(uint8_t version, const uint8_t seed[16], const uint8_t* name, uint32_t length);

}  // namespace resizer
