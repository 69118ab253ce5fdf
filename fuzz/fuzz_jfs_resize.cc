// Fuzzes the JFS resize: the input replaces the fileset's first inode
// extent and the data pages after the inode map (as the tree-node harness
// does); a volume that passes the check is copied into a larger image in
// memory, whose larger metadata prefix moves the first data blocks and
// splits extents that cross its edge. A copy that reports success must pass the check in turn; a
// crash, an out-of-range access or a copy its own check rejects is the
// finding.
#include <stdint.h>

#include <cstdlib>

#include "fuzz_jfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t inodes = std::min<size_t>(size, 16384);
  const size_t pages = size > 16384 ? std::min<size_t>(size - 16384, 8 * 4096) : 0;
  fuzzing::OverlayDisk disk(fuzzing::JfsTemplate(),
                            {{fuzzing::kJfsPrefixBytes, data, inodes},
                             {fuzzing::kJfsPrefixBytes + 24576, data + inodes, pages}});
  resizer::JFSProcessor source;
  try {
    source.SetPlacement(&disk, 0, 0, disk.GetSize(), nullptr, 0);
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
  } catch (const Common::Error&) {
    return 0;
  }
  // 36 MiB: two dmaps, so the prefix grows by one page.
  fuzzing::WritableVolumeDisk out(512, std::vector<uint8_t>(36 << 20),
                                  fuzzing::NullBuffer::kRefused);
  try {
    resizer::JFSProcessor destination;
    destination.SetPlacement(&out, 512, 0, out.size, nullptr, 0);
    resizer::TargetParameters target;
    destination.CalculateParameters(&target, &source);
    destination.Resize(&source);
  } catch (const Common::Error&) {
    return 0;
  }
  try {
    resizer::JFSProcessor copy;
    copy.SetPlacement(&out, 0, 0, out.GetSize(), nullptr, 0);
    copy.ReadSuperblock();
    copy.ReadControlStructures(0, nullptr);
  } catch (const Common::Error&) {
    std::abort();
  }
  return 0;
}
