// BIOS drive numbers of the disks: from the system's own device map when it
// has one, otherwise 0x80 for a single fixed disk, then the GRUB device map
// and the "disk="/"bios=" pairs of the lilo configuration.
#pragma once

#include <cstddef>
#include <string>

#include "linux/disk_support.h"

namespace LinuxEx {

// Lines "number path" ("%i %64s"): the number goes to the first disk whose
// node is the path. False when the file cannot be opened.
bool ReadBiosDeviceMap(const std::string& path, DisksMap& disks);
// A "bios=" line numbers the disk of the last "disk=" line before it.
void ReadLiloBiosNumbers(const std::string& path, DisksMap& disks);
// Every source in its order; `fixed_disks` counts the disks without
// `removable`, the first of which is at `first_fixed`.
void AssignBiosNumbers(DiskSupport& support, DisksMap& disks, size_t fixed_disks,
                       uint32_t first_fixed);

}  // namespace LinuxEx
