// Sector I/O of a disk or volume record: the operation entry OpInt (reads,
// writes and the partition-table re-read), the direct path that moves an
// aligned caller buffer in one transfer, the bounce path through the 64-page
// aligned buffer for unaligned ones, the kernel's last-sector request, and
// the release of a record's descriptors.
//
// Transfers are in sectors of the record's `sectorSize`; a record with
// `created` addresses its disk's node and adds its `start`. Every pause (the
// waits for a late device node, the re-read retries) goes through the disk
// support's sleeper.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "linux/disk_record.h"

namespace LinuxEx {

class DiskSupport;
class DeviceFile;

enum VolumeOperation : int { OP_READ = 2, OP_WRITE = 3, OP_SYNC = 6 };

constexpr Common::ErrorCode kVolumeIoFailed = 0x590001;
constexpr Common::ErrorCode kVolumeOpenFailed = 0x590006;
constexpr Common::ErrorCode kRereadFailed = 0x590009;

class VolumeIo {
 public:
  VolumeIo(DiskSupport& support, UnixVolID& record) : support_(support), record_(record) {}

  Common::Error OpInt(int operation, uint64_t first_sector, void* buffer, uint64_t count);
  Common::Error DirectRW(int operation, uint64_t first_sector, void* buffer, uint64_t count);
  Common::Error AlignedRW(int operation, uint64_t first_sector, void* buffer, uint64_t count);
  // Old kernels: whole pages only, runs inside one page read-modify-written.
  Common::Error PageAlignedRW(int operation, uint64_t first_sector, void* buffer, uint64_t count);
  Common::Error BufferedRW(int operation, uint64_t first_sector, void* buffer, uint64_t count);
  // Bytes moved by the kernel's last-sector request (block: sectors back
  // from the last one; length 0: one sector); 0 on failure.
  uint64_t LastSectorRW(int operation, void* buffer, uint32_t block, uint64_t length);
  bool RereadPartitions();
  void ReleaseResources();
  void ClearBadRaidMetadata();

 private:
  Common::Error Sync();
  // Sectors inside one page, through the aligned buffer (whose lock and the
  // main file the caller holds).
  Common::Error PageAlignedRWCarefully(DeviceFile& file, unsigned char* page, int operation,
                                       uint64_t sector, unsigned char* buffer, uint64_t count);
  // The bytes of a transfer of `length` at `offset` (node bytes) after the
  // last-sector request filled in what the kernel left out, when that is the
  // device's last sector; all ones when the transfer failed outright.
  // `end_sector` is one past the request's last sector.
  uint64_t CompleteTransfer(int operation, uint64_t end_sector, unsigned char* bytes,
                            uint64_t length, uint64_t offset, int64_t moved);
  // Whether the bytes from `byte_offset` on (relative to the node) are the
  // device's last sector and nothing more.
  bool IsLastSector(uint64_t byte_offset, uint64_t missing) const;
  // The first sector on the node: `start` added for a record made over its disk.
  uint64_t NodeSector(uint64_t sector) const {
    return record_.created ? sector + record_.start : sector;
  }

  DiskSupport& support_;
  UnixVolID& record_;
};

}  // namespace LinuxEx
