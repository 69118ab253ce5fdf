// Serving ICU's data files from the resource archive.
#include "file/icu_data.h"

#include <unicode/uclean.h>
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstring>
#include <mutex>
#include <string>

#include "file/resource_archive.h"

bool IcuMapDataFile(IcuDataMemory& record, const char* path) {
  if (path == nullptr) return false;
  static const std::string kPackage = "./" U_ICUDATA_NAME ".dat";
  static const std::string kItems = "./" U_ICUDATA_NAME "/";
  std::string item;
  if (strncmp(path, kItems.c_str(), kItems.size()) == 0) {
    item = path + kItems.size();
  } else if (path == kPackage) {
    item = U_ICUDATA_NAME ".dat";
  } else {
    return false;
  }
  for (char& c : item)
    if (c == '/') c = '_';
  uint32_t size = 0;
  std::unique_ptr<unsigned char[]> data = Common::ReadResource(item.c_str(), size);
  if (data == nullptr || size <= 23) return false;
  record.mapping = data.release();
  record.header = record.mapping;
  record.map_address = record.mapping;
  record.length = size;
  return true;
}

void IcuUnmapDataFile(IcuDataMemory& record) {
  if (record.mapping == nullptr) return;
  delete[] record.mapping;
  record = IcuDataMemory();
}

bool InstallIcuDataFallback() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    // Loading ICU's own data first puts it in front of the package.
    UErrorCode status = U_ZERO_ERROR;
    u_init(&status);
    // Kept for the rest of the process: ICU may read it until it exits.
    static IcuDataMemory package;
    if (!IcuMapDataFile(package, "./" U_ICUDATA_NAME ".dat")) return;
    status = U_ZERO_ERROR;
    udata_setCommonData(package.header, &status);
    installed = status == U_ZERO_ERROR;
    if (U_FAILURE(status)) IcuUnmapDataFile(package);
  });
  return installed;
}
