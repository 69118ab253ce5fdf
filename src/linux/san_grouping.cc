// SAN and multipath grouping of SCSI disks.
#include "linux/san_grouping.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>

#include "linux/device_index.h"
#include "linux/device_tables.h"

namespace LinuxEx {
namespace {

using Sector = std::array<unsigned char, 512>;

// A short read counts as a failure, so a caller that gets true has all 512 bytes and can compare
// whole sectors.
bool ReadFirstSector(const std::string& path, Sector& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, out.data(), out.size());
  close(fd);
  return got == static_cast<ssize_t>(out.size());
}

bool Readable(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

// The parent of a sysfs directory, or empty at the root (of the test root).
std::string Parent(DiskSupport& support, const std::string& directory) {
  // The walks up sysfs end on the empty result. Without a test root, "/sys/block" gives "/sys",
  // whose own parent is empty because its only slash is at 0. With the root "/tmp/t", "/tmp/t/sys"
  // gives empty, so a walk never climbs out of the root.
  const size_t slash = directory.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  std::string parent = directory.substr(0, slash);
  if (parent.size() <= support.Root().size()) return std::string();
  return parent;
}

bool CanBeMultipath(const UnixVolID& disk) {
  switch (disk.interface) {
    case kInterfaceAtapi:
    case kInterfaceAta:
    case kInterfaceUsb:
    case kInterfaceSata:
      return false;
    default:
      return true;
  }
}

// Asks about the first disk of a group only, looking in its own sysfs directory and then in each
// one above it. Levels without a readable vendor file are passed over.
bool IsMsftGroup(DiskSupport& support, const UnixVolID& first) {
  for (std::string level = GetSysfsDevicePath(support, first.device); !level.empty();
       level = Parent(support, level)) {
    FILE* vendor = fopen((level + "/vendor").c_str(), "r");
    if (vendor == nullptr) continue;
    char word[5] = {};
    // At most four characters are read, which fits `word` with its NUL, so a longer vendor text
    // that begins with "Msft" matches too.
    const bool msft = fscanf(vendor, "%4s", word) == 1 && std::string(word) == "Msft";
    fclose(vendor);
    if (msft) return true;
  }
  return false;
}

void MarkPath(UnixVolID& disk) {
  disk.in_raid = 1;
  disk.san = 1;
}

// The first member of a group is a path too when a disk without identifier
// (a multipath device) has its size and its first sector.
void MarkFirstWhenMultipathed(UnixVolID& first,
                              const std::multimap<uint64_t, UnixVolID*>& by_size) {
  // Only disks of equal size are candidates, and without one the first member's device is not even
  // opened.
  auto [begin, end] = by_size.equal_range(first.size);
  if (begin == end) return;
  Sector first_bytes;
  if (!ReadFirstSector(first.device, first_bytes)) return;
  for (auto at = begin; at != end; ++at) {
    Sector bytes;
    if (ReadFirstSector(at->second->device, bytes) && bytes == first_bytes) {
      MarkPath(first);
      return;
    }
  }
}

}  // namespace

// The mode is a reference into the support, so the syntax that answers for one disk is used for
// the next ones. Mode 0 passes a "/block" path, mode 1 the device node, and mode 2 tries both in
// that order.
std::string GetScsiId(DiskSupport& support, const UnixVolID& disk) {
  const std::string dev = support.RootPath("/dev");
  // The added slash keeps a path that merely begins with the same letters, such as "/device/sda",
  // from passing. The cut below relies on this prefix: "/dev/sda" becomes "/block/sda".
  if (disk.device.rfind(dev + "/", 0) != 0) return std::string();
  const std::string scsi_id = support.FindTool("scsi_id", true);
  int& mode = support.ScsiIdMode();
  std::string answer;
  if (mode == 0 || mode == 2) {
    answer =
        ReadCommandFirstLine(support, scsi_id, {"-gus", "/block" + disk.device.substr(dev.size())});
    // Leaving mode 2 here also skips the second syntax below, which would overwrite the answer.
    if (!answer.empty()) mode = 0;
  }
  if (mode == 1 || mode == 2) {
    answer = ReadCommandFirstLine(support, scsi_id, {"-gu", disk.device});
    if (!answer.empty()) mode = 1;
  }
  if (answer.find(' ') != std::string::npos) return std::string();
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

// Starts above the disk's own directory and lets the nearest ancestor with vendor, device and
// class files decide. Controllers further up are not looked at, and a vendor number that cannot be
// read gives false.
bool SkipScsiId(DiskSupport& support, const UnixVolID& disk) {
  const std::string sysfs = GetSysfsDevicePath(support, disk.device);
  if (sysfs.empty()) return false;
  for (std::string level = Parent(support, sysfs); !level.empty(); level = Parent(support, level)) {
    if (!Readable(level + "/vendor") || !Readable(level + "/device") || !Readable(level + "/class"))
      continue;
    FILE* vendor = fopen((level + "/vendor").c_str(), "r");
    if (vendor == nullptr) return false;
    unsigned number = 0;
    const bool read = fscanf(vendor, "%x", &number) == 1;
    fclose(vendor);
    return read && (number == 0x1103 || number == 0x13C1);
  }
  return false;
}

// Compares every later member with the first, so the group must not be empty, and a group of one
// gives false. A sector that cannot be read counts as a difference: in doubt the disks stay
// separate and MarkSAN marks none of them.
bool FirstBytesOfDisk(DiskSupport& support, const std::vector<const UnixVolID*>& group) {
  const UnixVolID& first = *group.front();
  const bool msft = IsMsftGroup(support, first);
  Sector first_bytes;
  bool first_read = false;
  bool first_ok = false;
  for (size_t i = 1; i < group.size(); ++i) {
    // The size test comes before the reads, so a mismatch here costs no disk access.
    if (msft && group[i]->size != first.size) return true;
    if (!first_read) {
      first_ok = ReadFirstSector(first.device, first_bytes);
      first_read = true;
    }
    Sector bytes;
    if (!first_ok || !ReadFirstSector(group[i]->device, bytes) || bytes != first_bytes) return true;
  }
  return false;
}

// Sorts the disks by identifier, then marks the surplus paths of each group. Both multimaps hold
// pointers into `disks`, so marks land in the caller's records and the map must not lose entries
// meanwhile.
void MarkSAN(DiskSupport& support, DisksMap& disks) {
  std::multimap<std::string, UnixVolID*> by_id;
  std::multimap<uint64_t, UnixVolID*> by_size;
  for (auto& [index, disk] : disks) {
    std::string id;
    // The interface test comes first so that scsi_id is not run for ATA, SATA, ATAPI or USB disks.
    // These end up in `by_size` along with the disks that gave no identifier.
    if (CanBeMultipath(disk) && !SkipScsiId(support, disk)) id = GetScsiId(support, disk);
    if (id.empty())
      by_size.emplace(disk.size, &disk);
    else
      by_id.emplace(id, &disk);
  }
  for (auto at = by_id.begin(); at != by_id.end();) {
    const auto end = by_id.upper_bound(at->first);
    std::vector<const UnixVolID*> group;
    for (auto member = at; member != end; ++member) group.push_back(member->second);
    if (group.size() > 1 && !FirstBytesOfDisk(support, group)) {
      // The first member stays unmarked and stands for the unit, unless a disk in `by_size` turns
      // out to be the same storage. With sda and sdb sharing an identifier, sdb is marked; if dm-0
      // has no identifier but the size and first sector of sda, sda is marked too and dm-0
      // remains.
      for (auto member = std::next(at); member != end; ++member) MarkPath(*member->second);
      MarkFirstWhenMultipathed(*at->second, by_size);
    }
    at = end;
  }
}

}  // namespace LinuxEx
