// The kernel's own lists that the volume-manager caches rest on: block
// driver majors (/proc/devices), partitions (/proc/partitions or the file
// named by QUANDOR_PROC_PARTITIONS_LOCATION) and mounted devices
// (/proc/mounts).
#include <mntent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

#include "linux/disk_support.h"
#include "linux/kernel_text_readers.h"

namespace LinuxEx {
namespace {

constexpr char kPartitionsOverride[] = "QUANDOR_PROC_PARTITIONS_LOCATION";

}  // namespace

void DiskSupport::CacheBlockDeviceMajors() {
  caches_.block_device_majors.clear();
  FILE* file = fopen(RootPath("/proc/devices").c_str(), "r");
  if (file == nullptr) return;
  char line[1024];
  bool found = false;
  while (!found && fgets(line, sizeof(line), file) != nullptr)
    found = strstr(line, "Block devices:") != nullptr;
  if (found) {
    unsigned major = 0;
    char name[1024];
    while (fscanf(file, "%u %1023s\n", &major, name) == 2)
      caches_.block_device_majors[name] = major;
  }
  fclose(file);
}

FILE* DiskSupport::OpenPartitionList() const {
  // Read with secure_getenv: a set-id run does not take the file from its caller.
  if (const char* override_path = secure_getenv(kPartitionsOverride))
    return fopen(override_path, "r");
  return fopen(RootPath("/proc/partitions").c_str(), "r");
}

bool DiskSupport::IsPartitionListOverridden() {
  return secure_getenv(kPartitionsOverride) != nullptr;
}

void DiskSupport::CachePartitionList() {
  caches_.partition_list.clear();
  ReadPartitionRecords(OpenPartitionList(), [this](const char* name, DeviceNumber device) {
    caches_.partition_list[name] = device;
  });
}

void DiskSupport::CacheMountTable() {
  caches_.mount_table.clear();
  FILE* table = setmntent(RootPath("/proc/mounts").c_str(), "r");
  if (table == nullptr) return;
  while (mntent* entry = getmntent(table)) {
    // Only device-backed mounts: pseudo file systems and "//host/share"
    // network mounts are passed over.
    const char* device = entry->mnt_fsname;
    if (device[0] != '/' || device[1] == '/') continue;
    struct stat st;
    if (stat(entry->mnt_dir, &st) != 0) continue;
    caches_.mount_table.insert(st.st_dev);
  }
  endmntent(table);
}

std::string DiskSupport::GetPartitionNameByDevice(uint32_t major, uint32_t minor) const {
  const DeviceNumber device = MakeDevice(major, minor);
  for (const auto& [name, number] : caches_.partition_list)
    if (number == device) return name;
  return std::string();
}

}  // namespace LinuxEx
