// The disk support's handling of change messages.
#include "linux/change_handling.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "linux/device_index.h"
#include "linux/device_tables.h"
#include "linux/disk_notifier.h"
#include "linux/load_maps.h"

namespace LinuxEx {
namespace {

constexpr int kPartitionListChecks = 10;
constexpr uint32_t kPartitionListPauseMs = 50;

bool IsPair(uint32_t a, uint32_t b) {
  const auto pair = [](uint32_t x, uint32_t y) {
    return (x == kHookDiskAdded && y == kHookDiskRemoved) ||
           (x == kHookPartitionAdded && y == kHookPartitionRemoved);
  };
  return pair(a, b) || pair(b, a);
}

bool SameDevice(const hook_message& a, const hook_message& b) {
  return a.major == b.major && a.minor == b.minor;
}

bool IsPartitionCode(uint32_t code) {
  return code == kHookPartitionAdded || code == kHookPartitionRemoved ||
         code == kHookPartitionChangedEvent;
}

// Polls the partition list until it shows (or no longer shows) the device.
void WaitForPartitionList(DiskSupport& support, const hook_message& message, bool present) {
  for (int check = 0; check < kPartitionListChecks; ++check) {
    if (IsInPartitionList(support, message.major, message.minor) == present) return;
    support.Sleeper().Sleep(kPartitionListPauseMs);
  }
}

void Translate(DiskSupport& support, const hook_message& message) {
  if (support.Notifier() != nullptr) support.Notifier()->TranslateMessage(message);
}

// Where the maps list a device when its message is handled: not at all, as
// a disk, as a drive (listed with or without a medium) or as a volume; or
// as a device an enumeration for an earlier message already found gone.
struct Listing {
  enum Kind { kNone, kDisk, kDrive, kVolume } kind = kNone;
  bool departed = false;
};

Listing ListedAs(DiskSupport& support, uint32_t major, uint32_t minor) {
  MutexHold hold(support.DiskSupportMutex());
  const UnixVolID record = support.NewRecord(major, minor);
  uint32_t index = 0;
  UnixVolID disk;
  if (IndexbyDev(support, record, 1, index) && support.GetEntry(index, 1, disk))
    return {disk.cdrom || disk.floppy ? Listing::kDrive : Listing::kDisk, false};
  if (IndexbyDev(support, record, 0, index)) return {Listing::kVolume, false};
  const auto& departed = support.DepartedDevices();
  const auto it = departed.find(record.Device());
  if (it != departed.end()) return {it->second ? Listing::kVolume : Listing::kDisk, true};
  return {};
}

// A whole device whose medium went away: a loop device detached, a card
// pulled from its reader. Its node stays and the kernel sends only a change,
// but its size is now 0 and the kernel's partition list leaves empty devices
// out. While the maps list it, or an enumeration for an earlier message
// found it gone (several devices detached together), the change is its
// removal, as if the disk had been unplugged. An optical or floppy drive is
// listed without a medium as well, so its change stays a change.
bool MediumGone(DiskSupport& support, const hook_message& message, const Listing& listed) {
  if (listed.kind != Listing::kDisk && listed.kind != Listing::kVolume) return false;
  return !IsInPartitionList(support, message.major, message.minor);
}

// The devices both maps list, each with whether it is a volume (a disk
// listed among the volumes as well counts as a disk).
std::map<DeviceNumber, bool> ListedDevices(DiskSupport& support) {
  std::map<DeviceNumber, bool> listed;
  for (const auto& [index, disk] : support.GetDisksMap()) listed[disk.Device()] = false;
  for (const auto& [index, volume] : support.GetVolsMap()) listed.emplace(volume.Device(), true);
  return listed;
}

// Enumerates again for a message (the volumes alone for a plain volume's)
// and remembers the devices the maps lost other than the message's own:
// their own messages, still to come, find them gone. A change needs no
// enumeration of maps already enumerated again in its batch.
void Enumerate(DiskSupport& support, bool volume_event, bool lvm_or_md, DeviceNumber own,
               bool change, BatchEnumeration& batch) {
  const bool volumes_only = volume_event && !lvm_or_md;
  const bool need_disks = !volumes_only;
  const bool need_volumes = volume_event;
  if (change && (!need_disks || batch.disks) && (!need_volumes || batch.volumes)) return;
  const std::map<DeviceNumber, bool> before = ListedDevices(support);
  if (need_disks) {
    LoadMaps(support, 1);
    batch.disks = true;
  }
  if (need_volumes) {
    LoadMaps(support, 0);
    batch.volumes = true;
  }
  const std::map<DeviceNumber, bool> after = ListedDevices(support);
  std::map<DeviceNumber, bool>& departed = support.DepartedDevices();
  for (const auto& [device, volume] : before)
    if (after.count(device) == 0 && device != own) departed[device] = volume;
  for (const auto& [device, volume] : after) departed.erase(device);
  departed.erase(own);
}

}  // namespace

std::vector<hook_message> CleanMessageBatch(
    std::vector<hook_message> list, const std::function<bool(const hook_message&)>& is_volume) {
  for (size_t m = 0; m < list.size();) {
    const hook_message& first = list[m];
    size_t partner = list.size();
    if (IsPartitionCode(first.code) || is_volume(first)) {
      for (size_t n = m + 1; n < list.size() && partner == list.size(); ++n)
        if (SameDevice(first, list[n]) && IsPair(first.code, list[n].code)) partner = n;
    }
    if (partner == list.size()) {
      ++m;
      continue;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(partner));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(m));
  }
  // Repeats: the first of each code and device stays, in batch order.
  std::vector<hook_message> kept;
  for (const hook_message& message : list) {
    if (std::none_of(kept.begin(), kept.end(), [&](const hook_message& earlier) {
          return earlier.code == message.code && SameDevice(earlier, message);
        }))
      kept.push_back(message);
  }
  return kept;
}

