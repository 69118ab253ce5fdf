// Fuzzes the Linux swap header decoder (old and version-1 headers): the input is the header page.
#include "fs/framework/partition_information.h"
#include "fs_processor_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsfuzz::RunProcessor(resizer::kFsLinuxSwap, data, size, 0, 8192);
  return 0;
}
