// The enumeration of the disk support: one call rebuilds the disks map or
// the volumes map from the kernel's partition list. The scan decides which
// devices of the list belong to the map and probes them; the completion
// numbers them, adds the drives the list does not show, marks BIOS numbers,
// geometry, RAID members and SAN paths (disks) or mount types and aliases
// (volumes), drops the native paths behind PowerPath devices, names every
// record and publishes the result with stable indexes.
//
// Every call runs with the disk-support mutex held (it is taken again here;
// it is recursive).
#pragma once

#include <vector>

#include "linux/disk_support.h"

namespace LinuxEx {

// `disks` 1 rebuilds the disks map, 0 the volumes map. False only when the
// partition list cannot be opened (the maps are then untouched).
bool LoadMaps(DiskSupport& support, int disks);

// The devices of the partition list that belong to the map being built, in
// list order, probed; false when the list cannot be opened.
bool ScanDevices(DiskSupport& support, bool disks, std::vector<UnixVolID>& list);

// Completion steps of the disks map and the volumes map.
void PostProcessDisks(DiskSupport& support, DisksMap& fresh);
void PostProcessVolumes(DiskSupport& support, VolsMap& fresh);
// Removes the native paths behind PowerPath devices and the PowerPath
// devices without a file system.
void FilterPowerPath(DiskSupport& support, bool disks, std::map<uint32_t, UnixVolID>& fresh);

}  // namespace LinuxEx
