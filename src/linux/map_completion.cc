// The completion half of the enumeration and LoadMaps itself: numbering,
// the post-processing of disks and volumes, the PowerPath filter, names and
// the publication through the refresh that keeps indexes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "linux/bios_numbers.h"
#include "linux/command_runner.h"
#include "linux/device_handle.h"
#include "linux/device_identification.h"
#include "linux/device_naming.h"
#include "linux/device_tables.h"
#include "linux/drive_scan.h"
#include "linux/fs_guess.h"
#include "linux/load_maps.h"
#include "linux/map_refresh.h"
#include "linux/mbr_geometry.h"
#include "linux/mount_types.h"
#include "linux/raid_marking.h"
#include "linux/san_grouping.h"
#include "linux/scan_lines.h"
#include "linux/startup_steps.h"
#include "linux/volume_io.h"

namespace LinuxEx {
namespace {

using RecordMap = std::map<uint32_t, UnixVolID>;

uint32_t HighestIndex(const RecordMap& map) {
  return map.empty() ? 0 : map.rbegin()->first;
}

std::string AfterLastSlash(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// USB disks behind SCSI emulation, then the list numbered from 1 (sorted by
// node path on a first enumeration only).
RecordMap Number(DiskSupport& support, bool disks, std::vector<UnixVolID>& list) {
  if (!list.empty()) {
    parse_proc_scsi(support, list);
    for (UnixVolID& record : list)
      if (record.interface == kInterfaceScsi &&
          GetSysfsDevicePath(support, record.device).find("/usb") != std::string::npos)
        record.interface = kInterfaceUsb;
  }
  const RecordMap& global = disks ? support.GetDisksMap() : support.GetVolsMap();
  if (global.empty()) std::stable_sort(list.begin(), list.end(), CompareDevicePath);
  RecordMap fresh;
  uint32_t index = 0;
  for (UnixVolID& record : list) fresh.emplace(++index, std::move(record));
  return fresh;
}

bool HasDevice(const RecordMap& map, uint32_t major, uint32_t minor) {
  return std::any_of(map.begin(), map.end(), [&](const auto& entry) {
    return entry.second.major == major && entry.second.minor == minor;
  });
}

// SCSI disk nodes of the device directory that the partition list does not
// show (a disk without medium, for example).
void AddUnlistedScsiDisks(DiskSupport& support, DisksMap& fresh) {
  DIR* dir = opendir(support.DevDir().c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.' && strncmp(entry->d_name, "sd", 2) == 0)
      names.emplace_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = support.DevDir() + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    UnixVolID record = support.NewRecord(major(st.st_rdev), minor(st.st_rdev));
    record.device = path;
    if (!IsWholeDiskName(support, record.major, name) ||
        HasDevice(fresh, record.major, record.minor))
      continue;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    close(fd);
    DetectDeviceType(support, record);
    support.Devices().GetDeviceEntry(record, O_NONBLOCK);
    DetectDeviceInfo(support, record);
    fresh.emplace(HighestIndex(fresh) + 1, std::move(record));
  }
}

bool IsLunz(const unsigned char* data) {
  return memcmp(data + 8, "DGC     ", 8) == 0 && memcmp(data + 16, "LUNZ            ", 16) == 0;
}

// Pseudo LUNs go; removable media are marked. The devices without
// `removable` are counted, the first of them remembered.
void WalkInquiries(DiskSupport& support, DisksMap& fresh, size_t& fixed, uint32_t& first_fixed) {
  fixed = 0;
  first_fixed = 0;
  for (auto it = fresh.begin(); it != fresh.end();) {
    UnixVolID& record = it->second;
    const DeviceEntryRef entry = support.Devices().GetDeviceEntry(record);
    const unsigned char* inquiry = entry->GetInquiry(record);
    const unsigned char* data = inquiry == nullptr ? nullptr : inquiry + kInquiryDataOffset;
    if (data != nullptr && IsLunz(data)) {
      support.Devices().Erase(record.major, record.minor);
      it = fresh.erase(it);
      continue;
    }
    if (data != nullptr && record.valid && (data[1] & 0x80) != 0) record.removable = 1;
    if (!record.removable && fixed++ == 0) first_fixed = it->first;
    ++it;
  }
}

// The short name PowerPath reports: a disk's node name, a volume's up to
// its first digit.
std::string ShortName(const UnixVolID& record, bool disks) {
  std::string name = AfterLastSlash(record.device);
  if (!disks) {
    const auto digit = std::find_if(name.begin(), name.end(),
                                    [](char c) { return isdigit(static_cast<unsigned char>(c)); });
    name.erase(digit, name.end());
  }
  return name;
}

void Drop(DiskSupport& support, RecordMap& fresh, RecordMap::iterator& it) {
  VolumeIo(support, it->second).ReleaseResources();
  it = fresh.erase(it);
}

bool NamesFileSystem(DiskSupport& support, const std::string& path) {
  const char* name = GuessFSOfDevice(support, path);
  return name != nullptr && name[0] != 0;
}

// A PowerPath disk is kept when one of its partitions 1 to 16 has a file
// system.
bool FindFSOnDisk(DiskSupport& support, const std::string& device) {
  for (int n = 1; n <= 16; ++n)
    if (NamesFileSystem(support, device + std::to_string(n))) return true;
  return false;
}

// The native paths behind each PowerPath device, by "powermt display".
void CollectPowerPathNames(DiskSupport& support, uint32_t power, const RecordMap& fresh) {
  std::vector<std::string>& names = support.PowerPathNativeNames();
  names.clear();
  const std::string powermt = support.FindTool("powermt", false);
  for (const auto& [index, record] : fresh) {
    if (record.major != power) continue;
    FILE* output =
        support.OpenToolArgs(powermt, {"display", "dev=" + AfterLastSlash(record.device)});
    if (output == nullptr) continue;
    char line[512];
    std::string name;
    while (fgets(line, sizeof line, output) != nullptr)
      if (ParsePowerPathLine(line, name)) names.push_back(name);
    CloseCommandPipe(output);
  }
}

// No descriptor a probe opened stays open.
void CloseProbeFiles(DiskSupport& support, RecordMap& fresh) {
  for (auto& [index, record] : fresh) support.Devices().GetDeviceEntry(record)->CloseFiles();
}

// Releases what was left open and publishes the map: merged into a global
// map that has entries, else copied over it.
bool Publish(DiskSupport& support, bool disks, RecordMap& fresh) {
  RecordMap& global = disks ? support.GetDisksMap() : support.GetVolsMap();
  if (!global.empty() && !fresh.empty())
    return disks ? RefreshDisksMap(support, global, fresh) : RefreshVolsMap(support, global, fresh);
  // Every device is gone: they give up their descriptors, as in a refresh.
  for (auto& [index, gone] : global) {
    VolumeIo(support, gone).ReleaseResources();
    support.Devices().Erase(gone.major, gone.minor);
  }
  global = std::move(fresh);
  return true;
}

// The drives alone, while the snapshot module's control device is not open:
// the optical and floppy drives scanned into a new map that is published
// like any other, so a second call replaces them instead of adding them
// again.
bool LoadDrivesOnly(DiskSupport& support) {
  DisksMap fresh;
  ScanCD(support, fresh);
  ScanFloppies(support, fresh);
  CloseProbeFiles(support, fresh);
  return Publish(support, true, fresh);
}

}  // namespace

void PostProcessDisks(DiskSupport& support, DisksMap& fresh) {
  ScanCD(support, fresh);
  ScanFloppies(support, fresh);
  if (support.IsKernel26OrLater()) AddUnlistedScsiDisks(support, fresh);
  if (!fresh.empty()) {
    size_t fixed = 0;
    uint32_t first_fixed = 0;
    WalkInquiries(support, fresh, fixed, first_fixed);
    AssignBiosNumbers(support, fresh, fixed, first_fixed);
    for (auto& [index, disk] : fresh)
      if (!disk.removable) GuessGeometryFromMBR(support, disk);
  }
  MarkRAIDDrives(support, fresh, support.GetVolsMap());
  MarkSAN(support, fresh);
}

void PostProcessVolumes(DiskSupport& support, VolsMap& fresh) {
  uint32_t next = HighestIndex(fresh);
  for (const auto& [index, disk] : support.GetDisksMap())
    if (disk.whole_disk_fs && !disk.removable) fresh.emplace(++next, disk);
  if (ApplyMountTypes(support, fresh)) CollectDeviceLinks(fresh, support.DevDir());
  MarkRAIDDrives(support, support.GetDisksMap(), fresh);
}

void FilterPowerPath(DiskSupport& support, bool disks, RecordMap& fresh) {
  const uint32_t power = support.Majors().power;
  if (power == 0) return;
  if (disks) CollectPowerPathNames(support, power, fresh);
  for (const std::string& name : support.PowerPathNativeNames()) {
    for (auto it = fresh.begin(); it != fresh.end();) {
      if (ShortName(it->second, disks) == name)
        Drop(support, fresh, it);
      else
        ++it;
    }
  }
  for (auto it = fresh.begin(); it != fresh.end();) {
    const UnixVolID& record = it->second;
    const bool keep = record.major != power || (disks ? FindFSOnDisk(support, record.device)
                                                      : NamesFileSystem(support, record.device));
    if (keep)
      ++it;
    else
      Drop(support, fresh, it);
  }
}

bool LoadMaps(DiskSupport& support, int disks) {
  MutexHold hold(support.DiskSupportMutex());
  const int64_t start = support.Now();
  const bool for_disks = disks == 1;
  if (support.ControlFd() == -1 && !support.RunsWithoutControlDevice())
    return LogExecTime(support, for_disks ? LoadDrivesOnly(support) : true, start);
  support.LookForPowerPathMajor();
  std::vector<UnixVolID> list;
  if (!ScanDevices(support, for_disks, list)) return false;
  RecordMap fresh = Number(support, for_disks, list);
  if (for_disks)
    PostProcessDisks(support, fresh);
  else
    PostProcessVolumes(support, fresh);
  FilterPowerPath(support, for_disks, fresh);
  AssignHNames(support, fresh);
  CloseProbeFiles(support, fresh);
  return LogExecTime(support, Publish(support, for_disks, fresh), start);
}

}  // namespace LinuxEx