void LinexHandleBlkHookNotify(const hook_message* messages, void* context) {
  if (messages == nullptr || context == nullptr) return;
  DiskSupport& support = *static_cast<DiskSupport*>(context);
  std::vector<hook_message> list;
  for (const hook_message* message = messages; message->code != kHookEnd; ++message)
    list.push_back(*message);
  {
    MutexHold hold(support.DiskSupportMutex());
    list = CleanMessageBatch(std::move(list), [&support](const hook_message& message) {
      return IsVolumeDevice(support, message.major, message.minor);
    });
  }
  BatchEnumeration batch;
  for (const hook_message& message : list)
    LinexHandleBlkHookMessageNotify(support, message, &batch);
}

void LinexHandleBlkHookMessageNotify(DiskSupport& support, const hook_message& message,
                                     BatchEnumeration* batch) {
  BatchEnumeration alone;
  BatchEnumeration& enumerated = batch != nullptr ? *batch : alone;
  if (support.DiskSupportState() != 0) return;
  if (message.major != 0 && message.major == GetKvdiskMajor(support, false)) return;
  if (message.code < kHookDiskAdded || message.code > kHookPartitionChangedEvent) {
    Translate(support, message);
    return;
  }
  hook_message copy = message;
  if (message.code == kHookDiskChangedEvent || message.code == kHookPartitionChangedEvent)
    support.ChangeMessageSeen() = true;
  const Listing listed = ListedAs(support, message.major, message.minor);
  if (message.code == kHookDiskChangedEvent && MediumGone(support, message, listed))
    copy.code = kHookDiskRemoved;
  const bool partition = IsPartitionCode(copy.code);
  const bool added = copy.code == kHookDiskAdded || copy.code == kHookPartitionAdded;
  const bool removed = copy.code == kHookDiskRemoved || copy.code == kHookPartitionRemoved;
  const bool changed = !added && !removed;
  // The maps already show the removal of a device an earlier message's
  // enumeration found gone: it is announced without another one.
  const bool shown = removed && listed.departed;
  if (added && (message.major != 0 || message.minor != 0))
    WaitForPartitionList(support, message, true);
  else if (removed && !shown)
    WaitForPartitionList(support, message, false);

  hook_message disk_message;
  bool disk_found = false;
  {
    MutexHold hold(support.DiskSupportMutex());
    if (support.DiskSupportState() != 0) return;
    if (!removed) support.CacheMPathStructure();
    const UnixVolID record = support.NewRecord(message.major, message.minor);
    const bool lvm_or_md = support.IsMDRaidArray(record) || support.IsLVMLogicalVolume(record);
    // A device the volumes map lists is a volume, also once the kernel's
    // list no longer names it.
    const bool volume_event = partition || listed.kind == Listing::kVolume ||
                              IsVolumeDevice(support, message.major, message.minor) || lvm_or_md;
    if (removed && !shown) support.CacheMPathStructure();
    if (changed)
      copy.code = volume_event ? kHookVolumeChanged : kHookDiskChanged;
    else
      copy.code = volume_event ? kHookVolumesChanged : kHookDisksChanged;
    const bool announce_disk = !support.ChangeMessageSeen() && volume_event && !lvm_or_md;
    // A removed volume's disk is found while the volume is still listed.
    if (announce_disk && removed) disk_found = GetDiskOfVolume(support, record, disk_message);
    if (shown)
      support.DepartedDevices().erase(record.Device());
    else
      Enumerate(support, volume_event, lvm_or_md, record.Device(), changed, enumerated);
    if (announce_disk && added) disk_found = GetDiskOfVolume(support, record, disk_message);
  }
  if (disk_found) Translate(support, disk_message);
  Translate(support, copy);
}

bool IsInPartitionList(DiskSupport& support, uint32_t major, uint32_t minor) {
  FILE* partitions = support.OpenPartitionList();
  if (partitions == nullptr) return false;
  char line[511];
  bool found = false;
  while (!found && fgets(line, sizeof line, partitions) != nullptr) {
    char* end = nullptr;
    const unsigned long first = strtoul(line, &end, 0);
    if (end == line) continue;
    const char* rest = end;
    const unsigned long second = strtoul(rest, &end, 0);
    found = end != rest && first == major && second == minor;
  }
  fclose(partitions);
  return found;
}

bool GetDiskOfVolume(DiskSupport& support, const UnixVolID& volume, hook_message& out) {
  out = hook_message();
  uint32_t index = 0;
  UnixVolID entry;
  uint32_t disk_index = 0;
  UnixVolID disk;
  if (!IndexbyDev(support, volume, 0, index) || !support.GetEntry(index, 0, entry) ||
      !DiskIndexbyPart(support, entry, disk_index) || !support.GetEntry(disk_index, 1, disk))
    return false;
  out.code = kHookDiskChanged;
  out.major = disk.major;
  out.minor = disk.minor;
  return true;
}

}  // namespace LinuxEx
