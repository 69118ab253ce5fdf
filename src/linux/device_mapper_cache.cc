// The device-mapper caches: nodes under /dev/mapper, names, segments and
// their backing devices, crypt, multipath and snapshot devices, read from the
// node directory and "dmsetup table"; and the mapped devices stacked on one
// disk ("dmsetup info" and "dmsetup table" per device).
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "linux/command_runner.h"
#include "linux/disk_support.h"
#include "linux/kernel_text_readers.h"

namespace LinuxEx {
namespace {

// stat follows links, so a mapper entry that links to a device node elsewhere still yields the
// number of that node. `device` is written only on success.
bool StatBlockDevice(const std::string& path, DeviceNumber& device) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  device = st.st_rdev;
  return true;
}

}  // namespace

// Reads "%u:%u %llu" legs of a striped or mirror target.
static void ReadLegs(FILE* table, unsigned legs, DeviceNumber device,
                     std::multimap<DeviceNumber, DeviceNumber>& segments) {
  // Each leg adds its own entry under the same mapped device. A leg that does not parse ends the
  // loop, and the legs read before it stay in the multimap.
  while (legs > 0) {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long offset = 0;
    if (fscanf(table, "%u:%u %llu", &major, &minor, &offset) != 3) return;
    segments.emplace(device, MakeDevice(major, minor));
    --legs;
  }
}

// Continues in the stream right after the target type and reads only what the caches need; the
// caller skips whatever is left of the line. For "0 409600 linear 8:2 2048" it starts at "8:2" and
// records 8:2 as a backing device. Target types not listed here read nothing.
void DiskSupport::ReadTargetArguments(FILE* table, const std::string& type, DeviceNumber device) {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long offset = 0;
  if (type == "linear") {
    if (fscanf(table, "%u:%u %llu", &major, &minor, &offset) == 3)
      caches_.dev_mapper_segments.emplace(device, MakeDevice(major, minor));
  } else if (type == "crypt") {
    char cipher[1024];
    char key[1024];
    unsigned long long iv_offset = 0;
    if (fscanf(table, "%1023s %1023s %llu %u:%u %llu", cipher, key, &iv_offset, &major, &minor,
               &offset) == 6) {
      // The key text is wiped before the inserts, which can throw on lack of memory and would
      // leave it on the stack.
      explicit_bzero(key, sizeof(key));
      caches_.crypt_devices.insert(device);
      caches_.dev_mapper_segments.emplace(device, MakeDevice(major, minor));
    }
    // Covers a scan that failed after the key was already read. A plain memset could be dropped by
    // the optimizer, since the buffer is not read again.
    explicit_bzero(key, sizeof(key));
  } else if (type == "snapshot") {
    unsigned major2 = 0;
    unsigned minor2 = 0;
    if (fscanf(table, "%u:%u %u:%u", &major, &minor, &major2, &minor2) == 4) {
      // Both devices named by the target are recorded as components; the snapshot device itself is
      // not, and no segment is added.
      caches_.snapshot_components.insert(MakeDevice(major, minor));
      caches_.snapshot_components.insert(MakeDevice(major2, minor2));
    }
  } else if (type == "multipath") {
    caches_.multipath_devices.insert(device);
  } else if (type == "mirror") {
    char word[1024];
    if (fscanf(table, "%1023s", word) != 1) return;
    // The log type is followed by a count of log arguments, the arguments and then the legs. In
    // "core 2 64 nosync 2 8:1 0 8:17 0" the words "64" and "nosync" are skipped, and two legs, 8:1
    // and 8:17, are read.
    if (strcmp(word, "core") != 0 && strcmp(word, "disk") != 0) return;
    unsigned log_args = 0;
    if (fscanf(table, "%u", &log_args) != 1) return;
    for (unsigned i = 0; i < log_args; ++i)
      if (fscanf(table, "%1023s", word) != 1) return;
    unsigned legs = 0;
    if (fscanf(table, "%u", &legs) != 1) return;
    ReadLegs(table, legs, device, caches_.dev_mapper_segments);
  } else if (type == "striped") {
    unsigned stripes = 0;
    unsigned chunk = 0;
    // The chunk size is read only to bring the stream to the first leg.
    if (fscanf(table, "%u", &stripes) != 1 || fscanf(table, "%u", &chunk) != 1) return;
    ReadLegs(table, stripes, device, caches_.dev_mapper_segments);
  }
}

bool DiskSupport::ReadDeviceNumberOfName(const std::string& dmsetup, const std::string& name,
                                         DeviceNumber& out) {
  // A name with a leading dash would be taken by dmsetup as an option.
  if (name.empty() || name[0] == '-') return false;
  FILE* info = OpenTool(dmsetup, {"info", "-C", "--nohead", "-omajor,minor", name});
  if (info == nullptr) return false;
  unsigned major = 0;
  unsigned minor = 0;
  const bool read = fscanf(info, "%u:%u\n", &major, &minor) == 2;
  CloseCommandPipe(info);
  if (read) out = MakeDevice(major, minor);
  return read;
}

