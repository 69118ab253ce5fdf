// The file-system guess on a device node and on a disk.
#include "linux/fs_guess.h"

#include <fcntl.h>
#include <unistd.h>

#include "linux/device_handle.h"
#include "linux/disk_support.h"

namespace LinuxEx {
namespace {

constexpr uint32_t kFsSwap = 16;

}  // namespace

const char* FSTypeName(uint32_t type) {
  switch (type) {
    case 1:
      return "reiser4";
    case 2:
      return "reiserfs";
    case 3:
      return "jfs";
    case 4:
      return "ext4";
    case 5:
      return "ext3";
    case 6:
      return "ext2";
    case 7:
      return "hfsplus";
    case 8:
      return "hfsx";
    case 9:
      return "xfs";
    case 10:
      return "ntfs";
    case 12:
      return "hpfs";
    case 13:
    case 14:
      return "vfat";
    case 17:
      return "gfs2";
    case 19:
      return "oracleasm";
    default:
      return nullptr;
  }
}

const char* GuessFSOfDevice(DiskSupport& support, const std::string& path) {
  if (!support.Detector()) return nullptr;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DeviceSectors device;
  device.fd = fd;
  int sector_size = 0;
  // When the request fails or gives no positive size, sectorSize keeps its default, and the
  // divisions below use that.
  if (support.DeviceIoctl(fd, kBlkSszGet, &sector_size) == 0 && sector_size > 0)
    device.sectorSize = sector_size;
  uint64_t bytes = 0;
  unsigned long units = 0;
  if (support.DeviceIoctl(fd, kBlkGetSize64, &bytes) == 0) {
    device.size = bytes / static_cast<uint64_t>(device.sectorSize);
  } else if (support.DeviceIoctl(fd, kBlkGetSize, &units) == 0) {
    // This request counts units of 512 bytes: 2048 units with 4096-byte sectors give 2048 * 512 /
    // 4096 = 256 sectors. Widening first keeps the product from overflowing where long has 32
    // bits.
    device.size = uint64_t{units} * 512 / static_cast<uint64_t>(device.sectorSize);
  }
  uint32_t type = 0;
  const bool detected = support.Detector()(device, type);
  close(fd);
  if (!detected) return nullptr;
  // Swap has no mount type, but the disk guess keeps it as "swap".
  if (type == kFsSwap) return "swap";
  return FSTypeName(type);
}

void GuessFS(DiskSupport& support, const std::string& path, std::string& out) {
  const char* name = GuessFSOfDevice(support, path);
  // A null name becomes empty text, so an earlier result in `out` does not survive a failed guess.
  out = name != nullptr ? name : "";
}

bool DetectDiskFileSystem(DiskSupport& support, UnixVolID& disk) {
  std::string found;
  const size_t length = disk.device.size();
  for (const auto& [index, volume] : support.GetVolsMap()) {
    if (volume.device.compare(0, length, disk.device) != 0) continue;
    GuessFS(support, volume.device, found);
    // Keeps the text before the first comma, or all of it when there is none, as find then returns
    // npos.
    found = found.substr(0, found.find(','));
    if (found.empty()) continue;
    disk.fstype = found;
    // A swap volume sets the type and ends the search like any other, but leaves fs_device as it
    // was.
    if (found != "swap") disk.fs_device = volume.device;
    break;
  }
  // The disk's own surface is read only while fstype is still empty, so it replaces neither a type
  // found on a volume nor one the record already had.
  if (disk.fstype.empty()) {
    GuessFS(support, disk.device, found);
    disk.fstype = found.substr(0, found.find(','));
    if (!disk.fstype.empty() && disk.fstype != "swap") disk.fs_device = disk.device;
  }
  return !disk.fstype.empty();
}

}  // namespace LinuxEx
