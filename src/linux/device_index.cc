// Index lookups over the two maps. The disk a volume lies on and the volumes
// of a disk are found by the node paths (devfs names a disk's partitions
// beside its "disc" node).
#include "linux/device_index.h"

#include <cstdio>

#include "linux/command_runner.h"

namespace LinuxEx {
namespace {

// A record that fails this test is handled as a volume by the devfs functions below, so its node
// is searched for "/part" instead of "/disc".
bool IsWholeDiskRecord(const UnixVolID& record) {
  return record.partition == 0 && !record.cdrom && !record.floppy;
}

}  // namespace

std::string DevfsBasePath(DiskSupport& support, const UnixVolID& record) {
  if (!support.DevfsInUse() || record.managed) return record.device;
  // The last marker counts: "/dev/discs/disc0/disc" gives "/dev/discs/disc0", while a search from
  // the front would already stop at "/discs".
  const size_t at = record.device.rfind(IsWholeDiskRecord(record) ? "/disc" : "/part");
  return at == std::string::npos ? std::string() : record.device.substr(0, at);
}

std::string DevfsSiblingPath(DiskSupport& support, const UnixVolID& record) {
  const std::string base = DevfsBasePath(support, record);
  // A base equal to the node means no devfs naming applies, and an empty one means the marker was
  // not found; both go back unchanged. A node that was really cut is shorter, so it cannot be
  // mistaken for the first case.
  if (base == record.device || base.empty()) return base;
  // A volume gets a complete node name, but a disk gets only the prefix "/part", to be matched
  // against nodes with any number behind it.
  return base + (IsWholeDiskRecord(record) ? "/part" : "/disc");
}

namespace {

template <typename Match>
bool FirstIndex(DiskSupport& support, int disks, uint32_t& out, Match match) {
  MutexHold hold(support.DiskSupportMutex());
  // Zero is also what a failed search leaves, so callers must go by the returned flag and not by
  // the index.
  out = 0;
  const auto& map = disks == 1 ? support.GetDisksMap() : support.GetVolsMap();
  for (const auto& [index, entry] : map) {
    if (match(entry)) {
      out = index;
      return true;
    }
  }
  return false;
}

}  // namespace

bool IndexbyDev(DiskSupport& support, const UnixVolID& record, int disks, uint32_t& out) {
  return FirstIndex(support, disks, out, [&](const UnixVolID& entry) {
    return entry.major == record.major && entry.minor == record.minor;
  });
}

bool IndexbyPath(DiskSupport& support, const UnixVolID& record, int disks, uint32_t& out) {
  return FirstIndex(support, disks, out,
                    [&](const UnixVolID& entry) { return entry.device == record.device; });
}

// Takes no lock itself, unlike the lookups above. A path without a record changes nothing.
void SetBiosNumber(std::map<uint32_t, UnixVolID>& map, const std::string& path, uint32_t number) {
  for (auto& [index, entry] : map) {
    if (entry.device == path) {
      entry.bn = number;
      return;
    }
  }
}

bool IsSpecialVolume(DiskSupport& support, const UnixVolID& record) {
  return support.IsMultipathOrDMRaidVolume(record) ||
         support.IsPartitionOfPartitionableMDRaid(record) || support.IsEVMSVolume(record);
}

bool IsVirtualDiskPath(DiskSupport& support, const std::string& path) {
  {
    // The lock covers only the walk over the map and is released before the device mapper query
    // below, which starts external tools.
    MutexHold hold(support.DiskSupportMutex());
    for (const auto& [index, disk] : support.GetDisksMap())
      if (disk.device == path) return false;
  }
  return support.IsMappedDeviceQvd(path).Code() == 0;
}

std::string ReadCommandFirstLine(DiskSupport& support, const std::string& path,
                                 std::vector<std::string> args) {
  FILE* output = support.OpenToolArgs(path, std::move(args));
  if (output == nullptr) return std::string();
  char line[256];
  std::string text;
  if (fgets(line, sizeof line, output) != nullptr) text = line;
  CloseCommandPipe(output);
  return text;
}

// Looks for an exact node first, then for the longest disk node that begins the volume's name.
// With disks "/dev/sda" and "/dev/sdaa", the volume "/dev/sdaa1" begins with both, and the longer
// one wins.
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
  // Under devfs the sibling is a full "disc" node, so a prefix match would prove nothing.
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
  // Cleared before the checks, so a false answer comes with an empty list.
  out.clear();
  if (support.GetVolsMap().empty() || record.device.empty()) return false;
  const std::string name = DevfsSiblingPath(support, record);
  if (name.empty()) return false;
  for (const auto& [index, volume] : support.GetVolsMap())
    if (volume.device.find(name) != std::string::npos && !volume.created) out.push_back(index);
  return !out.empty();
}

}  // namespace LinuxEx
