// Merging fresh enumerations into the global maps with stable indexes.
#include "linux/map_refresh.h"

#include <functional>

#include "linux/device_handle.h"
#include "linux/device_index.h"
#include "linux/volume_io.h"

namespace LinuxEx {
namespace {

using Matcher = std::function<bool(const UnixVolID& old_entry, const UnixVolID& fresh_entry)>;

// Moves every fresh entry that matches an old one into the result under the
// old index (the first old entry in index order wins; each old entry is
// taken once), the rest under new indexes above `old`'s highest, and
// releases the old entries left without a match.
void Merge(DiskSupport& support, std::map<uint32_t, UnixVolID>& old,
           std::map<uint32_t, UnixVolID>& fresh, const Matcher& matches) {
  uint32_t top = old.empty() ? 0 : old.rbegin()->first;
  std::map<uint32_t, UnixVolID> result;
  std::vector<UnixVolID> added;
  for (auto& [fresh_index, entry] : fresh) {
    auto match = old.begin();
    while (match != old.end() && !matches(match->second, entry)) ++match;
    if (match == old.end()) {
      added.push_back(std::move(entry));
      continue;
    }
    result.emplace(match->first, std::move(entry));
    old.erase(match);
  }
  fresh.clear();
  for (UnixVolID& entry : added) result.emplace(++top, std::move(entry));
  // A device gone gives up its descriptors and its registry entry, also in a
  // refresh that added devices (they would stay open for nothing otherwise).
  for (auto& [index, gone] : old) {
    VolumeIo(support, gone).ReleaseResources();
    support.Devices().Erase(gone.major, gone.minor);
  }
  old = std::move(result);
}

uint32_t DiskOf(DiskSupport& support, const UnixVolID& volume, bool& found) {
  uint32_t index = 0;
  found = DiskIndexbyPart(support, volume, index);
  return index;
}

}  // namespace

bool RefreshDisksMap(DiskSupport& support, DisksMap& old, DisksMap& fresh) {
  MutexHold hold(support.DiskSupportMutex());
  Merge(support, old, fresh, [](const UnixVolID& a, const UnixVolID& b) {
    return a.major == b.major && a.minor == b.minor && a.size == b.size;
  });
  return true;
}

bool RefreshVolsMap(DiskSupport& support, VolsMap& old, VolsMap& fresh) {
  MutexHold hold(support.DiskSupportMutex());
  FixupCreated(support, old, fresh);
  Merge(support, old, fresh, [&support](const UnixVolID& a, const UnixVolID& b) {
    if (a.refresh_exempt || a.created || a.start != b.start || a.size != b.size) return false;
    if (a.major == b.major && a.minor == b.minor) return true;
    bool a_found = false, b_found = false;
    const uint32_t a_disk = DiskOf(support, a, a_found);
    const uint32_t b_disk = DiskOf(support, b, b_found);
    return a_found && b_found && a_disk == b_disk;
  });
  for (auto& [index, volume] : old) {
    uint32_t disk_index = 0;
    UnixVolID disk;
    if (DiskIndexbyPart(support, volume, disk_index) && support.GetEntry(disk_index, 1, disk) &&
        disk.valid && disk.removable) {
      volume.removable = 1;
      volume.valid = 1;
    }
  }
  return true;
}

void FixupCreated(DiskSupport& support, VolsMap& old, const VolsMap& fresh) {
  for (auto& [index, volume] : old) {
    if (!volume.created) continue;
    uint32_t disk_index = 0;
    UnixVolID disk;
    if (!IndexbyDev(support, volume, 1, disk_index) || !support.GetEntry(disk_index, 1, disk))
      continue;
    const std::string path = DevfsBasePath(support, disk);
    if (path.empty()) continue;
    for (const auto& [fresh_index, entry] : fresh) {
      if (entry.device.find(path) != std::string::npos && entry.start == volume.start &&
          entry.size == volume.size) {
        volume = entry;
        break;
      }
    }
  }
}

}  // namespace LinuxEx
