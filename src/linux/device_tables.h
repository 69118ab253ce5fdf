// Facts of the running kernel that no single call gives: whether devfs is in
// use, which SCSI hosts are USB, FireWire or RAID adapters, the majors of the
// MD, device-mapper and virtio drivers, whether a name is a whole disk, where
// a device sits in sysfs and which driver serves it, the optical nodes of
// devfs, the GRUB device map with its BIOS numbers, and the links that point
// to a device. Fixed paths are read under the disk support's root.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "linux/disk_support.h"

namespace LinuxEx {

void DetectDevFS(DiskSupport& support);
// Adjusts interface, valid, removable and cdrom of the SCSI records.
void parse_proc_scsi(DiskSupport& support, std::vector<UnixVolID>& records);

bool IsMdMajor(uint32_t major);
bool IsMdpMajor(DiskSupport& support, uint32_t major);
bool IsDeviceMapperMajor(DiskSupport& support, uint32_t major);
bool IsMdOrDmMajor(DiskSupport& support, uint32_t major);
bool IsOpticalMajor(uint32_t major);
bool IsIdeMajor(uint32_t major);
bool IsScsiDiskMajor(uint32_t major);
// The kvdisk major, 0 when none; /proc/devices read again when asked.
uint32_t GetKvdiskMajor(DiskSupport& support, bool read_again);

// True when the name (or path) of a device of `major` denotes a whole disk.
bool IsWholeDiskName(DiskSupport& support, uint32_t major, const std::string& name);
bool IsVolumeDevice(DiskSupport& support, uint32_t major, uint32_t minor);

// The absolute sysfs directory of a kernel device name (such as sda), or "".
std::string GetSysfsDevicePathOfName(DiskSupport& support, const std::string& name);
std::string GetSysfsDevicePath(DiskSupport& support, const std::string& path);
// The SCSI host's proc_name (with its line end) or the driver's name, or "".
std::string GetHostDriverName(DiskSupport& support, const std::string& name);
bool IsVirtioBlk(DiskSupport& support, uint32_t major, uint32_t minor);

// The node of an optical drive under the device directory into `name`.
bool FindCdromNode(DiskSupport& support, uint32_t major, std::string& name);
// The devfs name of an old IDE name (hdc -> <dev>ide/host0/bus1/target0/lun0/cd).
void MakeDevfsIdeName(DiskSupport& support, const std::string& old_name, std::string& out);

// True when the program is found and exits with 0 (its output discarded).
bool RunQuietly(DiskSupport& support, const char* program);
// The GRUB device map, regenerated first when asked; null when none.
FILE* OpenGrubDeviceMap(DiskSupport& support, bool regenerate);
// Sets `bn` of the disks the map names; false (nothing set) without hd0.
// Closes nothing: the caller owns `map`.
bool ParseGrubDeviceMap(DisksMap& disks, FILE* map);
// Appends to `aliases` every symbolic link under `directory` (ending in "/")
// that points to a disk of the map.
void CollectDeviceLinks(DisksMap& disks, const std::string& directory);

}  // namespace LinuxEx
