// Fuzzes the exFAT processor's boot sector, root directory and allocation bitmap decoding: the
// input is the volume from its first sector.
#include "fs/framework/partition_information.h"
#include "fs_processor_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsfuzz::RunProcessor(resizer::kFsExFAT, data, size, 0, 0);
  return 0;
}
