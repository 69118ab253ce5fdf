// The MD RAID cache: active arrays of /proc/mdstat with their levels,
// whether they carry partitions of their own, and their GUIDs from
// "mdadm --detail".
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "linux/command_runner.h"
#include "linux/disk_support.h"

namespace LinuxEx {
namespace {

// The order is the code: LevelCode returns the position plus 2, so "raid5" at position 4 gives 6.
// Inserting a word shifts the codes after it.
constexpr const char* kLevelWords[] = {"linear", "raid0", "raid1", "raid4",
                                       "raid5",  "raid6", "raid10"};

// The level code of a personality word: 2 to 8, or 1 when it is none.
uint32_t LevelCode(const std::string& word) {
  for (uint32_t i = 0; i < std::size(kLevelWords); ++i)
    if (word == kLevelWords[i]) return i + 2;
  return 1;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// After the array's name: ": active", with any white space around the colon.
// The position after "active" and its white space, or npos.
size_t ActiveStateEnd(const std::string& line, size_t at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at >= line.size() || line[at] != ':') return std::string::npos;
  ++at;
  while (at < line.size() && IsBlank(line[at])) ++at;
  // An inactive array fails here, because its state word begins differently. For "md0 : active
  // raid1 sda1[0]" the result points just behind "active".
  if (line.compare(at, 6, "active") != 0) return std::string::npos;
  return at + 6;
}

}  // namespace

// Names starting with "md_d" qualify at once. Others need a listed device whose name extends the
// array's and which sysfs shows beneath the array under the same number, so `partition_list` must
// be filled first.
bool DiskSupport::IsMdPartitionable(const std::string& name) {
  if (name.rfind("md_d", 0) == 0) return true;
  for (const auto& [partition, device] : caches_.partition_list) {
    if (partition.size() <= name.size() || partition.compare(0, name.size(), name) != 0) continue;
    // The name prefix alone would take md10 for a partition of md1; sysfs has md0p1 under md0 but
    // no md10 under md1.
    const std::string path = RootPath("/sys/block/") + name + "/" + partition + "/dev";
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    unsigned major = 0;
    unsigned minor = 0;
    const bool same =
        fscanf(file, "%u:%u\n", &major, &minor) == 2 && MakeDevice(major, minor) == device;
    fclose(file);
    if (same) return true;
  }
  return false;
}

std::string DiskSupport::MdArrayGuidText(const std::string& device_path) {
  std::string guid_text;
  FILE* detail = OpenTool(ToolPath("mdadm", true), {"--detail", device_path});
  if (detail == nullptr) return guid_text;
  char line[1024];
  // Reads to the end of the output, so the last acceptable UUID line wins.
  while (fgets(line, sizeof(line), detail) != nullptr) {
    const char* key = strstr(line, "UUID :");
    if (key == nullptr) continue;
    const char* word = key + 6;
    while (*word == ' ' || *word == '\t' || *word == '\n') ++word;
    std::string digits;
    // Colons are dropped and the 32 digits regrouped as 8-4-4-4-12:
    // 00112233:44556677:8899aabb:ccddeeff becomes 00112233-4455-6677-8899-aabbccddeeff.
    for (const char* c = word; *c != '\0' && *c != ' ' && *c != '\t' && *c != '\n'; ++c)
      if (*c != ':') digits += *c;
    if (digits.size() != 32) continue;
    const std::string text = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" +
                             digits.substr(12, 4) + "-" + digits.substr(16, 4) + "-" +
                             digits.substr(20, 12);
    Common::Guid guid;
    if (Common::StringToGuid(guid, text.c_str())) guid_text = text;
  }
  CloseCommandPipe(detail);
  return guid_text;
}

// Rebuilds the four MD caches, keyed by device number. They are cleared first, so an unreadable
// mdstat leaves them empty and not stale.
void DiskSupport::CacheMDStructure() {
  caches_.md_raid_arrays.clear();
  caches_.md_partitionable_arrays.clear();
  caches_.md_raid_levels.clear();
  caches_.md_raid_guids.clear();
  FILE* mdstat = fopen(RootPath("/proc/mdstat").c_str(), "r");
  if (mdstat == nullptr) return;
  char buffer[1024];
  while (fgets(buffer, sizeof(buffer), mdstat) != nullptr) {
    const std::string line = buffer;
    // Array lines start with the name in the first column; the header and the indented detail
    // lines are skipped.
    if (line.rfind("md", 0) != 0) continue;
    size_t name_end = 0;
    while (name_end < line.size() && !IsBlank(line[name_end])) ++name_end;
    if (name_end == line.size()) continue;
    const std::string name = line.substr(0, name_end);
    const bool partitionable = IsMdPartitionable(name);
    const std::string device_path = RootPath("/dev/") + name;
    struct stat st;
    // The node supplies the device number that keys the caches, so an array without one is left
    // out.
    if (stat(device_path.c_str(), &st) != 0) continue;
    const DeviceNumber device = st.st_rdev;
    const size_t words_at = ActiveStateEnd(line, name_end);
    if (words_at == std::string::npos) continue;

    uint32_t level = 1;
    bool has_member = false;
    std::istringstream words(line.substr(words_at));
    std::string word;
    while (words >> word) {
      // Only the first personality word sets the level. In "raid1 sdb1[1] sda1[0]" it becomes 3
      // and the bracketed words count as members; a word such as "(auto-read-only)" does neither.
      if (level == 1 && LevelCode(word) != 1)
        level = LevelCode(word);
      else if (word.find('[', 1) != std::string::npos)
        has_member = true;
    }
    // An array goes into one of the two sets, never both, and into neither without members; its
    // level is recorded in any case. Partitionable arrays keep their path because their partitions
    // are recognised by it.
    if (has_member) {
      if (partitionable)
        caches_.md_partitionable_arrays[device] = device_path;
      else
        caches_.md_raid_arrays.insert(device);
    }
    caches_.md_raid_levels[device] = level;
    const std::string guid_text = MdArrayGuidText(device_path);
    // An all-zero GUID is treated as none and not stored.
    Common::Guid guid{};
    if (!guid_text.empty() && Common::StringToGuid(guid, guid_text.c_str()) &&
        !(guid == Common::Guid{}))
      caches_.md_raid_guids[device] = guid;
  }
  fclose(mdstat);
}

void DiskSupport::DetectMDRaidParams(UnixVolID& record) const {
  auto level = caches_.md_raid_levels.find(record.Device());
  // 0 means the device is not a cached array, while 1 means an array whose level word was not
  // recognised.
  record.raid_level = level != caches_.md_raid_levels.end() ? level->second : 0;
  auto guid = caches_.md_raid_guids.find(record.Device());
  // Cleared first, so a record filled before does not keep an old GUID.
  memset(record.raid_guid, 0, sizeof(record.raid_guid));
  if (guid != caches_.md_raid_guids.end())
    memcpy(record.raid_guid, &guid->second, sizeof(record.raid_guid));
}

bool DiskSupport::IsMDRaidArray(const UnixVolID& record) const {
  return caches_.md_raid_arrays.count(record.Device()) != 0;
}

bool DiskSupport::IsPartitionableMDRaidArray(const UnixVolID& record) const {
  return caches_.md_partitionable_arrays.count(record.Device()) != 0;
}

bool DiskSupport::IsPartitionOfPartitionableMDRaid(const UnixVolID& record) {
  if (record.major != GetMdpMajor()) return false;
  if (record.device.rfind(dev_dir_ + "md_d", 0) != 0) return false;
  // A partition's path is an array's path with more behind it, as md_d0p1 is to md_d0; the strict
  // length test keeps the array itself from matching.
  for (const auto& [device, path] : caches_.md_partitionable_arrays)
    if (path.size() < record.device.size() && record.device.compare(0, path.size(), path) == 0)
      return true;
  return false;
}

}  // namespace LinuxEx
