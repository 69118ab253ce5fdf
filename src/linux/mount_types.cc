// File-system types of mounted volumes.
#include "linux/mount_types.h"

#include <sys/stat.h>

#include <unordered_map>

#include "linux/simple_file.h"

namespace LinuxEx {

bool ApplyMountTypes(DiskSupport& support, VolsMap& map) {
  std::vector<MountEntry> entries;
  if (!ReadMountTable(support.Root(), entries)) return false;
  // Keyed by the low 32 bits of the device number.
  std::unordered_map<uint32_t, std::string> types;
  for (const MountEntry& entry : entries) {
    struct stat st;
    if (stat(entry.device.c_str(), &st) == 0) types[static_cast<uint32_t>(st.st_rdev)] = entry.type;
  }
  for (auto& [index, record] : map) {
    record.aliases.clear();
    auto at = types.find(static_cast<uint32_t>(record.Device()));
    if (at != types.end()) record.fstype = at->second;
  }
  return true;
}

}  // namespace LinuxEx
