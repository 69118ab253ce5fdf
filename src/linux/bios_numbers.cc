// BIOS drive numbers of the disks from the device maps and lilo.
#include "linux/bios_numbers.h"

#include <cstdio>
#include <cstring>

#include "linux/device_index.h"
#include "linux/device_tables.h"

namespace LinuxEx {
namespace {

// Sets the GRUB map's numbers; false when no map opens or it has no hd0.
bool ReadGrubMap(DiskSupport& support, DisksMap& disks, bool regenerate) {
  FILE* map = OpenGrubDeviceMap(support, regenerate);
  if (map == nullptr) return false;
  const bool parsed = ParseGrubDeviceMap(disks, map);
  fclose(map);
  return parsed;
}

}  // namespace

bool ReadBiosDeviceMap(const std::string& path, DisksMap& disks) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char line[256];
  while (fgets(line, sizeof line, file) != nullptr) {
    int number = 0;
    char device[65];
    if (sscanf(line, "%i %64s", &number, device) == 2)
      SetBiosNumber(disks, device, static_cast<uint32_t>(number));
  }
  fclose(file);
  return true;
}

void ReadLiloBiosNumbers(const std::string& path, DisksMap& disks) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return;
  char line[256];
  std::string disk;
  while (fgets(line, sizeof line, file) != nullptr) {
    if (const char* at = strstr(line, "disk=")) {
      char name[65];
      if (sscanf(at + 5, "%64s", name) == 1) disk = name;
    }
    if (const char* bios = strstr(line, "bios=")) {
      int number = 0;
      if (sscanf(bios + 5, "%i", &number) == 1 && !disk.empty())
        SetBiosNumber(disks, disk, static_cast<uint32_t>(number));
    }
  }
  fclose(file);
}

void AssignBiosNumbers(DiskSupport& support, DisksMap& disks, size_t fixed_disks,
                       uint32_t first_fixed) {
  if (ReadBiosDeviceMap(support.RootPath("/etc/Quandor/device.map"), disks)) return;
  if (fixed_disks == 1) {
    auto at = disks.find(first_fixed);
    if (at != disks.end()) at->second.bn = 0x80;
  }
  if (!ReadGrubMap(support, disks, false)) ReadGrubMap(support, disks, true);
  ReadLiloBiosNumbers(support.RootPath("/etc/lilo.conf"), disks);
}

}  // namespace LinuxEx
