// Fuzzes the previous-session reader: the input is a disc image whose last
// session starts at sector 0, read through UDF and through Joliet.
#include <cstddef>
#include <cstdint>

#include "file/memory_file.h"
#include "media/cd_image_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (8u << 20)) return 0;
  for (bool udf : {true, false}) {
    auto disc = Common::CreateMemoryFile();
    uint64_t n = 0;
    disc->Write(data, size, n);
    disc->Seek(0);
    CDImageBuilderISO builder(udf, false);
    builder.LoadPreviousSession(disc.get());
    uint32_t sectors = 0;
    disc->Seek(0);
    (void)CDImageBuilderISO::GetEmulatedSessionSize(*disc, sectors);
  }
  return 0;
}
