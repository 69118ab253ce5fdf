// The dmraid cache: firmware RAID sets with their model text, the volumes on
// them, the sub-sets and member disks they hide, and disks whose dmraid
// metadata is reported bad, with the erase of that metadata.
#include <sys/stat.h>

#include <cstring>

#include "linux/command_runner.h"
#include "linux/disk_support.h"

namespace LinuxEx {
namespace {

struct SetRecord {
  unsigned subsets = 0;
  char first[1024];
  char second[1024];
  char name[1024];
};

// The widths of 1023 leave room for the terminator, and only the last field may hold commas, as it
// runs to the line end. An empty field matches nothing, so such a record reads as false, like the
// end of the output.
bool ReadSetRecord(FILE* output, SetRecord& record) {
  return fscanf(output, "%u,%1023[^,],%1023[^,],%1023[^\n]\n", &record.subsets, record.first,
                record.second, record.name) == 4;
}

// Takes the number of the device the node stands for, not of the file system holding the node; on
// failure `device` is left as it was.
bool StatDevice(const std::string& path, DeviceNumber& device) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  device = st.st_rdev;
  return true;
}

// An erase that keeps reporting new states is given up after this many runs.
constexpr int kMaxEraseAttempts = 16;

}  // namespace

// The first field of a set line says how many sub-set lines follow it, so these must be consumed
// in step before the next set is read. A set whose node cannot be examined is not recorded, but
// its sub-sets are still read and hidden.
void DiskSupport::ReadDmraidSets(const std::string& /*dmraid*/, FILE* output) {
  SetRecord record;
  bool have_record = ReadSetRecord(output, record);
  while (have_record) {
    DeviceNumber set = 0;
    bool set_known = false;
    const std::string node = dev_dir_ + "mapper/" + record.name;
    if (StatDevice(node, set)) {
      set_known = true;
      caches_.dmraid_sets[set] = std::string(record.first) + record.second;
      std::vector<MappedVolumeExtent> extents;
      EnumVolumesOfDevMapperPath(node, extents);
      for (const MappedVolumeExtent& extent : extents)
        caches_.dmraid_volumes[extent.device] = {extent.length, extent.offset};
    }
    const unsigned subsets = record.subsets;
    have_record = false;
    for (unsigned i = 0; i < subsets; ++i) {
      SetRecord sub;
      if (!ReadSetRecord(output, sub) || sub.subsets != 0) break;  // dropped
      DeviceNumber sub_device = 0;
      const std::string sub_node = dev_dir_ + "mapper/" + sub.name;
      // Goes on instead of breaking out: the remaining sub-set lines must still be consumed, or
      // the next of them would be taken for a set.
      if (!StatDevice(sub_node, sub_device)) continue;
      caches_.dmraid_internal_devices.insert(sub_device);
      // If the set itself turns up among these extents it is left out, or it would be hidden along
      // with its parts.
      std::vector<MappedVolumeExtent> extents;
      EnumVolumesOfDevMapperPath(sub_node, extents);
      // Without a node of the set every extent of the sub-set is internal.
      for (const MappedVolumeExtent& extent : extents)
        if (!set_known || extent.device != set)
          caches_.dmraid_internal_devices.insert(extent.device);
    }
    have_record = ReadSetRecord(output, record);
  }
}

void DiskSupport::ReadDmraidMembers(const std::string& dmraid, FILE* output) {
  char disk[1024];
  char set[1024];
  while (fscanf(output, "%1023[^,],%1023s\n", disk, set) == 2) {
    // A name that begins with a dash is passed over, as it would read as an option on the command
    // line below.
    if (set[0] == '-') continue;
    DeviceNumber device = 0;
    if (RunTool(dmraid, {"-s", set}) == 0 && StatDevice(disk, device))
      caches_.dmraid_internal_devices.insert(device);
  }
}

