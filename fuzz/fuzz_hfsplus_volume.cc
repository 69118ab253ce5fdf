// Fuzzes the HFS Plus processor's whole check over a sparse volume described
// by the input (see fs_volume_fuzz_support.h): the volume header, the
// journal overlay, the extents overflow, catalog and attributes B-trees and
// the allocation walk over every fork they name, then its label and restore
// fix-up. The seeds are the non-zero sectors of fixture volumes, one with
// large extended attributes in forks of their own.
#include "fs_volume_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<fuzzing::SparseDisk> disk = fuzzing::MakeVolume(data, size);
  if (disk) fuzzing::RunProcessor(disk.get(), resizer::kFsHFSPlus);
  return 0;
}
