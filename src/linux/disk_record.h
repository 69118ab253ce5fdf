// UnixVolID: the record of one block device of the disk support (a whole
// disk, an optical or floppy drive, a partition or a volume-manager volume).
// A plain value: the maps hold records by value and callers get copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "linux/device_number.h"

// `sectorSize` of a record whose device was not identified yet.
constexpr uint32_t kUnknownSectorSize = 0xFFFFFFFEu;

// Bus types of `interface`.
enum DeviceInterface : uint32_t {
  kInterfaceUnknown = 0,
  kInterfaceScsi = 1,
  kInterfaceAtapi = 2,
  kInterfaceAta = 3,
  kInterface1394 = 4,
  kInterfaceSsa = 5,
  kInterfaceFibre = 6,
  kInterfaceUsb = 7,
  kInterfaceRaid = 8,
  kInterfaceIscsi = 9,
  kInterfaceSas = 10,
  kInterfaceSata = 11,
  kInterfaceNas = 12,
};

// The transfer routine of a record (see VolumeIo): direct on current
// kernels; on old ones direct with a fall-back to whole pages, which then
// stays the routine of the record.
enum VolumeRoutine : uint8_t { kRoutineDirect = 0, kRoutineBuffered = 1, kRoutinePageAligned = 2 };

struct UnixVolID {
  UnixVolID() = default;
  UnixVolID(uint32_t major_number, uint32_t minor_number)
      : major{major_number}, minor{minor_number} {}

  LinuxEx::DeviceNumber Device() const { return LinuxEx::MakeDevice(major, minor); }
  // A whole disk: no partition, neither an optical nor a floppy drive.
  bool IsPlainDisk() const { return partition == 0 && !cdrom && !floppy; }

  std::string hname;                 // human-readable name
  std::string fstype;                // mounted or detected file-system name
  std::string device;                // path of the device node; empty without a usable node
  std::string extra;                 // carried along, set by nothing
  std::string model;                 // model text; a dmraid set's text for its disk
  std::vector<std::string> aliases;  // links to a node of the same device
  std::string fs_device;             // where the file system of a disk without table lies
  std::string group_name;            // LVM volume group of a logical volume
  std::string group_uuid;            // its UUID without dashes
  std::string volume_uuid;           // the logical volume's UUID without dashes
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t start = 0;  // first sector of a volume on its disk
  uint64_t size = 0;   // size in sectors
  uint32_t lun = 0;
  uint32_t bus = 0;
  uint32_t host = 0;
  uint32_t target = 0;
  uint32_t interface = kInterfaceUnknown;
  unsigned valid : 1 = 1;
  unsigned in_raid : 1 = 0;  // member or backing device of another device
  unsigned san : 1 = 0;
  unsigned managed : 1 = 0;  // made by a volume manager
  unsigned lvm_volume : 1 = 0;
  unsigned removable : 1 = 0;
  unsigned writable_media : 1 = 0;
  unsigned cdrom : 1 = 0;
  unsigned floppy : 1 = 0;
  unsigned refresh_exempt : 1 = 0;
  unsigned created : 1 = 0;
  unsigned ata_security : 1 = 0;
  unsigned tcg_encrypted : 1 = 0;
  uint32_t bn = 0;                           // BIOS drive number, 0 when unknown
  uint32_t nt = 0;                           // MBR disk signature
  uint32_t sectorSize = kUnknownSectorSize;  // logical sector size; -2 until known
  uint32_t physical_sector_size = 0;
  uint32_t alignment_offset = 0;
  uint32_t raid_level = 0;  // MD level code
  unsigned bad_dmraid_meta : 1 = 0;
  unsigned whole_disk_fs : 1 = 0;
  uint8_t raid_guid[16] = {};
  uint32_t mbr_checksum = 0;
  uint32_t partition = 0;  // 0 for a whole disk
  uint8_t max_sector = 255;
  uint8_t max_head = 255;
  uint64_t max_cylinder = ~uint64_t{0};
  bool write_unlocked = false;
  uint8_t rw = kRoutineDirect;  // VolumeRoutine
};
