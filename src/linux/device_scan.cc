// The scan half of the enumeration: the partition list read line by line,
// each device classified for the map being built, given its node and probed.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/byte_order.h"
#include "linux/command_runner.h"
#include "linux/device_handle.h"
#include "linux/device_identification.h"
#include "linux/device_naming.h"
#include "linux/device_tables.h"
#include "linux/fs_guess.h"
#include "linux/hook_module.h"
#include "linux/load_maps.h"
#include "linux/scan_lines.h"
#include "linux/scsi_commands.h"
#include "linux/volume_io.h"

namespace LinuxEx {
namespace {

constexpr size_t kVolumeInfoRequestSize = 20;
constexpr size_t kVolumeInfoReplySize = 64;
// Sector sizes a sector-0 buffer is made for; anything else (an unknown
// size included) counts as a failed read.
constexpr uint32_t kMinSectorSize = 512;
constexpr uint32_t kMaxSectorSize = 65536;

// A volume's start and size: from the multipath or dmraid cache when it
// knows the volume, else from the snapshot module. A failed request keeps
// the partition list's numbers.
void DetectVolumeGeometry(DiskSupport& support, UnixVolID& record) {
  if (support.IsMultipathOrDMRaidVolume(record) && support.DetectVolumeParams(record)) return;
  unsigned char reply[kVolumeInfoReplySize] = {};
  unsigned char request[kVolumeInfoRequestSize] = {};
  Common::StoreLe32(request, record.major);
  Common::StoreLe32(request + 4, record.minor);
  Common::StoreLe64(request + 8, reinterpret_cast<uintptr_t>(reply));
  Common::StoreLe32(request + 16, kVolumeInfoReplySize);
  if (support.DeviceIoctl(support.ControlFd(), kHookGetVolumeInfo, request) != 0) return;
  record.size = Common::LoadLe64(reply + 12);
  record.start = Common::LoadLe64(reply + 20);
}

// Whether the device belongs to the map being built; a disk gets its size
// in sectors, a volume its geometry.
bool Classify(DiskSupport& support, bool disks, const std::string& name, UnixVolID& record) {
  // Only a device-mapper device can be a virtual disk: the check (a run of
  // dmsetup) is left out for every other major.
  bool whole = support.IsDMRaidSet(record) || support.IsPartitionableMDRaidArray(record) ||
               support.IsDevMapperMultipathDevice(record) ||
               (IsDeviceMapperMajor(support, record.major) &&
                !support.IsMappedDeviceQvd(record.Device()));
  if (!whole) {
    const bool mounted_mapped = support.IsMountedMappedVolume(record);
    if (support.IsMultipathOrDMRaidVolume(record) ||
        support.IsPartitionOfPartitionableMDRaid(record) || support.IsEVMSVolume(record) ||
        support.IsLVMLogicalVolume(record) || mounted_mapped) {
      if (disks) return false;
      record.managed = mounted_mapped;
    } else if (record.managed) {
      whole = disks;
    } else {
      record.bad_dmraid_meta = support.HasBadDMRaidMetainfo(record);
      if (IsWholeDiskName(support, record.major, name) != disks) return false;
      whole = disks;
    }
  }
  if (whole) {
    if (!disks) return false;
    record.size *= 2;  // 1-KiB blocks to sectors
    record.start = 0;
    return true;
  }
  DetectVolumeGeometry(support, record);
  return true;
}

// The node of the device; false when it has none that can be used.
bool GiveNode(DiskSupport& support, const std::string& name, UnixVolID& record) {
  if (support.DevfsInUse() && name.size() == 3 && name.compare(0, 2, "hd") == 0) {
    MakeDevfsIdeName(support, name, record.device);
    return true;
  }
  if (support.IsEVMSVolume(record)) {
    support.FillEVMSVolumeNames(record);
    return true;
  }
  SetDevName(support, record, name);
  return !record.device.empty();
}

// True for a device under one of the paths the ESX disk query reports. The
// query runs while it has reported nothing; its path is looked up once.
bool IsEsxDisk(DiskSupport& support, const std::string& device) {
  std::vector<std::string>& list = support.EsxSkipList();
  if (list.empty()) {
    if (FILE* output = support.OpenToolArgs(support.FindTool("esxcfg-vmhbadevs", true), {})) {
      char line[1024];
      std::string path;
      while (fgets(line, sizeof line, output) != nullptr)
        if (ParseEsxDiskLine(line, path)) list.push_back(path);
      CloseCommandPipe(output);
    }
  }
  for (const std::string& path : list)
    if (device.compare(0, path.size(), path) == 0) return true;
  return false;
}

// A disk without a partition table in sector 0 is searched for a file
// system on its whole surface.
void CheckForMbr(DiskSupport& support, UnixVolID& disk) {
  bool table = false;
  if (disk.sectorSize >= kMinSectorSize && disk.sectorSize <= kMaxSectorSize) {
    std::vector<unsigned char> sector(disk.sectorSize);
    table = !VolumeIo(support, disk).OpInt(OP_READ, 0, sector.data(), 1) &&
            HasPartitionTable(sector.data(), sector.size());
  }
  if (table) return;
  DetectDiskFileSystem(support, disk);
  if (!disk.fstype.empty() && disk.fs_device == disk.device) disk.whole_disk_fs = 1;
}

// The probes and the checks after them; false when the device is not
// offered.
bool Probe(DiskSupport& support, bool disks, UnixVolID& record) {
  // Whatever was open on the device is forgotten: the probe opens afresh.
  support.Devices().Erase(record.major, record.minor);
  DetectDeviceInfo(support, record);
  if (disks && IsSkippedModel(record.model)) return false;
  if (support.IsMDRaidArray(record) || support.IsPartitionableMDRaidArray(record))
    support.DetectMDRaidParams(record);
  if (support.IsDMRaidSet(record)) support.FillDMRaidSetInfo(record);
  if (record.lvm_volume) support.FillLVMVolumeInfo(record);
  if (disks && !record.in_raid && !record.managed && !record.cdrom) CheckForMbr(support, record);
  // Optical drives come from their own scan.
  if (record.cdrom) return false;
  const bool whole_disk = record.partition == 0 && !record.floppy;
  if (whole_disk && IsScsiDiskMajor(record.major) && !IsDevicePresent(support, record.device))
    return false;
  return !(whole_disk && IsMmcBootArea(record.major, record.device));
}

// One line of the partition list through every step; false when the line
// gives no device of the map.
bool ScanLine(DiskSupport& support, bool disks, const char* text, UnixVolID& record) {
  PartitionLine line;
  if (!ParsePartitionLine(text, line)) return false;
  record = support.NewRecord(line.major, line.minor);
  record.size = line.blocks;
  if (support.IsDMRaidInternalDevice(record) || support.IsSnapshotComponent(record)) return false;
  const bool lvm = support.IsLVMLogicalVolume(record);
  record.managed = support.IsMDRaidArray(record) || lvm || support.IsEVMSVolume(record) ||
                   support.IsDRBDDevice(record) || support.IsDevMapperCryptDevice(record);
  record.lvm_volume = lvm;
  record.in_raid = support.IsUsedByVolumeManager(record);
  record.device = support.DevDir() + line.name;
  if (!Classify(support, disks, line.name, record)) return false;
  if (!GiveNode(support, line.name, record)) return false;
  if (IsEsxDisk(support, record.device)) return false;
  return Probe(support, disks, record);
}

}  // namespace

bool ScanDevices(DiskSupport& support, bool disks, std::vector<UnixVolID>& list) {
  FILE* partitions = support.OpenPartitionList();
  if (partitions == nullptr) return false;
  char text[511];
  while (fgets(text, sizeof text, partitions) != nullptr) {
    UnixVolID record;
    if (ScanLine(support, disks, text, record)) list.push_back(std::move(record));
  }
  fclose(partitions);
  return true;
}

}  // namespace LinuxEx
