// Device nodes and human names of the records of the disk support.
#include "linux/device_naming.h"

#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "linux/device_handle.h"
#include "linux/device_tables.h"

namespace LinuxEx {
namespace {

bool IsBlockDeviceNumbered(const struct stat& st, DeviceNumber device) {
  return S_ISBLK(st.st_mode) && st.st_rdev == device;
}

// How long a node the kernel makes itself is waited for while the kernel
// has its device, and how often it is looked at meanwhile.
constexpr int kKernelNodeWaitMs = 1000;
constexpr int kKernelNodePollMs = 20;

// Whether `directory` is a devtmpfs, whose nodes the kernel makes when a
// device comes and removes when it goes. A node made there by anyone else
// is never removed by the kernel: it stays after its device has gone and
// names whatever device later gets its number (a partition's numbers are
// given out afresh), and it keeps the kernel from making the right one.
bool IsKernelDeviceDirectory(DiskSupport& support, const std::string& directory) {
  struct stat dir;
  if (stat(directory.c_str(), &dir) != 0) return false;
  FILE* table = setmntent(support.RootPath("/proc/mounts").c_str(), "r");
  if (table == nullptr) return false;
  bool kernel = false;
  for (mntent* entry; !kernel && (entry = getmntent(table)) != nullptr;) {
    struct stat st;
    kernel = std::strcmp(entry->mnt_type, "devtmpfs") == 0 && stat(entry->mnt_dir, &st) == 0 &&
             st.st_dev == dir.st_dev;
  }
  endmntent(table);
  return kernel;
}

// Whether the kernel still has the block device: its sysfs entry goes when
// it goes.
bool KernelHasDevice(DiskSupport& support, DeviceNumber device) {
  const std::string entry =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  return access(support.RootPath(entry.c_str()).c_str(), F_OK) == 0;
}

// Waits for the kernel's node of `device` at `path`; true when it is there.
// The kernel makes a node before the partition list shows its device and
// removes it as the device goes, so a node missing is mostly a device going
// (the wait ends as soon as the kernel no longer has it: a disk whose many
// partitions go while they are enumerated costs no second each).
bool AwaitKernelNode(DiskSupport& support, const std::string& path, DeviceNumber device) {
  for (int waited = 0;; waited += kKernelNodePollMs) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && IsBlockDeviceNumbered(st, device)) return true;
    if (waited >= kKernelNodeWaitMs || !KernelHasDevice(support, device)) return false;
    support.Sleeper().Sleep(kKernelNodePollMs);
  }
}

// Makes the block node; false when the path holds a directory or mknod fails.
bool MakeNode(const std::string& path, DeviceNumber device) {
  // The path itself, not what a link there points to, is what goes.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    unlink(path.c_str());
  }
  return mknod(path.c_str(), S_IFBLK | 0660, device) == 0;
}

// The prefix of the devfs name of an interface; null for the others.
const char* InterfacePrefix(uint32_t interface) {
  switch (interface) {
    case kInterfaceSata:
      return "sata";
    case kInterfaceScsi:
      return "scsi";
    case kInterfaceUsb:
      return "usb";
    case kInterface1394:
      return "firewire";
    case kInterfaceRaid:
      return "raid";
    default:
      return nullptr;
  }
}

std::string NumberedName(DiskSupport& support, const char* prefix, const UnixVolID& record) {
  const uint32_t number =
      support.Numbering().NumberOf(prefix, record.bus, record.host, record.target, record.lun);
  return prefix + std::to_string(number);
}

// The partition number after the last "/part" of a devfs node, appended to
// the name ("p" before it for the numbered names).
void AppendPartition(const UnixVolID& record, bool ata, std::string& name) {
  const size_t at = record.device.rfind("/part");
  if (at == std::string::npos) return;
  if (!ata) name += 'p';
  name += record.device.substr(at + 5);
}

void AssignDevfsName(DiskSupport& support, UnixVolID& record) {
  if (const char* prefix = InterfacePrefix(record.interface)) {
    std::string name = NumberedName(support, prefix, record);
    AppendPartition(record, false, name);
    record.hname = name;
  } else if (record.interface == kInterfaceAta) {
    std::string name = "hd";
    name += static_cast<char>('a' + IdeDriveIndex(record.major, record.minor));
    AppendPartition(record, true, name);
    record.hname = name;
  } else if (IsDeviceMapperMajor(support, record.major)) {
    // A mapped device keeps the name of its mapper node.
  } else if (IsMdMajor(record.major)) {
    record.hname = "md" + std::to_string(record.minor);
  } else {
    std::string name = NumberedName(support, "unknown", record);
    AppendPartition(record, false, name);
    record.hname = name;
  }
}

}  // namespace

bool IsSafeDeviceName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string FindDevice(const std::string& dir, DeviceNumber device) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return std::string();
  std::string found;
  while (const dirent64* entry = readdir64(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) == 0 && IsBlockDeviceNumbered(st, device)) {
      found = name;
      break;
    }
  }
  closedir(listing);
  return found;
}

void SetDevName(DiskSupport& support, UnixVolID& record, const std::string& name) {
  if (!IsSafeDeviceName(name)) {
    record.device.clear();
    return;
  }
  record.device = support.DevDir() + name;
  std::string cdrom = name;
  if (FindCdromNode(support, record.major, cdrom)) {
    record.device = cdrom;
    return;
  }
  const DeviceNumber device = record.Device();
  if (IsDeviceMapperMajor(support, record.major)) {
    const std::string mapper = support.DevDir() + "mapper";
    const std::string entry = FindDevice(mapper, device);
    if (!entry.empty()) {
      record.device = mapper + "/" + entry;
      record.hname = entry;
      return;
    }
  }
  record.hname = name;
  struct stat st;
  const bool present = stat(record.device.c_str(), &st) == 0;
  if (present && IsBlockDeviceNumbered(st, device)) return;
  // A node the kernel keeps is its own to make: a device without one is
  // going (or its node was taken away), and another device's node there is
  // one the kernel is about to remove or one it never made (a conflict, as
  // below).
  if (IsKernelDeviceDirectory(support, support.DevDir())) {
    if (!AwaitKernelNode(support, record.device, device)) record.device.clear();
    return;
  }
  if (present && S_ISBLK(st.st_mode)) {
    // A node of another device is a conflict, not ours to replace.
    record.device.clear();
    return;
  }
  if (!MakeNode(record.device, device)) record.device.clear();
}

void AssignHNames(DiskSupport& support, std::map<uint32_t, UnixVolID>& map) {
  const size_t dev_length = support.DevDir().size();
  for (auto& [index, record] : map) {
    // Optical and floppy drives keep the names their scans gave them
    // (CDRW1, Floppy1), which the media lists show.
    if (record.cdrom || record.floppy) continue;
    if (support.DevfsInUse()) {
      AssignDevfsName(support, record);
    } else if (!IsDeviceMapperMajor(support, record.major)) {
      record.hname =
          record.device.size() > dev_length ? record.device.substr(dev_length) : std::string();
    }
  }
}

}  // namespace LinuxEx
