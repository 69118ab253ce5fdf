// Queries through dmsetup: the device number of a mapped device, the linear
// mapped devices by the device they map onto, and the check whether a mapped
// device is one of the system's own virtual disks: a linear mapping named
// after its backing device with "_qvd" and a number.
#include <sys/stat.h>

#include "common/number_parse.h"
#include "linux/command_runner.h"
#include "linux/disk_support.h"
#include "linux/kernel_text_readers.h"

namespace LinuxEx {
namespace {

// Device numbers of the partitions list whose names contain `base`.
std::vector<DeviceNumber> PartitionsNamedLike(const std::string& partitions,
                                              const std::string& base) {
  std::vector<DeviceNumber> found;
  ReadPartitionRecords(fopen(partitions.c_str(), "r"), [&](const char* name, DeviceNumber device) {
    // A substring match is loose: "sda1" also finds "sda10". The caller therefore compares the
    // numbers with the real backing device.
    if (std::string(name).find(base) != std::string::npos) found.push_back(device);
  });
  return found;
}

}  // namespace

Common::Error DiskSupport::GetMappedDeviceId(const std::string& name, DeviceNumber& out) {
  if (name.empty() || name[0] == '-')
    return Common::Error(kMappedDeviceNotFound, OV_PLACE("GetMappedDeviceId"));
  FILE* info = OpenTool(ToolPath("dmsetup", true), {"info", name});
  if (info == nullptr) return Common::Error(kDmsetupNotStarted, OV_PLACE("GetMappedDeviceId"));
  // Stays the answer unless the number line is found; `out` is then left untouched.
  Common::Error result(kMappedDeviceNotFound, OV_PLACE("GetMappedDeviceId"));
  for (;;) {
    unsigned major = 0;
    unsigned minor = 0;
    // A line that does not begin with this label gives 0 fields, and the fgets below discards its
    // remainder before the next try. The blanks in the format match any run of padding before the
    // numbers.
    const int fields = fscanf(info, "Major, minor: %u, %u", &major, &minor);
    if (fields == 2) {
      out = MakeDevice(major, minor);
      result = Common::Error();
      break;
    }
    char rest[1024];
    if (fields == EOF || fgets(rest, sizeof(rest), info) == nullptr) break;
  }
  CloseCommandPipe(info);
  return result;
}

// Starts one more dmsetup for each linear line while the table is still being read, so the cost
// grows with the number of mappings. The result is empty when the tool does not start.
std::map<DeviceNumber, std::vector<MappedDevice>> DiskSupport::GetLinearMappings() {
  std::map<DeviceNumber, std::vector<MappedDevice>> table;
  FILE* output = OpenTool(ToolPath("dmsetup", true), {"table", "--noheadings"});
  if (output == nullptr) return table;
  for (;;) {
    DmTableLine line;
    const int fields = ScanDmTableLine(output, line);
    if (fields == EOF) break;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long offset = 0;
    if (fields == 4 && std::string(line.type) == "linear" &&
        fscanf(output, "%u:%u %llu", &major, &minor, &offset) == 3) {
      MappedDevice entry;
      entry.path = dev_dir_ + "mapper/" + line.name;
      entry.backing = MakeDevice(major, minor);
      // A device whose own number is not known could match nothing asked for.
      if (!GetMappedDeviceId(entry.path, entry.device))
        table[entry.backing].push_back(std::move(entry));
    }
    if (!SkipRestOfLine(output)) break;
  }
  CloseCommandPipe(output);
  return table;
}

// Success means a virtual disk, and `first` tells whether its number is 1. The name must have the
// right form and its base must lead to the device really mapped onto. Only linear mappings are
// searched, so other targets end as not found.
Common::Error DiskSupport::IsMappedDeviceQvdPrivate(DeviceNumber device, bool& first) {
  first = false;
  const MappedDevice* found = nullptr;
  // `found` points into this map, which must therefore live until the end of the function.
  const auto table = GetLinearMappings();
  for (const auto& [backing, list] : table) {
    for (const MappedDevice& entry : list)
      if (found == nullptr && entry.device == device) found = &entry;
  }
  if (found == nullptr) return Common::Error(kMappedDeviceNotFound, OV_PLACE("IsMappedDeviceQvd"));
  const Common::Error not_virtual(kNotVirtualDisk, OV_PLACE("IsMappedDeviceQvd"));
  const size_t slash = found->path.rfind('/');
  if (slash == std::string::npos) return not_virtual;
  const std::string name = found->path.substr(slash + 1);
  const size_t marker = name.rfind('_');
  // The last underscore must stand directly before "qvd": "sda3_qvd2" passes and has the base
  // "sda3".
  if (marker == std::string::npos || name.compare(marker + 1, 3, "qvd") != 0) return not_virtual;
  const size_t last_p = name.rfind('p');
  // A "p" behind "qvd" rejects the name, as in "sda3_qvd2p1". One before it belongs to the base
  // and is accepted: in "nvme0n1p3_qvd1" the last "p" is at 7 and "qvd" at 10.
  if (last_p != std::string::npos && last_p > name.find("qvd")) return not_virtual;
  const std::string base = name.substr(0, marker);

  bool backed = false;
  for (DeviceNumber partition : PartitionsNamedLike(RootPath("/proc/partitions"), base))
    backed = backed || partition == found->backing;
  DeviceNumber base_device = 0;
  // The base may itself be a mapped device, which the partitions list need not show under its
  // mapper name, so dmsetup is asked for its number. An error converts to true here and rejects
  // the name.
  if (!backed && (GetMappedDeviceId(base, base_device) || base_device != found->backing))
    return not_virtual;

  uint64_t number = 0;
  const std::string digits = name.substr(name.rfind("qvd") + 3);
  // Digits that do not parse leave `first` false, yet the device still counts as a virtual disk.
  if (Common::StringToUInt64(number, digits.c_str(), 10)) first = number == 1;
  return Common::Error();
}

Common::Error DiskSupport::IsMappedDeviceQvd(DeviceNumber device) {
  bool first = false;
  return IsMappedDeviceQvdPrivate(device, first);
}

Common::Error DiskSupport::IsMappedDeviceQvd(const std::string& path) {
  // A path without the device directory in front is taken as relative to it, so "mapper/sda3_qvd1"
  // works as well as the full path.
  const std::string full = path.rfind(dev_dir_, 0) == 0 ? path : dev_dir_ + path;
  struct stat st;
  if (stat(full.c_str(), &st) != 0)
    return Common::Error(kMappedDeviceNotFound, OV_PLACE("IsMappedDeviceQvd"));
  return IsMappedDeviceQvd(st.st_rdev);
}

}  // namespace LinuxEx
