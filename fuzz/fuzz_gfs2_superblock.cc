// Fuzzes the GFS2 superblock magic test: the input is placed at byte 65536.
#include "fs/framework/partition_information.h"
#include "fs_processor_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsfuzz::RunProcessor(resizer::kFsGFS2, data, size, 65536, 65536 + 4096);
  return 0;
}
