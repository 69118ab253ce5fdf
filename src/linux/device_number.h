// Device numbers as the C library's makedev builds them from a 32-bit major
// and minor: the value of st_rdev of a device node and st_dev of a file, which
// keys every volume-manager cache of the disk support.
#pragma once

#include <sys/sysmacros.h>

#include <cstdint>

namespace LinuxEx {

using DeviceNumber = uint64_t;

inline DeviceNumber MakeDevice(uint32_t major, uint32_t minor) {
  return makedev(major, minor);
}
inline uint32_t DeviceMajor(DeviceNumber device) {
  return gnu_dev_major(device);
}
inline uint32_t DeviceMinor(DeviceNumber device) {
  return gnu_dev_minor(device);
}

}  // namespace LinuxEx
