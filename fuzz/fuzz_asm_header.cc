// Fuzzes the Oracle ASM disk header test: the input is the volume from sector 0.
#include "fs/framework/partition_information.h"
#include "fs_processor_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsfuzz::RunProcessor(resizer::kFsOracleASM, data, size, 0, 4096);
  return 0;
}
