// The refresh of every volume-manager cache in its order, the caches that
// belong to no one tool's part (multipath volumes, DRBD backing disks,
// PowerPath native paths, EVMS nodes) and the tests that combine caches.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "linux/command_runner.h"
#include "linux/disk_support.h"

namespace LinuxEx {

// Rebuilds lookup tables keyed by device number, then answers questions about a record by finding
// its Device() in them. The tables come from the output of the DRBD and PowerPath tools, from the
// nodes below /dev/evms and from the multipath disks cached earlier in the refresh. Order matters:
// the DRBD step reads block_device_majors and partition_list, and the multipath step reads
// multipath_devices, so whatever fills those has to run first. A cache lookup starts no tool, so
// it reflects the last refresh and not the present state of the system.
void DiskSupport::CacheMPathStructure() {
  CacheBlockDeviceMajors();
  CachePartitionList();
  CacheMountTable();
  CacheDeviceMapper();
  CacheEVMSStructure();
  CacheDRBDStructure();
  CacheLVMStructure();
  CacheMDStructure();
  CacheDMStructure();
  CacheMultipathVolumes();
  CachePowerPathStructure();
}

// A disk whose extents cannot be listed is skipped and the others are still cached. If two disks
// report the same volume device, the later extent replaces the earlier one.
void DiskSupport::CacheMultipathVolumes() {
  caches_.multipath_volumes.clear();
  for (DeviceNumber device : caches_.multipath_devices) {
    std::vector<MappedVolumeExtent> extents;
    if (!EnumVolumesOfDevMapperDisk(device, extents)) continue;
    for (const MappedVolumeExtent& extent : extents)
      caches_.multipath_volumes[extent.device] = {extent.length, extent.offset};
  }
}

void DiskSupport::CacheDRBDStructure() {
  caches_.drbd_backing_disks.clear();
  auto driver = caches_.block_device_majors.find("drbd");
  if (driver == caches_.block_device_majors.end()) return;
  // Stored before the tool is looked up, so IsDRBDDevice recognises DRBD nodes even on a system
  // without drbdadm.
  caches_.drbd_major = driver->second;
  const std::string drbdadm = ToolPath("drbdadm", true);
  if (drbdadm.empty()) return;
  for (const auto& [name, device] : caches_.partition_list) {
    if (DeviceMajor(device) != caches_.drbd_major) continue;
    FILE* output = OpenTool(drbdadm, {"sh-udev", "minor-" + std::to_string(DeviceMinor(device))});
    if (output == nullptr) continue;
    char key[64];
    char value[4091];
    // The widths are one below the buffer sizes to leave room for the terminator. A line
    // "DISK=sda1" gives key "DISK" and value "sda1"; the trailing newline in the format skips
    // white space, so the next key starts at its first letter.
    while (fscanf(output, "%63[^=]=%4090s\n", key, value) == 2) {
      if (strcasecmp(key, "disk") != 0) continue;
      struct stat st;
      if (stat((RootPath("/dev/") + value).c_str(), &st) == 0)
        caches_.drbd_backing_disks.insert(st.st_rdev);
      // The first disk entry settles this minor, whether or not its node exists; the pipe is still
      // closed below.
      break;
    }
    CloseCommandPipe(output);
  }
}

void DiskSupport::CachePowerPathStructure() {
  caches_.powerpath_native_devices.clear();
  FILE* output = OpenTool(ToolPath("powermt", false), {"display", "dev=all"});
  if (output == nullptr) return;
  char line[1024];
  while (fgets(line, sizeof(line), output) != nullptr) {
    const char* at = line;
    while (*at == ' ') ++at;
    // Device rows begin with a number, so headings and separators drop out here. From "  2 lpfc
    // sdc" the third field, sdc, is looked up below dev_dir_.
    if (!isdigit(static_cast<unsigned char>(*at))) continue;
    unsigned number = 0;
    char first[1024];
    char native[1024];
    if (sscanf(at, "%u %1023s %1023s", &number, first, native) != 3) continue;
    struct stat st;
    if (stat((dev_dir_ + native).c_str(), &st) == 0)
      caches_.powerpath_native_devices.insert(st.st_rdev);
  }
  CloseCommandPipe(output);
}

void DiskSupport::CacheEVMSDirectory(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string path = directory + "/" + entry->d_name;
    struct stat st;
    // stat follows symbolic links, so a link to a block node is cached under the node's own
    // number. The block test also drops "." and "..".
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      caches_.evms_volumes[st.st_rdev] = path;
  }
  closedir(dir);
}

