// The SCSI requests of the disk support (INQUIRY, READ CAPACITY(16)), the
// guard that keeps SCSI requests away from virtio block devices, and the
// list of optical drives as removable-media device records.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/media_device_info.h"

namespace LinuxEx {

class DiskSupport;

constexpr unsigned long kScsiIoctlSendCommand = 1;
constexpr unsigned long kSgIo = 0x2285;
constexpr unsigned long kScsiIoctlGetIdLun = 0x5382;
constexpr size_t kReadCapacity16Size = 32;

// An SG_IO request reading `length` bytes into `data` for the command, with
// a sense buffer; `timeout_ms` 0 leaves the time-out to the driver.
sg_io_hdr_t ScsiReadRequest(unsigned char* command, unsigned char command_length,
                            unsigned char* data, unsigned length, unsigned char (&sense)[32],
                            unsigned timeout_ms);

// False for the SCSI requests on a descriptor that cannot be looked at or
// that is a virtio block device.
bool IsScsiIoctlAllowed(DiskSupport& support, int fd, unsigned long request);
// The request when allowed; else -1 with errno EINVAL.
int SafeIoctl(DiskSupport& support, int fd, unsigned long request, void* argument);
// A standard INQUIRY of 36 bytes into the 104-byte buffer (data from byte 8).
bool ScsiInquirySgIo(DiskSupport& support, int fd, unsigned char* buffer);
bool ScsiInquiry(DiskSupport& support, const std::string& path, unsigned char* buffer);
// False only for a removable device whose INQUIRY says it is not connected.
bool IsDevicePresent(DiskSupport& support, const std::string& path);
// READ CAPACITY(16) into 32 bytes.
bool ReadCapacity16(DiskSupport& support, const std::string& path, unsigned char* buffer);
// An Iomega RRD drive records whatever its media flag says.
bool IsRecorderByInquiry(const char* vendor, const char* product);
// Fills `list` (emptied first) with one record per optical drive of the
// disks map, in index order; the first call starts the disk support, and a
// support that cannot start leaves `list` untouched.
void EnumOpticalDevices(DiskSupport& support, std::vector<backupmedia::MediaDeviceInfo>& list);
// The same over the disks map as it stands, without the start.
void DoEnumOpticalDevices(DiskSupport& support, std::vector<backupmedia::MediaDeviceInfo>& list);
// The block node of a generic node seen by the last enumeration, or `path`.
std::string BlockDeviceOfGeneric(DiskSupport& support, const std::string& path);

}  // namespace LinuxEx