// Runs three listings in turn: sets, members and bad metadata. The sets are cleared before the
// tool is looked up, so without dmraid IsDMRaidSet finds none. A listing that cannot be opened
// ends the run, and what the earlier ones cached stays.
void DiskSupport::CacheDMStructure() {
  caches_.dmraid_sets.clear();
  const std::string dmraid = ToolPath("dmraid", false);
  if (dmraid.empty()) return;
  FILE* sets = OpenTool(dmraid, {"-sa", "-s", "-csu,f,t,r"});
  if (sets == nullptr) return;
  ReadDmraidSets(dmraid, sets);
  FILE* members = OpenTool(dmraid, {"-r", "-cde,r"});
  CloseCommandPipe(sets);
  if (members == nullptr) return;
  ReadDmraidMembers(dmraid, members);
  FILE* bad = OpenTool(dmraid, {"-u", "print"});
  CloseCommandPipe(members);
  if (bad == nullptr) return;
  char disk[1024];
  char state[1024];
  while (fscanf(bad, ": P : %1023s : %1023s : Bad :\n", disk, state) == 2) {
    DeviceNumber device = 0;
    if (StatDevice(disk, device)) caches_.dmraid_bad_metainfo.insert(device);
  }
  CloseCommandPipe(bad);
}

bool DiskSupport::IsDMRaidSet(const UnixVolID& record) const {
  return caches_.dmraid_sets.count(record.Device()) != 0;
}

void DiskSupport::FillDMRaidSetInfo(UnixVolID& record) const {
  auto it = caches_.dmraid_sets.find(record.Device());
  if (it == caches_.dmraid_sets.end()) return;
  record.interface = kInterfaceRaid;
  record.model = it->second;
}

bool DiskSupport::IsDMRaidVolume(const UnixVolID& record) const {
  return caches_.dmraid_volumes.count(record.Device()) != 0;
}

bool DiskSupport::DetectDMRaidVolumeParams(UnixVolID& record) const {
  auto it = caches_.dmraid_volumes.find(record.Device());
  if (it == caches_.dmraid_volumes.end()) return false;
  record.start = it->second.offset;
  record.size = it->second.length;
  return true;
}

bool DiskSupport::IsDMRaidInternalDevice(const UnixVolID& record) const {
  return caches_.dmraid_internal_devices.count(record.Device()) != 0;
}

bool DiskSupport::HasBadDMRaidMetainfo(const UnixVolID& record) const {
  return caches_.dmraid_bad_metainfo.count(record.Device()) != 0;
}

// Repeats the erase until it reports success, its state stops changing or the attempts run out.
// States "a", "b", "b" on three runs end in false, since the third brings nothing new. It takes no
// lock itself; EraseBadDMRaidMetainfo calls it with mutex_ held.
bool DiskSupport::DoEraseBadDMRaidMetainfo(const UnixVolID& record) {
  const std::string dmraid = ToolPath("dmraid", false);
  const std::string& disk = record.device;
  if (dmraid.empty() || disk.empty() || disk[0] == '-') return false;
  std::string previous_state;
  for (int attempt = 0; attempt < kMaxEraseAttempts; ++attempt) {
    FILE* output = OpenTool(dmraid, {"-u", "erase", disk});
    if (output == nullptr) return false;
    bool retry = false;
    bool done = false;
    bool succeeded = false;
    char* line = nullptr;
    size_t capacity = 0;
    while (!done && getline(&line, &capacity, output) > 0) {
      char device[1024];
      char state[1024];
      int end = 0;
      const int fields = sscanf(line, ": E : %1023s : %1023s : Success :%n", device, state, &end);
      // The %n is reached only when the literal "Success :" has matched too, so `end` above 0
      // tells success from a line that merely has both fields.
      if (fields == 2 && end > 0) {
        done = succeeded = true;
      } else if (fields == 2 && disk == device) {
        done = true;
        // previous_state starts empty and a scanned state is never empty, so the first state
        // reported allows another run.
        retry = previous_state != state;
        previous_state = state;
      }
    }
    free(line);
    CloseCommandPipe(output);
    if (succeeded) return true;
    if (!retry) return false;
  }
  return false;
}

// The mutex is held through all runs of the tool. The cache entry goes only after a successful
// erase, so a failed one can be tried again, while a repeat after success returns false without
// running dmraid.
bool DiskSupport::EraseBadDMRaidMetainfo(const UnixVolID& record) {
  MutexHold hold(mutex_);
  if (!HasBadDMRaidMetainfo(record) || !DoEraseBadDMRaidMetainfo(record)) return false;
  caches_.dmraid_bad_metainfo.erase(record.Device());
  return true;
}

}  // namespace LinuxEx
