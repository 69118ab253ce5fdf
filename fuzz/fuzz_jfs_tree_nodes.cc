// Fuzzes the JFS inode, xtree and dtree walkers: the input replaces the
// fileset's first inode extent (the root directory and room for 28 more
// inodes) and the data pages after the inode map, where tree entries may
// point; the volume is then checked whole.
#include <stdint.h>

#include "fuzz_jfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The inode extent, then (from byte 16384 of the input) the first data
  // blocks, which follow the 8192-byte inode map.
  const size_t inodes = std::min<size_t>(size, 16384);
  const size_t pages = size > 16384 ? std::min<size_t>(size - 16384, 8 * 4096) : 0;
  fuzzing::CheckJfsWith({{fuzzing::kJfsPrefixBytes, data, inodes},
                         {fuzzing::kJfsPrefixBytes + 24576, data + inodes, pages}});
  return 0;
}
