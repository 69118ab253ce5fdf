// The file-system types of mounted volumes, from the kernel's mount table.
#pragma once

#include "linux/disk_support.h"

namespace LinuxEx {

// Empties `aliases` of every record and sets `fstype` of each mounted one
// (the last table entry of a device wins). False, with the map untouched,
// when the mount table cannot be read.
bool ApplyMountTypes(DiskSupport& support, VolsMap& map);

}  // namespace LinuxEx
