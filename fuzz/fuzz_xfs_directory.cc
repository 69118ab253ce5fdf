// Fuzzes the checks of an XFS directory's blocks. The first byte chooses
// the volume's shape (bit 0 version 5, bit 1 file types in entries, bit 2
// names hashed in lower case, bits 4-5 the block size from 512 bytes to
// 4 KiB); then each block comes as one control byte (bits 0-1: a data
// block, the block of a one-block directory, a leaf or node, a free-index
// block; bits 2-7 its index in its space) and the block's bytes. The seeds
// are the directory blocks of volumes made by mkfs.xfs.
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "fs/xfs/xfs_directory_tally.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  resizer::xfs::DirectoryShape shape;
  shape.v5 = (data[0] & 1) != 0;
  shape.fileTypes = (data[0] & 2) != 0;
  shape.caseFolded = (data[0] & 4) != 0;
  shape.blockLog = 9 + ((data[0] >> 4) & 3);
  const size_t blockBytes = size_t{1} << shape.blockLog;
  // Directory block indexes where the leaf and free-index spaces start.
  const uint64_t leafSpace = (uint64_t{32} << 30) >> shape.blockLog;
  const uint64_t freeSpace = 2 * leafSpace;
  resizer::xfs::DirectoryTally tally(shape);
  tally.Reset();
  try {
    for (size_t at = 1; size - at > blockBytes; at += 1 + blockBytes) {
      const uint8_t control = data[at];
      const Common::ByteSpan block(data + at + 1, blockBytes);
      const uint64_t index = control >> 2;
      switch (control & 3) {
        case 0:
        case 1:
          tally.DataBlock(block, index, (control & 3) == 1, [](const auto&) {});
          break;
        case 2:
          tally.LeafSpaceBlock(block, leafSpace + index);
          break;
        default:
          tally.FreeIndexBlock(block, freeSpace + index);
          break;
      }
    }
    tally.Finish();
  } catch (const Common::Error&) {
  }
  return 0;
}
