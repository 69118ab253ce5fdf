// Fuzzes the LVM2 label and physical-volume header decoding: the input is placed at byte 512, where
// the label lies.
#include "fs/framework/partition_information.h"
#include "fs_processor_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsfuzz::RunProcessor(resizer::kFsLvmPv, data, size, 512, 4096);
  return 0;
}
