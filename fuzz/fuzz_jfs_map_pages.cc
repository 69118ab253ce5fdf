// Fuzzes the JFS allocation-map readers: the first input byte picks a page
// (block-map control, level-0 control, dmap, aggregate inode-map inodes,
// fileset inode-map control page or IAG), the rest replaces it, and the
// volume is checked whole.
#include <stdint.h>

#include "fuzz_jfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint64_t kPages[] = {
      65536,                                   // block-map control page
      65536 + 3 * 4096,                        // level-0 control page
      65536 + 4 * 4096,                        // dmap 0
      45056,                                   // aggregate inodes 0-7 (block map)
      45056 + 8192,                            // aggregate inodes 16-23 (inode map)
      fuzzing::kJfsPrefixBytes + 16384,        // fileset inode-map control page
      fuzzing::kJfsPrefixBytes + 16384 + 4096  // IAG 0
  };
  const uint64_t at = kPages[data[0] % (sizeof kPages / sizeof kPages[0])];
  fuzzing::CheckJfsWith({{at, data + 1, std::min<size_t>(size - 1, 4096)}});
  return 0;
}
