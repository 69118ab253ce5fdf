// RAID marking through the MD, ATA RAID and device-mapper requests; the
// snapshot module's unlock; the stop of the disk support.
#include "linux/raid_marking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/byte_order.h"
#include "linux/device_tables.h"
#include "linux/disk_notifier.h"

namespace LinuxEx {
namespace {

// Sets in_raid on the records whose devices are part of a RAID. MarkRAIDDrives opens each record's
// device and picks a query by its major number; the members found go to SetInRAID, which matches
// records by major and minor. Device-mapper devices are followed down recursively over one control
// descriptor. Apart from the marking, unlock_full asks the snapshot module to unlock a device, and
// StopDiskSupport moves the shared support state to stopped.
constexpr unsigned long kGetAtaRaidConfig = 0x80108800;
constexpr unsigned long kGetArrayInfo = 0x80480911;
constexpr unsigned long kGetDiskInfo = 0x80140912;
constexpr int kMaxMdDisks = 384;

// The result of the request is used as the number of devices, so a negative one skips the loop,
// and 8 is as many as the 16 bytes hold. The major is in the high byte: 0x0301 marks 3:1.
void MarkAtaRaidDevices(DiskSupport& support, int fd, std::map<uint32_t, UnixVolID>& map) {
  unsigned char answer[16] = {};
  const int count = support.DeviceIoctl(fd, kGetAtaRaidConfig, answer);
  for (int i = 0; i < count && i < 8; ++i) {
    const uint16_t device = Common::LoadLe16(answer + 2 * i);
    SetInRAID(map, device >> 8, device & 0xFF);
  }
}

void MarkMdMembers(DiskSupport& support, int fd, std::map<uint32_t, UnixVolID>& first,
                   std::map<uint32_t, UnixVolID>& second) {
  unsigned char array[72] = {};
  if (support.DeviceIoctl(fd, kGetArrayInfo, array) != 0) return;
  const uint32_t disks = Common::LoadLe32(array + 6 * 4);
  uint32_t counted = 0;
  // Member numbers can have gaps, so a failed query just moves on to the next number. The loop
  // ends once as many members as the array reported have been marked, or at kMaxMdDisks.
  for (int number = 0; number < kMaxMdDisks && counted < disks; ++number) {
    unsigned char disk[20] = {};
    Common::StoreLe32(disk, static_cast<uint32_t>(number));
    if (support.DeviceIoctl(fd, kGetDiskInfo, disk) != 0) continue;
    if ((Common::LoadLe32(disk + 16) & 4) == 0) continue;
    const uint32_t major = Common::LoadLe32(disk + 4);
    const uint32_t minor = Common::LoadLe32(disk + 8);
    SetInRAID(first, major, minor);
    SetInRAID(second, major, minor);
    ++counted;
  }
}

}  // namespace

void SetInRAID(std::map<uint32_t, UnixVolID>& map, uint32_t major, uint32_t minor) {
  for (auto& [index, record] : map)
    if (record.major == major && record.minor == minor) record.in_raid = 1;
}

void MarkRAIDDrives(DiskSupport& support, std::map<uint32_t, UnixVolID>& first,
                    std::map<uint32_t, UnixVolID>& second) {
  // SetInRAID changes in_raid in this same map but adds and removes nothing, so the iteration
  // stays valid.
  for (auto& [index, record] : first) {
    const int fd = open(record.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const uint32_t major = record.major;
    const uint32_t minor = record.minor;
    if (major == 114) {
      MarkAtaRaidDevices(support, fd, first);
    } else if (IsMdpMajor(support, major) || IsMdMajor(major)) {
      MarkMdMembers(support, fd, first, second);
    } else if (IsMdOrDmMajor(support, major)) {
      const int control = open_dm_control(support);
      if (control >= 0) {
        MarkLinuxRaidDevices(support, major, minor, first, control);
        close(control);
      }
    }
    close(fd);
  }
}

std::vector<DeviceNumber> DecodeDmDependencies(const unsigned char* answer, size_t size) {
  std::vector<DeviceNumber> devices;
  // This also keeps size - 8 below from wrapping round.
  if (size < kDmDataStart + 8) return devices;
  // The kernel says where its data begins; it must lie inside the buffer.
  uint32_t start = Common::LoadLe32(answer + 16);  // data_start after version[3], data_size
  if (start < kDmDataStart || start > size - 8) start = kDmDataStart;
  const uint64_t count = Common::LoadLe32(answer + start);
  // The count and its padding take 8 bytes: with 16384 bytes and start at 312 there is room for
  // (16384 - 312 - 8) / 8 = 2008 numbers, whatever count says.
  const uint64_t room = (size - start - 8) / 8;
  for (uint64_t i = 0; i < count && i < room; ++i)
    devices.push_back(Common::LoadLe64(answer + start + 8 + 8 * i));
  return devices;
}

void MarkLinuxRaidDevices(DiskSupport& support, uint32_t major, uint32_t minor,
                          std::map<uint32_t, UnixVolID>& map, int control) {
  std::vector<unsigned char> buffer(kDmBufferSize, 0);
  unsigned char* header = buffer.data();
  Common::StoreLe32(header + 0, 4);  // version 4.5.0
  Common::StoreLe32(header + 4, 5);
  Common::StoreLe32(header + 8, 0);
  Common::StoreLe32(header + 12, 16072);
  Common::StoreLe32(header + 16, kDmDataStart);
  Common::StoreLe32(header + 28, 8);                         // flags
  // The name and uuid fields stay zero, so the kernel looks the device up by this number.
  Common::StoreLe64(header + 40, MakeDevice(major, minor));  // dev
  if (support.DeviceIoctl(control, kDmTableDeps, header) != 0) return;
  for (DeviceNumber device : DecodeDmDependencies(header, buffer.size())) {
    const uint32_t dep_major = DeviceMajor(device);
    const uint32_t dep_minor = DeviceMinor(device);
    if (dep_major == 0) continue;
    // Devices in the middle are only followed, not marked: for a volume on another device-mapper
    // device over 8:0 and 8:16, just those two reach SetInRAID.
    if (IsMdOrDmMajor(support, dep_major)) {
      MarkLinuxRaidDevices(support, dep_major, dep_minor, map, control);
    } else {
      SetInRAID(map, dep_major, dep_minor);
    }
  }
}

int open_dm_control(DiskSupport& support) {
  const std::string path = support.RootPath("/dev/mapper/control");
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) return open(path.c_str(), O_RDWR | O_CLOEXEC);
    // If this fails, mknod finds the path still taken and the function returns -1.
    unlink(path.c_str());
  }
  if (mknod(path.c_str(), S_IFCHR | 0600, makedev(10, 63)) != 0) return -1;
  return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

bool unlock_full(DiskSupport& support, const UnixVolID& record) {
  const int control = support.ControlFd();
  if (control == -1) return false;
  // Held over the request, so that two unlocks from here never overlap.
  MutexHold hold(support.UnlockMutex());
  uint32_t device[2] = {record.major, record.minor};
  return support.DeviceIoctl(control, kHookUnlockDevice, device) != -1;
}

bool StopDiskSupport(DiskSupport& support, bool for_good, BlkHookCallback handler) {
  // State 2 is final: a later call for a temporary stop returns here and does not lower it to 1.
  if (support.DiskSupportState() == 2) return true;
  if (!DiskSupport::IsPartitionListOverridden() && support.Notifier() != nullptr &&
      handler != nullptr) {
    support.Notifier()->Uninitialize(handler);
    support.HandlerRegistered() = false;
  }
  MutexHold hold(support.DiskSupportMutex());
  support.SetDiskSupportState(for_good ? 2 : 1);
  return true;
}

}  // namespace LinuxEx
