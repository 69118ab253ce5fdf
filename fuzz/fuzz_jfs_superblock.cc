// Fuzzes the JFS superblock checks and the geometry they imply: the input
// is the aggregate superblock page of a formatted volume, read and checked
// whole.
#include <stdint.h>

#include "fuzz_jfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::CheckJfsWith({{32768, data, std::min<size_t>(size, 4096)}});
  return 0;
}
