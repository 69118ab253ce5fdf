// The kernel device tables: devfs, /proc/scsi, /proc/devices majors, whole
// disk names, sysfs drivers, optical nodes, the GRUB map and node aliases.
#include "linux/device_tables.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

#include "linux/device_identification.h"

namespace LinuxEx {
namespace {

// stat follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// reached.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string LastComponent(const std::string& text) {
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Both ends belong to the range: InRange(71, 65, 71) is true.
bool InRange(uint32_t value, uint32_t low, uint32_t high) {
  return value >= low && value <= high;
}

// Whole-disk rule of the controllers whose partitions end in "p<n>".
bool NoPartitionSuffix(const std::string& last, const char* pattern, int fields) {
  // sscanf returns how many numbers it stored, so only a name with all its fields, the partition
  // number included, reaches `fields`. With "c%dd%dp%d" and 3, "c0d0" stores two and is a whole
  // disk, while "c0d0p1" stores three and is not.
  int a = 0;
  int b = 0;
  int c = 0;
  return sscanf(last.c_str(), pattern, &a, &b, &c) != fields;
}

// Reads at most `limit` bytes and keeps any line end. A file that cannot be opened gives the same
// empty string as an empty one, so callers cannot tell the two apart.
std::string ReadSmallFile(const std::string& path, size_t limit) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return std::string();
  std::string text(limit, '\0');
  const size_t got = fread(text.data(), 1, limit, file);
  fclose(file);
  text.resize(got);
  return text;
}

std::string ReadLinkText(const std::string& path) {
  char target[4096];
  // readlink writes no terminating zero, so the string is built from the returned length. A path
  // that is missing or is not a link gives an empty string.
  const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
  if (length < 0) return std::string();
  return std::string(target, static_cast<size_t>(length));
}

}  // namespace

// The table is cached, but as long as it shows no mdp major every call reads it again, so a major
// that turns up later is still found. The returned reference is to the shared member, whose
// contents a later reload replaces.
const ProcDeviceMajors& DiskSupport::Majors() {
  if (!majors_read_ || majors_.mdp == 0) {
    majors_ = ReadProcDevices();
    majors_read_ = true;
  }
  return majors_;
}

// Works as Majors() does, but keyed on the power major: the reload is skipped only once that one
// is known. It replaces the whole table, the other majors included.
void DiskSupport::LookForPowerPathMajor() {
  if (majors_read_ && majors_.power != 0) return;
  majors_ = ReadProcDevices();
  majors_read_ = true;
}

// The marker under /devfs is looked for first and wins over one under /dev. With neither, the
// device directory stays as it was and devfs counts as unused.
void DetectDevFS(DiskSupport& support) {
  if (Exists(support.RootPath("/devfs/.devfsd"))) {
    support.SetDevfs(true, support.RootPath("/devfs/"));
  } else if (!Exists(support.RootPath("/dev/.devfsd"))) {
    support.SetDevfs(false, support.DevDir());
  } else {
    // With both conditions met, devfs is reported as not in use although its marker exists; the
    // directory is set to /dev/ in either case.
    const bool mandrake =
        Exists(support.RootPath("/etc/mandrake-release")) && support.IsKernel26OrLater();
    support.SetDevfs(!mandrake, support.RootPath("/dev/"));
  }
}

