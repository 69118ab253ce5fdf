// The volume-manager caches of the disk support: what the kernel's lists,
// device-mapper, LVM, MD, dmraid, DRBD, PowerPath and EVMS say about each
// block device, keyed by device number. Filled only by the disk support's
// refresh (and emptied of a disk by a successful erase of bad dmraid
// metadata); read under the disk support's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/guid.h"
#include "linux/device_number.h"

namespace LinuxEx {

struct VolumeExtent {
  uint64_t length = 0;  // 512-byte sectors
  uint64_t offset = 0;  // on the device below, 512-byte sectors
  bool operator==(const VolumeExtent&) const = default;
};

struct LvmIdentity {
  std::string volume_uuid;  // without dashes
  std::string group_name;
  std::string group_uuid;  // without dashes
};

struct VolumeCaches {
  // Kernel lists. Rebuilt (emptied first) by every refresh.
  std::map<std::string, uint32_t> block_device_majors;  // driver name -> major
  std::map<std::string, DeviceNumber> partition_list;   // name -> device
  std::set<DeviceNumber> mount_table;                   // st_dev of mount directories

  // Device-mapper. Names and snapshot components grow across refreshes.
  std::map<DeviceNumber, std::string> dev_mapper_nodes;  // -> node path
  std::map<DeviceNumber, std::string> dev_mapper_names;
  std::multimap<DeviceNumber, DeviceNumber> dev_mapper_segments;  // -> backing
  std::set<DeviceNumber> crypt_devices;
  std::set<DeviceNumber> multipath_devices;
  std::set<DeviceNumber> snapshot_components;

  // LVM.
  std::set<DeviceNumber> lvm_logical_volumes;
  std::map<DeviceNumber, LvmIdentity> lvm_volume_info;

  // MD.
  std::set<DeviceNumber> md_raid_arrays;
  std::map<DeviceNumber, std::string> md_partitionable_arrays;  // -> device path
  std::map<DeviceNumber, uint32_t> md_raid_levels;
  std::map<DeviceNumber, Common::Guid> md_raid_guids;

  // dmraid. All but the sets grow across refreshes.
  std::map<DeviceNumber, std::string> dmraid_sets;  // -> model text
  std::map<DeviceNumber, VolumeExtent> dmraid_volumes;
  std::set<DeviceNumber> dmraid_internal_devices;
  std::set<DeviceNumber> dmraid_bad_metainfo;

  // Multipath, DRBD, PowerPath, EVMS. EVMS volumes grow across refreshes.
  std::map<DeviceNumber, VolumeExtent> multipath_volumes;
  std::set<DeviceNumber> drbd_backing_disks;
  uint32_t drbd_major = 0;  // kept when a refresh finds no "drbd" driver
  std::set<DeviceNumber> powerpath_native_devices;
  std::map<DeviceNumber, std::string> evms_volumes;  // -> node path
};

// One mapped device stacked directly on a disk.
struct MappedVolumeExtent {
  DeviceNumber device = 0;
  uint64_t length = 0;
  uint64_t offset = 0;
  bool operator==(const MappedVolumeExtent&) const = default;
};

// One linear device-mapper device (the dmsetup queries).
struct MappedDevice {
  DeviceNumber device = 0;            // its own number
  DeviceNumber backing = 0;           // the device it maps onto
  std::string path;                   // the device directory's "mapper/" and its name
  std::vector<MappedDevice> stacked;  // devices on it; not filled yet
};

}  // namespace LinuxEx
