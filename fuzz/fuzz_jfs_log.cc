// Fuzzes the JFS log replay: the input becomes log pages 2 and 3 of a small
// volume marked in use whose log is not yet replayed, and the volume is
// checked whole, which reads it through the replayed log without writing.
#include <stdint.h>

#include "fuzz_jfs_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The template's inline log starts at block 3840 (4096-byte blocks).
  constexpr uint64_t kLog = 3840ull * 4096;
  static const uint8_t kInUse[4] = {1, 0, 0, 0};
  static const uint8_t kNotReplayed[4] = {0, 0, 0, 0};
  fuzzing::CheckJfsWith({{32768 + 40, kInUse, sizeof kInUse},
                         {kLog + 4096 + 28, kNotReplayed, sizeof kNotReplayed},
                         {kLog + 2 * 4096, data, std::min<size_t>(size, 2 * 4096)}});
  return 0;
}
