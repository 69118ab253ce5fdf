// Which file system a block device carries, by the mount-type name of the
// type code that the file-system detection finds. The disk support does not
// read file-system structures itself: the detection is bound above it (see
// DiskSupportSetup::detector); without one no file system is found.
#pragma once

#include <cstdint>
#include <string>

#include "linux/disk_record.h"

namespace LinuxEx {

class DiskSupport;

// The mount-type name of a file-system type code, or null (no name).
const char* FSTypeName(uint32_t type);
// The mount-type name of the file system on the node at `path`, or null.
const char* GuessFSOfDevice(DiskSupport& support, const std::string& path);
// The same as a string, empty for none.
void GuessFS(DiskSupport& support, const std::string& path, std::string& out);
// Sets the disk's fstype and fs_device from its first volume with a file
// system, else from its own surface; true when a file system was found.
bool DetectDiskFileSystem(DiskSupport& support, UnixVolID& disk);

}  // namespace LinuxEx
