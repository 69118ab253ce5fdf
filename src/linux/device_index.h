// Questions the disk support asks about its two maps: the index of a device
// number or a node path, the devfs paths of a record, the BIOS number of a
// node, whether a path is a virtual disk, and the first line a tool prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linux/disk_support.h"

namespace LinuxEx {

// The index in the disks map (`disks` = 1) or the volumes map of the first
// entry with the record's major and minor, or with exactly its `device`;
// `out` is 0 and the answer false when nothing matches.
bool IndexbyDev(DiskSupport& support, const UnixVolID& record, int disks, uint32_t& out);
bool IndexbyPath(DiskSupport& support, const UnixVolID& record, int disks, uint32_t& out);

// The index of the disk a volume lies on, and the volumes of a disk.
bool DiskIndexbyPart(DiskSupport& support, const UnixVolID& record, uint32_t& out);
bool PartIndexesbyDisk(DiskSupport& support, const UnixVolID& record, std::vector<uint32_t>& out);

// Under devfs, the directory of a disk's "disc" or a volume's "part" node;
// otherwise (or for a managed record) the node itself; empty when the node
// has no such part.
std::string DevfsBasePath(DiskSupport& support, const UnixVolID& record);
// The node beside it: a disk's "part" prefix, a volume's "disc".
std::string DevfsSiblingPath(DiskSupport& support, const UnixVolID& record);

// Sets `bn` of the first record whose `device` is `path`.
void SetBiosNumber(std::map<uint32_t, UnixVolID>& map, const std::string& path, uint32_t number);

// A multipath or dmraid volume, a partition of a partitionable MD array or
// an EVMS volume.
bool IsSpecialVolume(DiskSupport& support, const UnixVolID& record);
// False for a disk of the map; otherwise true exactly when the path is one
// of the system's virtual disks.
bool IsVirtualDiskPath(DiskSupport& support, const std::string& path);

// The first line (at most 255 characters, its line feed kept) that the tool
// at `path` prints when run with `args`; empty when it does not run or
// prints nothing.
std::string ReadCommandFirstLine(DiskSupport& support, const std::string& path,
                                 std::vector<std::string> args);

}  // namespace LinuxEx