// Works in two passes: the node directory gives number to path, then the dmsetup table gives
// names, segments and target kinds. Without a mapper directory dmsetup is not run at all.
void DiskSupport::CacheDeviceMapper() {
  caches_.dev_mapper_nodes.clear();
  caches_.dev_mapper_segments.clear();
  caches_.crypt_devices.clear();
  caches_.multipath_devices.clear();
  const std::string mapper_dir = RootPath("/dev/mapper");
  DIR* dir = opendir(mapper_dir.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "control") == 0) continue;
    const std::string path = mapper_dir + "/" + name;
    DeviceNumber device = 0;
    if (StatBlockDevice(path, device)) caches_.dev_mapper_nodes[device] = path;
  }
  closedir(dir);

  const std::string dmsetup = ToolPath("dmsetup", true);
  FILE* table = OpenTool(dmsetup, {"table", "--noheadings"});
  if (table == nullptr) return;
  for (;;) {
    DmTableLine line;
    const int fields = ScanDmTableLine(table, line);
    if (fields == EOF) break;
    if (fields == 4) {
      DeviceNumber device = 0;
      struct stat st;
      bool known = false;
      if (stat((mapper_dir + "/" + line.name).c_str(), &st) == 0) {
        device = st.st_rdev;
        known = true;
      } else {
        // A mapped device may have no node under its name; dmsetup is then asked for the number,
        // at the cost of one more process.
        known = ReadDeviceNumberOfName(dmsetup, line.name, device);
      }
      // The caches are keyed by device number, so a line whose device has none cannot be stored. A
      // device with several segments has one line for each, and their backing devices add up.
      if (known) {
        caches_.dev_mapper_names[device] = line.name;
        ReadTargetArguments(table, line.type, device);
      }
    }
    // Needed after used and unused lines alike, because the next scan must begin at the start of a
    // line.
    if (!SkipRestOfLine(table)) break;
  }
  CloseCommandPipe(table);
}

// Appends to `list` without clearing it. True means only that dmsetup could be started: a disk
// without users gives true and adds nothing.
bool DiskSupport::EnumVolumesOfDevMapperDisk(DeviceNumber disk,
                                             std::vector<MappedVolumeExtent>& list) {
  const std::string dmsetup = ToolPath("dmsetup", false);
  FILE* users = OpenTool(
      dmsetup, {"info", "--noheadings", "-o", "devnos_using_dev", "--columns", "-j",
                std::to_string(DeviceMajor(disk)), "-m", std::to_string(DeviceMinor(disk))});
  if (users == nullptr) return false;
  char line[1024];
  if (fgets(line, sizeof(line), users) != nullptr && line[0] != '\0' && line[0] != '\n') {
    const char* at = line;
    for (;;) {
      unsigned major = 0;
      unsigned minor = 0;
      int used = 0;
      // The answer is a comma-separated list such as "253:0,253:1". The first scan takes "253:0"
      // and sets `used` to 5, which leads to the comma; %n does not count towards the result.
      if (sscanf(at, "%u:%u%n", &major, &minor, &used) < 2) break;
      const DeviceNumber device = MakeDevice(major, minor);
      // LVM logical volumes are left out here, so their cache must be filled before this call.
      if (caches_.lvm_logical_volumes.count(device) == 0) {
        FILE* table =
            OpenTool(dmsetup, {"table", "-j", std::to_string(major), "-m", std::to_string(minor)});
        if (table != nullptr) {
          unsigned start = 0;
          unsigned long long length = 0;
          unsigned long long offset = 0;
          unsigned backing_major = 0;
          unsigned backing_minor = 0;
          char type[64];
          // Six fields fit only a target whose arguments begin with a device and an offset, such
          // as "0 409600 linear 8:2 2048", which gives length 409600 and offset 2048. A striped
          // line fails at its stripe count and adds nothing.
          if (fscanf(table, "%u %llu %63s %u:%u %llu\n", &start, &length, type, &backing_major,
                     &backing_minor, &offset) == 6)
            list.push_back({device, length, offset});
          CloseCommandPipe(table);
        }
      }
      at += used;
      if (*at != ',') break;
      ++at;
      if (*at == '\n' || *at == '\0') break;
    }
  }
  CloseCommandPipe(users);
  return true;
}

bool DiskSupport::EnumVolumesOfDevMapperPath(const std::string& path,
                                             std::vector<MappedVolumeExtent>& list) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return EnumVolumesOfDevMapperDisk(st.st_rdev, list);
}

bool DiskSupport::IsDevMapperMultipathDevice(const UnixVolID& record) const {
  return caches_.multipath_devices.count(record.Device()) != 0;
}

bool DiskSupport::IsDevMapperCryptDevice(const UnixVolID& record) const {
  return caches_.crypt_devices.count(record.Device()) != 0;
}

bool DiskSupport::IsSnapshotComponent(const UnixVolID& record) const {
  return caches_.snapshot_components.count(record.Device()) != 0;
}

bool DiskSupport::IsMappedSegmentBackingDevice(DeviceNumber device) const {
  // The multimap is keyed by the mapped device, so finding a backing device takes a walk over its
  // values.
  for (const auto& [mapped, backing] : caches_.dev_mapper_segments)
    if (backing == device) return true;
  return false;
}

bool DiskSupport::IsMountedMappedVolume(const UnixVolID& record) const {
  const DeviceNumber device = record.Device();
  // True only for the top of a stack: the device is mounted, has recorded segments, and no other
  // recorded mapping lies on it.
  return caches_.mount_table.count(device) != 0 && caches_.dev_mapper_segments.count(device) != 0 &&
         !IsMappedSegmentBackingDevice(device);
}

}  // namespace LinuxEx
