// Reiser4 layout helpers.
#include "fs/reiser4/reiser4_format.h"

#include <cstring>

#include "common/checksum.h"

namespace resizer::reiser4 {

// Checks block counts and backup blocks and computes the bitmap checksum, each from its arguments
// alone.
bool CountsPlausible(uint64_t blocks, uint64_t freeBlocks) {
  const uint64_t bitmapBits = 8 * uint64_t{kBlockBytes};
  const uint64_t overhead = (blocks + bitmapBits - 1) / bitmapBits;
  // Each subtraction is reached only once the test before it has ruled out wrapping.
  return blocks >= overhead && blocks - overhead >= freeBlocks &&
         blocks - overhead - freeBlocks >= kMasterBlock + 8;
}

bool IsBackupOf(Common::ByteSpan block, const uint8_t* master) {
  return block.size() >= kBlockBytes && block[0] == 0 &&
         std::memcmp(block.data() + kBackupMaster, master, kBackupMasterBytes) == 0 &&
         HasMagic(block, kBackupFormatMagic, kFormatMagic);
}

uint32_t BitmapChecksum(const uint8_t* block) {
  // Starting after the 4-byte field means that storing the sum does not change it.
  return Common::Adler32(block + 4, kBlockBytes - 4, 1);
}

}  // namespace resizer::reiser4
