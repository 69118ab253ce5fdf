// RAID member marking (MD arrays, the old ATA RAID driver, and every device
// a device-mapper device is built on become `in_raid`) and the control of
// the snapshot module: the unlock of a device before writing to it, and the
// stop of the disk support.
#pragma once

#include <cstdint>

#include "linux/disk_support.h"
#include "linux/hook_module.h"

namespace LinuxEx {

constexpr unsigned long kDmTableDeps = 0xC138FD0B;
constexpr size_t kDmBufferSize = 16384;
constexpr uint32_t kDmDataStart = 312;

// Marks every record of `map` with the device number as a RAID member.
void SetInRAID(std::map<uint32_t, UnixVolID>& map, uint32_t major, uint32_t minor);
void MarkRAIDDrives(DiskSupport& support, std::map<uint32_t, UnixVolID>& first,
                    std::map<uint32_t, UnixVolID>& second);
// Marks what the device-mapper device depends on, following MD and
// device-mapper devices down.
void MarkLinuxRaidDevices(DiskSupport& support, uint32_t major, uint32_t minor,
                          std::map<uint32_t, UnixVolID>& map, int control);
// The device numbers of a DM_TABLE_DEPS answer (a kDmBufferSize buffer),
// never read beyond it.
std::vector<DeviceNumber> DecodeDmDependencies(const unsigned char* answer, size_t size);
// "/dev/mapper/control" opened read-write (made 10:63, 0600, when missing or
// not a character device), or -1.
int open_dm_control(DiskSupport& support);
// Asks the snapshot module to let the record's device be written.
bool unlock_full(DiskSupport& support, const UnixVolID& record);
// Stops the disk support for now (state 1) or for good (2), removing its
// change handler from the notifier unless the partition list is overridden.
bool StopDiskSupport(DiskSupport& support, bool for_good, BlkHookCallback handler = nullptr);

// Stops the disk support for good when it goes out of scope (at exit).
class DskSuppStopper {
 public:
  explicit DskSuppStopper(DiskSupport& support, BlkHookCallback handler = nullptr)
      : support_(support), handler_(handler) {}
  ~DskSuppStopper() { StopDiskSupport(support_, true, handler_); }
  DskSuppStopper(const DskSuppStopper&) = delete;
  DskSuppStopper& operator=(const DskSuppStopper&) = delete;

 private:
  DiskSupport& support_;
  BlkHookCallback handler_;
};

}  // namespace LinuxEx
