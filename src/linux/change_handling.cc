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
// as a device an enumeration for an earlier message already found gone
// (departed) or found new (arrived: listed, not yet announced).
struct Listing {
  enum Kind { kNone, kDisk, kDrive, kVolume } kind = kNone;
  bool departed = false;
  bool arrived = false;
  // The maps list it.
  bool Listed() const { return kind != kNone && !departed; }
  // The clients know it as present: listed and announced, or gone without
  // its removal announced yet.
  bool Known() const { return (Listed() && !arrived) || departed; }
};

Listing ListedAs(DiskSupport& support, uint32_t major, uint32_t minor) {
  MutexHold hold(support.DiskSupportMutex());
  const UnixVolID record = support.NewRecord(major, minor);
  const bool arrived = support.ArrivedDevices().count(record.Device()) != 0;
  uint32_t index = 0;
  UnixVolID disk;
  if (IndexbyDev(support, record, 1, index) && support.GetEntry(index, 1, disk))
    return {disk.cdrom || disk.floppy ? Listing::kDrive : Listing::kDisk, false, arrived};
  if (IndexbyDev(support, record, 0, index)) return {Listing::kVolume, false, arrived};
  const auto& departed = support.DepartedDevices();
  const auto it = departed.find(record.Device());
  if (it != departed.end()) return {it->second ? Listing::kVolume : Listing::kDisk, true, false};
  return {};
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
// and remembers the devices the maps lost or gained other than the
// message's own: their own messages, still to come, find them gone or new.
// A device that came and went between two of its messages was never
// announced and is forgotten. A change needs no enumeration of maps already
// enumerated again in its batch.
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
  std::map<DeviceNumber, bool>& arrived = support.ArrivedDevices();
  for (const auto& [device, volume] : before)
    if (after.count(device) == 0 && device != own && arrived.erase(device) == 0)
      departed[device] = volume;
  for (const auto& [device, volume] : after)
    if (before.count(device) == 0 && device != own && departed.erase(device) == 0)
      arrived[device] = volume;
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
  const bool partition = IsPartitionCode(message.code);
  const bool added = message.code == kHookDiskAdded || message.code == kHookPartitionAdded;
  const bool removed = message.code == kHookDiskRemoved || message.code == kHookPartitionRemoved;
  const bool changed = !added && !removed;
  if (changed) support.ChangeMessageSeen() = true;
  // 0:0 names no device (the RAID status changed): its message is passed
  // on as it says.
  const bool device = message.major != 0 || message.minor != 0;
  const Listing listed = ListedAs(support, message.major, message.minor);
  // The maps may already show what the message tells of, from an
  // enumeration for an earlier message: a device found gone that is still
  // gone, or found new that is still there. It is announced without
  // another enumeration.
  bool shown = false;
  if (device && listed.departed && !added)
    shown = !IsInPartitionList(support, message.major, message.minor);
  else if (device && listed.arrived && !removed)
    shown = IsInPartitionList(support, message.major, message.minor);
  if (!shown && added && device)
    WaitForPartitionList(support, message, true);
  else if (!shown && removed)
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
    const bool announce_disk = !support.ChangeMessageSeen() && volume_event && !lvm_or_md;
    // A removed volume's disk is found while the volume is still listed.
    if (announce_disk && removed) disk_found = GetDiskOfVolume(support, record, disk_message);
    if (!shown) Enumerate(support, volume_event, lvm_or_md, record.Device(), changed, enumerated);
    support.DepartedDevices().erase(record.Device());
    support.ArrivedDevices().erase(record.Device());
    // What the clients hear follows what they knew of the device and what
    // the maps list now: a device they did not know that is listed arrived
    // (a loop device attached comes as a change), one they knew that is not
    // listed went, whatever the kernel called the event. One they never
    // heard of that is gone again came and went unseen: nothing is said.
    const bool known = listed.Known();
    const bool listed_now = ListedAs(support, message.major, message.minor).Listed();
    if (device && !known && !listed_now) return;
    const bool still_changed = device ? known && listed_now && changed : changed;
    if (still_changed)
      copy.code = volume_event ? kHookVolumeChanged : kHookDiskChanged;
    else
      copy.code = volume_event ? kHookVolumesChanged : kHookDisksChanged;
    if (announce_disk && added && listed_now)
      disk_found = GetDiskOfVolume(support, record, disk_message);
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
