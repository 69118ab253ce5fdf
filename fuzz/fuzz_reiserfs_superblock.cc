// Fuzzes the ReiserFS superblock decoder and everything that trusts its
// geometry: the input replaces the superblock's block of a formatted volume.
#include "fuzz_reiserfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto disk = fuzzing::ReiserFSVolume();
  disk->Patch(fuzzing::kReiserFSSuperblock, data, std::min<size_t>(size, fuzzing::kReiserFSBlock));
  fuzzing::RunReiserFS(*disk);
  return 0;
}
