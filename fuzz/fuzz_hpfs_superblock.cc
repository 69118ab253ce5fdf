// Fuzzes the HPFS boot sector, superblock and spare block checks: the input is the volume from
// sector 0.
#include "fs/framework/partition_information.h"
#include "fs_processor_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsfuzz::RunProcessor(resizer::kFsHPFS, data, size, 0, 18 * 512);
  return 0;
}
