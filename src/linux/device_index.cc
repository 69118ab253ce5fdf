// The disk a volume lies on and the volumes of a disk, found by the node
// paths (devfs names a disk's partitions beside its "disc" node).
#include "linux/device_identification.h"
#include "linux/disk_support.h"

namespace LinuxEx {
namespace {

bool IsWholeDiskRecord(const UnixVolID& record) {
  return record.partition == 0 && !record.cdrom && !record.floppy;
}

std::string DevfsBasePath(DiskSupport& support, const UnixVolID& record) {
  if (!support.DevfsInUse() || record.managed) return record.device;
  const size_t at = record.device.rfind(IsWholeDiskRecord(record) ? "/disc" : "/part");
  return at == std::string::npos ? std::string() : record.device.substr(0, at);
}

std::string DevfsSiblingPath(DiskSupport& support, const UnixVolID& record) {
  const std::string base = DevfsBasePath(support, record);
  if (base == record.device || base.empty()) return base;
  return base + (IsWholeDiskRecord(record) ? "/part" : "/disc");
}

}  // namespace

bool DiskIndexbyPart(DiskSupport& support, const UnixVolID& record, uint32_t& out) {
  MutexHold hold(support.DiskSupportMutex());
  out = 0;
  const DisksMap& disks = support.GetDisksMap();
  if (record.lvm_volume || disks.empty() || record.device.empty()) return false;
  const std::string name = DevfsSiblingPath(support, record);
  if (name.empty()) return false;
  for (const auto& [index, disk] : disks) {
    if (disk.device == name) {
      out = index;
      return true;
    }
  }
  if (support.DevfsInUse()) return false;
  size_t longest = 0;
  for (const auto& [index, disk] : disks) {
    if (!disk.device.empty() && name.rfind(disk.device, 0) == 0 && disk.device.size() > longest) {
      longest = disk.device.size();
      out = index;
    }
  }
  return longest != 0;
}

bool PartIndexesbyDisk(DiskSupport& support, const UnixVolID& record, std::vector<uint32_t>& out) {
  MutexHold hold(support.DiskSupportMutex());
  out.clear();
  if (support.GetVolsMap().empty() || record.device.empty()) return false;
  const std::string name = DevfsSiblingPath(support, record);
  if (name.empty()) return false;
  for (const auto& [index, volume] : support.GetVolsMap())
    if (volume.device.find(name) != std::string::npos && !volume.created) out.push_back(index);
  return !out.empty();
}

}  // namespace LinuxEx
