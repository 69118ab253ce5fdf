// A program that reads its own resource archive, for the resource archive
// tests: the build embeds the archive in it as it does in ov_tool.
//   resource_probe read NAME   the entry through the language folders
//   resource_probe map PATH    what the ICU data hook serves for PATH
//   resource_probe icu ITEM    installs the ICU fallback, then looks ITEM up
#include <unicode/udata.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "file/icu_data.h"
#include "file/resource_archive.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string command = argv[1];
  if (command == "read") {
    uint32_t size = 0;
    std::unique_ptr<unsigned char[]> data = Common::ReadResource(argv[2], size);
    if (data == nullptr) {
      std::puts("missing");
      return 1;
    }
    std::fwrite(data.get(), 1, size, stdout);
    return 0;
  }
  if (command == "map") {
    IcuDataMemory record;
    if (!IcuMapDataFile(record, argv[2])) {
      std::puts("not served");
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(record.length));
    IcuUnmapDataFile(record);
    return record.mapping == nullptr && record.length == 0 ? 0 : 3;
  }
  if (command == "icu") {
    auto lookup = [&](const char* item) {
      UErrorCode status = U_ZERO_ERROR;
      UDataMemory* data = udata_open(nullptr, "res", item, &status);
      if (data != nullptr) udata_close(data);
      return U_SUCCESS(status) ? "found" : "missing";
    };
    std::printf("before %s\n", lookup(argv[2]));
    std::printf("installed %s\n", InstallIcuDataFallback() ? "yes" : "no");
    std::printf("after %s\n", lookup(argv[2]));
    std::printf("root %s\n", lookup("root"));
    return 0;
  }
  return 2;
}
