// Fuzzes the reading of a GRUB device map: any text, read line by line, may
// set BIOS numbers only in the records of the disks map, and only with hd0
// present.
#include <stdint.h>
#include <stdio.h>

#include "linux/device_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* map = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (map == nullptr) return 0;
  LinuxEx::DisksMap disks;
  disks[1] = UnixVolID(1, 3);  // /dev/null
  disks[2] = UnixVolID(7, 0);
  const bool ok = LinuxEx::ParseGrubDeviceMap(disks, map);
  fclose(map);
  if (!ok && (disks[1].bn != 0 || disks[2].bn != 0)) __builtin_trap();
  if (disks.size() != 2) __builtin_trap();
  return 0;
}
