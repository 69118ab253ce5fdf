// The merge of a freshly enumerated map into the global disks or volumes map:
// a device still present keeps its index with its record brought up to date,
// a device gone loses its index and its open resources, and a new device gets
// an index above every one used before (gaps are not filled).
#pragma once

#include "linux/disk_support.h"

namespace LinuxEx {

// Both take two non-empty maps, consume `fresh` and hold the disk-support
// mutex across the merge. The result is always true.
bool RefreshDisksMap(DiskSupport& support, DisksMap& old, DisksMap& fresh);
bool RefreshVolsMap(DiskSupport& support, VolsMap& old, VolsMap& fresh);
// Gives each `created` volume of `old` the record of the real partition of
// `fresh` at the same place on the same disk.
void FixupCreated(DiskSupport& support, VolsMap& old, const VolsMap& fresh);

}  // namespace LinuxEx
