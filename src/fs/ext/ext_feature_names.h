// The names of the ext2/3/4 superblock's feature flags, so that a volume
// refused for a feature the processor does not handle names it as mkfs.ext4
// and dumpe2fs do (metadata_csum, not a bit number).
#pragma once

#include <cstdint>
#include <string>

namespace resizer {

// The features set in the superblock's three feature words, by name,
// joined by ", " (compat, then incompat, then read-only compat, each in
// bit order); a bit without a name as its word and value ("incompat
// 0x80000").
std::string ExtFeatureNames(uint32_t compat, uint32_t incompat, uint32_t roCompat);

}  // namespace resizer
