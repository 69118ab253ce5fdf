// The CHS geometry a disk's partitions were made with, worked out from the
// partition table of its first sector, and the disk's BIOS drive number from
// the firmware's EDD information matched by the MBR disk signature (the edd
// module is loaded for the time it is needed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "linux/disk_record.h"

namespace LinuxEx {

class DiskSupport;

struct MbrGeometry {
  uint32_t heads = 0;
  uint32_t sectors = 0;
};

// The geometry implied by the used entries of a 512-byte MBR; false when no
// entry is used or they imply none or different ones (zero or negative
// heads, zero sectors, more than 255 heads or 63 sectors).
bool GeometryFromPartitionTable(const unsigned char* mbr, size_t length, MbrGeometry& out);
// Reads sector 0, stores the Adler-32 of a 512-byte sector, the geometry and
// the disk signature, and looks the signature up in the EDD map.
bool GuessGeometryFromMBR(DiskSupport& support, UnixVolID& disk);
// Sets `bn` (and the firmware's default geometry when it is sound) of the
// disk whose signature the EDD map holds.
bool ParseMapToVolID(DiskSupport& support, UnixVolID& disk);
bool IsEddLoaded(DiskSupport& support);
bool ReadEddMap(DiskSupport& support);

}  // namespace LinuxEx
