// The removable drives the partition list does not show: floppy drives
// (/dev/fd0 to /dev/fd7) and optical drives (the IDE, sr and scd nodes),
// added to a disks map after its highest index.
#pragma once

#include "linux/disk_support.h"

namespace LinuxEx {

constexpr unsigned long kFdGetDrvTyp = 0x8010020F;
constexpr unsigned long kCdromDriveStatus = 0x5326;
constexpr unsigned long kCdromGetCapability = 0x5331;
constexpr unsigned long kCdslCurrent = 0x7FFFFFFF;
// CD-R, CD-RW, DVD-R and DVD-RAM.
constexpr int kCdWritableCapabilities = 0x36000;

// Floppy drives named Floppy1, Floppy2 ... in node order.
void ScanFloppies(DiskSupport& support, DisksMap& disks);
// Optical drives named CDRW<n> (recorders) or CD<n>, one record per device
// number, in the byte order of the node paths.
void ScanCD(DiskSupport& support, DisksMap& disks);

}  // namespace LinuxEx
