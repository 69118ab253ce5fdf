// SAN and multipath grouping: SCSI disks that are several paths to one
// storage unit share the identifier scsi_id reports and their first sector;
// all but one path of each group are marked (`in_raid` and `san`) so that
// the unit is offered once.
#pragma once

#include <string>

#include "linux/disk_support.h"

namespace LinuxEx {

// The unit identifier of a disk from scsi_id (run by argument vector in the
// syntax that answered before); empty when there is none or it holds a blank.
std::string GetScsiId(DiskSupport& support, const UnixVolID& disk);
// True for disks behind controllers whose PCI vendor is 0x1103 or 0x13C1.
bool SkipScsiId(DiskSupport& support, const UnixVolID& disk);
// True when the group of disks with one identifier is not one unit: their
// first sectors differ, or sizes differ in a group whose vendor is "Msft".
bool FirstBytesOfDisk(DiskSupport& support, const std::vector<const UnixVolID*>& group);
void MarkSAN(DiskSupport& support, DisksMap& disks);

}  // namespace LinuxEx
