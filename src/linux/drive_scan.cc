// The floppy and optical drive scans of the disks enumeration.
#include "linux/drive_scan.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "linux/device_handle.h"
#include "linux/device_identification.h"

namespace LinuxEx {
namespace {

constexpr int kFloppyNodes = 8;
constexpr int kOpticalNodes = 32;
constexpr int kIdeNodes = 8;

bool Resolve(const std::string& path, std::string& out) {
  char resolved[PATH_MAX];
  // A missing node fails here and is passed over by the scans. Links are followed, so a record
  // carries the path of the final node.
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  out = resolved;
  return true;
}

// Whether the node is a floppy drive: the drive type has a name.
bool IsFloppyDrive(DiskSupport& support, const std::string& path) {
  // O_NONBLOCK lets the open succeed with no disk in the drive.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char name[16] = {};
  // The name need not be terminated within its 16 bytes, so strnlen bounds it. The text "(null)"
  // is what the driver gives for a node without a drive type.
  const bool named = support.DeviceIoctl(fd, kFdGetDrvTyp, name) == 0 &&
                     std::string(name, strnlen(name, sizeof name)) != "(null)";
  close(fd);
  return named;
}

// The drive status of an optical node; negative when it is none.
int OpticalDriveStatus(DiskSupport& support, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // The slot selector travels by value in the pointer argument; it is not an address.
  const int status =
      support.DeviceIoctl(fd, kCdromDriveStatus, reinterpret_cast<void*>(uintptr_t{kCdslCurrent}));
  close(fd);
  return status;
}

std::vector<std::string> OpticalCandidates(DiskSupport& support) {
  std::vector<std::string> candidates;
  for (int n = 0; n < kOpticalNodes; ++n) {
    if (n < kIdeNodes)
      candidates.push_back(support.RootPath("/dev/hd") + static_cast<char>('a' + n));
    candidates.push_back(support.RootPath("/dev/sr") + std::to_string(n));
    candidates.push_back(support.RootPath("/dev/scd") + std::to_string(n));
  }
  // Byte order puts "sr10" before "sr2" and "scd0" before "sr0", so a drive with both kinds of
  // node is met under its scd name first.
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

// Names the drive by whether it records; false when it cannot be opened.
bool NameOpticalDrive(DiskSupport& support, UnixVolID& record, int number) {
  DeviceFileHolder file = support.Devices().GetDeviceEntry(record)->AcquireMain();
  if (!file) return false;
  const int capabilities = file->File().Ioctl(kCdromGetCapability);
  // A failed request gives a negative value, and -1 has all the mask bits set, so the sign is
  // checked first.
  if (capabilities >= 0 && (capabilities & kCdWritableCapabilities) != 0) record.writable_media = 1;
  record.hname = (record.writable_media ? "CDRW" : "CD") + std::to_string(number);
  return true;
}

}  // namespace

void ScanFloppies(DiskSupport& support, DisksMap& disks) {
  // With 5 as the highest key the first drive found is stored at 6; in an empty map it is stored
  // at 1.
  uint32_t index = disks.empty() ? 0 : disks.rbegin()->first;
  // Counts the drives found, not the nodes tried: if only fd1 is a drive, it is named Floppy1.
  int count = 1;
  for (int n = 0; n < kFloppyNodes; ++n) {
    std::string path;
    if (!Resolve(support.RootPath("/dev/fd") + std::to_string(n), path)) continue;
    if (!IsFloppyDrive(support, path)) continue;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    UnixVolID record = support.NewRecord(major(st.st_rdev), minor(st.st_rdev));
    record.device = path;
    record.removable = 1;
    record.writable_media = 1;
    record.floppy = 1;
    record.cdrom = 0;
    DetectDeviceInfo(support, record);
    record.hname = "Floppy" + std::to_string(count);
    disks[++index] = std::move(record);
    ++count;
  }
}

// Recorders and readers share one counter, so a recorder followed by a reader gives CDRW1 and CD2.
// The counter moves only when a record is stored, so a drive that could not be opened leaves no
// gap in the numbers.
void ScanCD(DiskSupport& support, DisksMap& disks) {
  uint32_t index = disks.empty() ? 0 : disks.rbegin()->first;
  int count = 1;
  std::set<dev_t> examined;
  for (const std::string& candidate : OpticalCandidates(support)) {
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    if (examined.count(st.st_rdev) != 0) continue;
    std::string path;
    if (!Resolve(candidate, path)) continue;
    // Marked before the status query, so that a second node of the same device is not queried
    // again. A candidate whose path did not resolve stays unmarked and may still be found through
    // another node.
    examined.insert(st.st_rdev);
    if (OpticalDriveStatus(support, path) < 0) continue;
    UnixVolID record = support.NewRecord(major(st.st_rdev), minor(st.st_rdev));
    record.device = path;
    record.cdrom = 1;
    record.removable = 1;
    record.writable_media = 0;
    DetectDeviceInfo(support, record);
    const bool named = NameOpticalDrive(support, record, count);
    // No descriptor of the scan stays open.
    support.Devices().Erase(record.major, record.minor);
    if (!named) continue;
    disks[++index] = std::move(record);
    ++count;
  }
}

}  // namespace LinuxEx