void DiskSupport::CacheEVMSStructure() {
  CacheEVMSDirectory(RootPath("/dev/evms"));
  CacheEVMSDirectory(RootPath("/dev/evms/cciss"));
  const std::string lvm2 = RootPath("/dev/evms/lvm2");
  DIR* dir = opendir(lvm2.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    // Without this test ".." would scan /dev/evms again and store its volumes under paths that
    // begin with the lvm2 prefix, which FillEVMSVolumeNames would then take for LVM2 volumes.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    const std::string path = lvm2 + "/" + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) CacheEVMSDirectory(path);
  }
  closedir(dir);
}

bool DiskSupport::IsMultipathVolume(const UnixVolID& record) const {
  return caches_.multipath_volumes.count(record.Device()) != 0;
}

// Leaves the record untouched when the device is not a multipath volume.
bool DiskSupport::DetectMPathVolumeParams(UnixVolID& record) const {
  auto it = caches_.multipath_volumes.find(record.Device());
  if (it == caches_.multipath_volumes.end()) return false;
  record.start = it->second.offset;
  record.size = it->second.length;
  return true;
}

bool DiskSupport::IsMultipathOrDMRaidVolume(const UnixVolID& record) const {
  return IsMultipathVolume(record) || IsDMRaidVolume(record);
}

bool DiskSupport::DetectVolumeParams(UnixVolID& record) const {
  if (IsMultipathVolume(record)) return DetectMPathVolumeParams(record);
  if (IsDMRaidVolume(record)) return DetectDMRaidVolumeParams(record);
  return false;
}

bool DiskSupport::IsDRBDDevice(const UnixVolID& record) const {
  return record.major == caches_.drbd_major;
}

bool DiskSupport::IsDRBDBackingDisk(const UnixVolID& record) const {
  return caches_.drbd_backing_disks.count(record.Device()) != 0;
}

bool DiskSupport::IsPowerPathNativeDevice(const UnixVolID& record) const {
  return caches_.powerpath_native_devices.count(record.Device()) != 0;
}

bool DiskSupport::IsEVMSVolume(const UnixVolID& record) const {
  return caches_.evms_volumes.count(record.Device()) != 0;
}

void DiskSupport::FillEVMSVolumeNames(UnixVolID& record) const {
  auto it = caches_.evms_volumes.find(record.Device());
  if (it == caches_.evms_volumes.end()) return;
  record.device = it->second;
  // rfind with position 0 is a prefix test. LVM2 volumes take their device-mapper name, or an
  // empty one if none is cached.
  if (it->second.rfind(RootPath("/dev/evms/lvm2"), 0) == 0) {
    auto name = caches_.dev_mapper_names.find(record.Device());
    record.hname = name != caches_.dev_mapper_names.end() ? name->second : std::string();
  } else {
    // Drops the device directory: with dev_dir_ at "/dev/", "/dev/evms/vol1" becomes "evms/vol1".
    record.hname = it->second.substr(dev_dir_.size());
  }
}

bool DiskSupport::IsDMInternalDevice(const UnixVolID& record) const {
  return IsDMRaidInternalDevice(record) || IsSnapshotComponent(record);
}

bool DiskSupport::IsUsedByVolumeManager(const UnixVolID& record) const {
  if (IsPowerPathNativeDevice(record) || IsDRBDBackingDisk(record)) return true;
  // Backing a mapped segment counts as use, except for a DM RAID set or a device-mapper multipath
  // device, which back their own volumes.
  if (IsMappedSegmentBackingDevice(record.Device()) && !IsDMRaidSet(record))
    return !IsDevMapperMultipathDevice(record);
  return false;
}

}  // namespace LinuxEx
