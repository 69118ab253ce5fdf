// ICU's data files served from the program's resource archive.
//
// Debian's ICU carries its data in libicudata, so ICU needs nothing from the
// archive. When the archive holds a common data package under ICU's linked
// data name (U_ICUDATA_NAME ".dat", "icudt72l.dat" for ICU 72), it is offered
// to ICU behind the built-in data: ICU looks there only for items its own
// data lacks. The map and unmap functions serve one data file by the path
// ICU names it with.
#pragma once

#include <cstdint>

// A served data file: the data header and the mapping address both point at
// the data, the mapping owns it, the length is its size.
struct IcuDataMemory {
  const void* header = nullptr;
  const void* map_address = nullptr;
  unsigned char* mapping = nullptr;
  int64_t length = 0;
};

// Serves "./" U_ICUDATA_NAME ".dat" (the common package) or an item
// "./" U_ICUDATA_NAME "/dir/name" (looked up as "dir_name") from the
// resource archive; false for other paths, missing entries and data of 23
// bytes or less.
bool IcuMapDataFile(IcuDataMemory& record, const char* path);

// Frees what IcuMapDataFile served and clears the record.
void IcuUnmapDataFile(IcuDataMemory& record);

// Offers the archive's common data package to ICU, after ICU's own data,
// once per process; true when a package was accepted. The package stays in
// memory until the process ends.
bool InstallIcuDataFallback();
