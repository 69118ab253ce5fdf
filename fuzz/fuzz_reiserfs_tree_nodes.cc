// Fuzzes the ReiserFS tree walk (items in key order, stat data, directory
// entries followed to the objects they name) and the rewriting of block
// numbers in a copy: the input replaces the root leaf and up to 31 blocks
// after it, all marked used, so internal nodes and indirect items may name
// one another. The superblock's tree height follows the level the input
// gives its root, so that trees of several levels are walked.
#include "fuzz_reiserfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto disk = fuzzing::ReiserFSVolume();
  const size_t bytes = std::min<size_t>(size, 32 * fuzzing::kReiserFSBlock);
  disk->Patch(fuzzing::kReiserFSRoot, data, bytes);
  // Blocks 4097 on hold the input: bits 1 onwards of the second bitmap block.
  uint8_t bitmap[fuzzing::kReiserFSBlock];
  disk->ReadSector(fuzzing::kReiserFSSecondBitmap / 512, bitmap);
  const size_t blocks = (bytes + fuzzing::kReiserFSBlock - 1) / fuzzing::kReiserFSBlock;
  for (size_t b = 1; b <= blocks; ++b) bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  disk->Patch(fuzzing::kReiserFSSecondBitmap, bitmap, sizeof bitmap);
  if (bytes >= 2 && data[0] >= 1 && data[0] <= 5 && data[1] == 0) {
    const uint8_t height[2] = {static_cast<uint8_t>(data[0] + 1), 0};
    disk->Patch(fuzzing::kReiserFSSuperblock + 68, height, sizeof height);
  }
  fuzzing::RunReiserFS(*disk);
  return 0;
}
