// Fuzzes the XFS processor: superblock decoding, the metadata read and
// the used-block bitmap over a sparse volume described by the input (see
// fs_volume_fuzz_support.h), then its label and restore fix-up. The seeds
// are the metadata sectors of real volumes.
#include "fs_volume_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<fuzzing::SparseDisk> disk = fuzzing::MakeVolume(data, size);
  if (disk) fuzzing::RunProcessor(disk.get(), resizer::kFsXFS);
  return 0;
}
