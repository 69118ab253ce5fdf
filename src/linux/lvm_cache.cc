// The LVM cache: the logical volumes the kernel has active, with their own
// and their volume group's identity, from "lvm lvs" and "lvm vgs".
#include <algorithm>

#include "linux/command_runner.h"
#include "linux/disk_support.h"

namespace LinuxEx {
namespace {

void RemoveDashes(std::string& text) {
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
}

}  // namespace

void DiskSupport::CacheLVMStructure() {
  caches_.lvm_logical_volumes.clear();
  caches_.lvm_volume_info.clear();
  const std::string lvm = ToolPath("lvm", true);
  FILE* volumes =
      OpenTool(lvm, {"lvs", "--noheadings", "-o",
                     "lv_kernel_major,lv_kernel_minor,lv_name,lv_uuid,vg_name,vg_uuid"});
  if (volumes == nullptr) return;
  unsigned major = 0;
  unsigned minor = 0;
  char name[1024];
  char uuid[1024];
  char group[1024];
  char group_uuid[1024];
  // An inactive volume reports -1, read as 4294967295: a number no device has.
  while (fscanf(volumes, "%u %u %1023s %1023s %1023s %1023s\n", &major, &minor, name, uuid, group,
                group_uuid) == 6) {
    const DeviceNumber device = MakeDevice(major, minor);
    caches_.lvm_logical_volumes.insert(device);
    LvmIdentity identity{uuid, group, group_uuid};
    RemoveDashes(identity.volume_uuid);
    RemoveDashes(identity.group_uuid);
    caches_.lvm_volume_info[device] = identity;
  }
  CloseCommandPipe(volumes);

  FILE* groups = OpenTool(lvm, {"vgs", "--noheadings", "-o", "pv_name"});
  if (groups == nullptr) {
    caches_.lvm_logical_volumes.clear();
    return;
  }
  char word[1024];
  while (fscanf(groups, "%1023s\n", word) == 1) {
  }
  CloseCommandPipe(groups);
}

bool DiskSupport::IsLVMLogicalVolume(const UnixVolID& record) const {
  return caches_.lvm_logical_volumes.count(record.Device()) != 0;
}

void DiskSupport::FillLVMVolumeInfo(UnixVolID& record) const {
  auto it = caches_.lvm_volume_info.find(record.Device());
  if (it == caches_.lvm_volume_info.end()) return;
  record.group_name = it->second.group_name;
  record.group_uuid = it->second.group_uuid;
  record.volume_uuid = it->second.volume_uuid;
}

}  // namespace LinuxEx