// Works in two passes over the same records. The first goes by the adapter directories and may
// change `interface` or clear `valid`; the second, for kernel 2.6 or later, goes by the device
// list. Both look only at records whose interface is still SCSI, so one turned into USB or
// FireWire by the first pass is left alone by the second.
void parse_proc_scsi(DiskSupport& support, std::vector<UnixVolID>& records) {
  const std::string scsi = support.RootPath("/proc/scsi/");
  if (DIR* dir = opendir(scsi.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      uint32_t kind = 0;
      if (strncmp(entry->d_name, "usb-storage", 11) == 0) kind = kInterfaceUsb;
      if (strncmp(entry->d_name, "sbp2", 4) == 0) kind = kInterface1394;
      if (strncmp(entry->d_name, "aacraid", 7) == 0) kind = kInterfaceScsi;
      if (kind == 0) continue;
      for (UnixVolID& record : records) {
        if (record.interface != kInterfaceScsi) continue;
        // An adapter directory holds one entry per host number: a readable
        // /proc/scsi/usb-storage/2 turns every SCSI record of host 2 into a USB one.
        const std::string host = scsi + entry->d_name + "/" + std::to_string(record.host);
        if (access(host.c_str(), R_OK) != 0) continue;
        if (kind == kInterfaceScsi) {
          record.valid = 0;
        } else {
          record.interface = kind;
        }
      }
    }
    closedir(dir);
  }
  if (!support.IsKernel26OrLater()) return;
  FILE* list = fopen((scsi + "scsi").c_str(), "r");
  if (list == nullptr) return;
  char line[1024];
  while (fgets(line, sizeof(line), list) != nullptr) {
    int host = 0, channel = 0, id = 0, lun = 0;
    // Lines that do not give all four numbers, such as the heading of the list, are passed over
    // until the next device starts.
    if (sscanf(line, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d", &host, &channel, &id, &lun) !=
        4)
      continue;
    char type[1024];
    // The second read overwrites the first, so `type` ends up holding the second line after the
    // address, the one that names the device type. A list that ends too early stops the pass.
    if (fgets(type, sizeof(type), list) == nullptr || fgets(type, sizeof(type), list) == nullptr)
      break;
    for (UnixVolID& record : records) {
      if (record.interface != kInterfaceScsi || record.host != static_cast<uint32_t>(host) ||
          record.target != static_cast<uint32_t>(id) || record.lun != static_cast<uint32_t>(lun))
        continue;
      if (strstr(type, "Direct-Access") != nullptr || strstr(type, "RAID") != nullptr) {
        record.valid = 0;
      } else if (strstr(type, "CD-ROM") != nullptr) {
        record.removable = 1;
        record.cdrom = 1;
      }
    }
  }
  fclose(list);
}

bool IsMdMajor(uint32_t major) {
  return major == 9;
}

bool IsMdpMajor(DiskSupport& support, uint32_t major) {
  return major == 60 || major == support.Majors().mdp;
}

bool IsDeviceMapperMajor(DiskSupport& support, uint32_t major) {
  return major == support.Majors().device_mapper;
}

bool IsMdOrDmMajor(DiskSupport& support, uint32_t major) {
  return IsMdMajor(major) || IsDeviceMapperMajor(support, major);
}

bool IsOpticalMajor(uint32_t major) {
  return major == 11 || InRange(major, 15, 18) || major == 20 || InRange(major, 23, 29) ||
         major == 32;
}

bool IsIdeMajor(uint32_t major) {
  return major == 3 || major == 22 || major == 33 || major == 34 || major == 56 || major == 57 ||
         InRange(major, 88, 91);
}

bool IsScsiDiskMajor(uint32_t major) {
  return major == 8 || InRange(major, 65, 71) || InRange(major, 128, 135);
}

// Only a nonzero major is remembered, so while the driver is absent each call reads the file
// again. The lock is held for the whole read, which keeps `known` consistent between threads.
uint32_t GetKvdiskMajor(DiskSupport& support, bool read_again) {
  // Never destroyed: the change handler may ask on the event monitor's
  // thread while the process's static objects go at exit.
  static Mutex* const mutex = new Mutex;
  static uint32_t known = 0;
  MutexHold hold(*mutex);
  if (!read_again && known != 0) return known;
  FILE* devices = fopen(support.RootPath("/proc/devices").c_str(), "r");
  if (devices == nullptr) return 0;
  char line[256];
  uint32_t found = 0;
  while (found == 0 && fgets(line, sizeof(line), devices) != nullptr) {
    line[strcspn(line, "\n")] = 0;
    // The text after the last blank must be exactly the driver name, so a longer name that merely
    // contains it does not match. A line such as "252 kvdisk" gives 252.
    const char* blank = strrchr(line, ' ');
    if (blank == nullptr || strcmp(blank + 1, "kvdisk") != 0) continue;
    unsigned value = 0;
    if (sscanf(line, " %u", &value) == 1) found = value;
  }
  fclose(devices);
  if (found != 0) known = found;
  return found;
}

// The order of the tests matters: rules tied to a major or to a devfs name come before the general
// one, by which a name ending in a digit is a partition. `name` may be a kernel name or a path;
// most rules look at its last component or its last character.
bool IsWholeDiskName(DiskSupport& support, uint32_t major, const std::string& name) {
  if (IsDeviceMapperMajor(support, major)) {
    bool in_map = false;
    {
      // The lock covers only the walk over the map and is released before IsMappedDeviceQvd is
      // called. A mapped device that fails this test goes on to the name rules below.
      MutexHold hold(support.DiskSupportMutex());
      for (const auto& [index, disk] : support.GetDisksMap()) in_map |= disk.device == name;
    }
    if (!in_map && !support.IsMappedDeviceQvd(name)) return true;
  }
  if (IsOpticalMajor(major)) return true;
  const std::string last = LastComponent(name);
  // Under devfs the last component alone tells: "disc" is the whole disk and "part1" a partition,
  // whatever the major.
  if (last == "disc") return true;
  if (last.rfind("part", 0) == 0) return false;
  if (name.size() < 3) return false;
  const bool ends_in_digit = isdigit(static_cast<unsigned char>(name.back())) != 0;
  if (IsIdeMajor(major)) return !ends_in_digit;
  if (IsMdOrDmMajor(support, major)) return false;
  if (IsScsiDiskMajor(major)) return !ends_in_digit;
  // Whole disks of these majors end in a digit themselves (c0d0, mmcblk0), so the last character
  // cannot decide and the "p<n>" part is looked for instead.
  if (InRange(major, 72, 79) || InRange(major, 104, 111) || InRange(major, 48, 55))
    return NoPartitionSuffix(last, "c%dd%dp%d", 3);
  if (major == 114) return NoPartitionSuffix(last, "d%dp%d", 2);
  if (major == 179) return NoPartitionSuffix(last, "mmcblk%dp%d", 2);
  const size_t ndas = name.find("ndas");
  if (ndas != std::string::npos) {
    const size_t dash = name.rfind('-');
    // Only the text after the last dash counts: "ndas-1234-0" is a whole disk, while
    // "ndas-1234-0p1" has a 'p' there and falls to the digit rule, which makes it a partition.
    if (dash != std::string::npos && dash > ndas && name.find('p', dash) == std::string::npos)
      return true;
  }
  return !ends_in_digit;
}

// Virtual whole disks are ruled out first, then the known kinds of volume are accepted even
// without a name in the partition list. Any other device needs a name, and is a volume when that
// name is not a whole disk's.
bool IsVolumeDevice(DiskSupport& support, uint32_t major, uint32_t minor) {
  const std::string name = support.GetPartitionNameByDevice(major, minor);
  UnixVolID record = support.NewRecord(major, minor);
  if (support.IsDevMapperMultipathDevice(record) || support.IsDMRaidSet(record) ||
      support.IsPartitionableMDRaidArray(record))
    return false;
  const bool special = support.IsMultipathOrDMRaidVolume(record) ||
                       support.IsPartitionOfPartitionableMDRaid(record) ||
                       support.IsEVMSVolume(record);
  if (special || name.empty()) return special;
  return !IsWholeDiskName(support, major, name);
}

// The "device" link is relative to the block directory, so it is joined to that directory before
// realpath resolves it. A name without such a link gives an empty string.
std::string GetSysfsDevicePathOfName(DiskSupport& support, const std::string& name) {
  const std::string block = support.RootPath("/sys/block/") + name + "/";
  const std::string link = ReadLinkText(block + "device");
  if (link.empty()) return std::string();
  char resolved[PATH_MAX];
  if (realpath((block + link).c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

std::string GetSysfsDevicePath(DiskSupport& support, const std::string& path) {
  return GetSysfsDevicePathOfName(support, LastComponent(path));
}

// A device below a SCSI host is served by that host's driver, so the host is tried first; for
// others the target of the "driver" link gives the name.
std::string GetHostDriverName(DiskSupport& support, const std::string& name) {
  const std::string sysfs = GetSysfsDevicePathOfName(support, name);
  if (sysfs.empty()) return std::string();
  // Look for the host only below the root, whose own name is not the device's.
  const std::string root = support.RootPath("");
  const size_t from = sysfs.rfind(root, 0) == 0 ? root.size() : 0;
  const size_t host = sysfs.find("/host", from);
  if (host != std::string::npos) {
    // The offset skips "/host" and the conversion stops at the next slash:
    // ".../host2/target2:0:0/..." gives 2 and so the proc_name of host2.
    const unsigned long number = strtoul(sysfs.c_str() + host + 5, nullptr, 10);
    return ReadSmallFile(
        support.RootPath("/sys/class/scsi_host/host") + std::to_string(number) + "/proc_name", 511);
  }
  return LastComponent(ReadLinkText(sysfs + "/driver"));
}

bool IsVirtioBlk(DiskSupport& support, uint32_t major, uint32_t minor) {
  if (!support.Majors().virtblk_present) return false;
  const std::string name = support.GetPartitionNameByDevice(major, minor);
  if (name.empty()) return false;
  // Compared as a prefix because the name may carry a line end when it comes from proc_name.
  return GetHostDriverName(support, name).rfind("virtio_blk", 0) == 0;
}

// An optical major is tried directly in the device directory and then under cdroms/; an IDE major
// only under cdroms/. `name` changes only on success, when it becomes the full path.
bool FindCdromNode(DiskSupport& support, uint32_t major, std::string& name) {
  const std::string a = support.DevDir() + name;
  const std::string b = support.DevDir() + "cdroms/" + name;
  if (IsOpticalMajor(major)) {
    if (access(a.c_str(), R_OK) == 0) {
      name = a;
      return true;
    }
  } else if (!IsIdeMajor(major)) {
    return false;
  }
  if (access(b.c_str(), R_OK) != 0) return false;
  name = b;
  return true;
}

void MakeDevfsIdeName(DiskSupport& support, const std::string& old_name, std::string& out) {
  uint32_t host = 0, bus = 0, target = 0;
  ParseIdeAddressFromName(old_name, host, bus, target);
  std::string text = "ide/host0/bus0/target0/lun0/";
  // The fixed offsets 8, 13 and 21 are the digits after "host", "bus" and "target"; any change to
  // the template must move them too. Each number has room for one digit.
  text[8] = static_cast<char>('0' + host);
  text[13] = static_cast<char>('0' + bus);
  text[21] = static_cast<char>('0' + target);
  out = support.DevDir() + text;
  std::string media;
  if (old_name.size() >= 3 && ReadIdeMedia(support, bus, old_name[2], media)) {
    // The media text still has its line end, hence the "\n" in the comparisons. With any other
    // media the path stays at the lun directory.
    if (media == "cdrom\n") out += "cd";
    if (media == "disk\n") out += "disc";
  }
}

bool RunQuietly(DiskSupport& support, const char* program) {
  const std::string path = support.FindTool(program, false);
  if (path.empty()) return false;
  return support.RunToolArgs(path, {}) == 0;
}

FILE* OpenGrubDeviceMap(DiskSupport& support, bool regenerate) {
  if (regenerate) {
    // The results are ignored: a missing or failing tool just leaves whatever map exists to be
    // opened below.
    RunQuietly(support, "grub-mkdevicemap");
    RunQuietly(support, "grub2-mkdevicemap");
  }
  FILE* map = fopen(support.RootPath("/boot/grub/device.map").c_str(), "r");
  if (map == nullptr) map = fopen(support.RootPath("/boot/grub2/device.map").c_str(), "r");
  return map;
}

// The numbers are collected first and assigned only after hd0 is known to be there, so a refused
// map leaves every disk untouched. "(hd1) /dev/sdb" gives the disk with sdb's device number a `bn`
// of 129.
bool ParseGrubDeviceMap(DisksMap& disks, FILE* map) {
  if (map == nullptr) return false;
  std::map<long long, DeviceNumber> numbers;
  char line[4096];
  while (fgets(line, sizeof(line), map) != nullptr) {
    int drive = 0;
    if (sscanf(line, "(hd%d)", &drive) != 1) continue;
    // sscanf reports success once the number is read, even if the bracket after it is missing, so
    // the bracket is checked for here.
    const char* path = strchr(line, ')');
    if (path == nullptr) continue;
    ++path;
    while (*path != 0 && isspace(static_cast<unsigned char>(*path))) ++path;
    const size_t length = strcspn(path, " \t\r\n\v\f");
    if (length == 0) continue;
    struct stat st;
    // stat follows links, so a map entry may name the disk through a link; entries that do not
    // lead to a block device are skipped.
    if (stat(std::string(path, length).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    // emplace keeps the first usable entry when a drive number appears twice.
    numbers.emplace(static_cast<long long>(drive) + 128, st.st_rdev);
  }
  if (numbers.find(128) == numbers.end()) return false;
  for (const auto& [bn, device] : numbers) {
    for (auto& [index, disk] : disks) {
      if (disk.major == DeviceMajor(device) && disk.minor == DeviceMinor(device)) {
        disk.bn = static_cast<uint32_t>(bn);
        break;
      }
    }
  }
  return true;
}

// Recurses into subdirectories and matches by device number, so a link chain of any length counts
// by where it ends. Nothing checks for links already listed: a second call over the same directory
// adds them again.
void CollectDeviceLinks(DisksMap& disks, const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = directory + entry->d_name;
    struct stat st;
    // lstat sees a link to a directory as a link, so the recursion enters real directories only
    // and cannot loop. Dangling links fail the stat further down and are skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CollectDeviceLinks(disks, path + "/");
      continue;
    }
    if (!S_ISLNK(st.st_mode) || stat(path.c_str(), &st) != 0) continue;
    for (auto& [index, disk] : disks) {
      if (disk.major == DeviceMajor(st.st_rdev) && disk.minor == DeviceMinor(st.st_rdev))
        disk.aliases.push_back(path);
    }
  }
  closedir(dir);
}

}  // namespace LinuxEx
