// Device nodes and human names of the records of the disk support: the node
// a kernel name gives (made under the device directory when it is missing),
// the mapper directory's name of a mapped device, and the names that devfs
// systems give by bus and SCSI address (scsi1, usb2p1, hdc).
#pragma once

#include <string>

#include "linux/disk_support.h"

namespace LinuxEx {

// Gives `record` (with major and minor) its `device` and `hname` from its
// kernel name. An empty `device` afterwards means no usable node: a refused
// name (empty, absolute or with a ".." component), a node of another device
// at the path, or a node that could not be made.
void SetDevName(DiskSupport& support, UnixVolID& record, const std::string& name);

// The name of the first entry of `dir` that is a block device with the
// device number `device`; empty when none.
std::string FindDevice(const std::string& dir, DeviceNumber device);

// Gives every record of the map its `hname`.
void AssignHNames(DiskSupport& support, std::map<uint32_t, UnixVolID>& map);

// True for a kernel name that stays under the device directory.
bool IsSafeDeviceName(const std::string& name);

}  // namespace LinuxEx
