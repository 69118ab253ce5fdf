// The exFAT main boot sector: decoding with the layout rules a volume must
// meet before anything else of it is read, encoding for a new volume, and
// the checksums of the boot region and the up-case table.
#pragma once

#include <cstdint>

#include "common/byte_order.h"
#include "fs/framework/checksums.h"

namespace resizer {

struct ExFatBootSector {
  uint64_t partitionOffset = 0;
  uint64_t volumeLength = 0;
  uint32_t fatOffset = 0;
  uint32_t fatLength = 0;
  uint32_t heapOffset = 0;
  uint32_t clusterCount = 0;
  uint32_t rootCluster = 0;
  uint32_t serial = 0;
  uint16_t revision = 0;
  uint16_t flags = 0;
  uint8_t bytesPerSectorShift = 0;
  uint8_t clusterShift = 0;
  uint8_t fatCount = 0;
};

enum class ExFatBootVerdict { kValid, kInvalid, kUnsupportedVersion };

// The largest cluster the format allows, in bytes.
inline constexpr uint64_t kExFatMaxClusterBytes = uint64_t{32} << 20;
inline constexpr uint32_t kExFatMaxClusters = 0xFFFFFFF5;
// The volume label entry holds at most 11 UTF-16 units (bytes 2 to 23).
inline constexpr uint8_t kExFatLabelUnits = 11;

// Decodes a sector of `sectorSize` bytes (a power of two from 512 to 4096).
// kInvalid when it is no exFAT boot sector or its layout is impossible;
// kUnsupportedVersion for a revision other than 1.00 or more than one FAT,
// with `out` filled.
ExFatBootVerdict DecodeExFatBootSector(Common::ByteSpan sector, uint32_t sectorSize,
                                       ExFatBootSector* out);
// Writes the boot sector of a new volume into a zeroed sector.
void EncodeExFatBootSector(const ExFatBootSector& boot, Common::MutableByteSpan sector);

// The sectors of one boot region (main at sector 0, backup at sector 12).
inline constexpr uint32_t kExFatBootRegionSectors = 12;

// Whether a boot region's last sector repeats the checksum of its first
// eleven in every 32-bit word, as the format requires; `region` holds the
// region's twelve sectors.
bool ExFatBootRegionChecksumMatches(Common::ByteSpan region, uint32_t sectorSize);

// VolumeFlags' VolumeDirty bit: set by a driver while the volume is mounted
// for writing and left set when it was not unmounted cleanly. The boot
// checksum leaves VolumeFlags out, so clearing it keeps the region valid.
inline constexpr size_t kExFatVolumeFlagsOffset = 106;
inline constexpr uint16_t kExFatVolumeDirty = 0x0002;

// Clears VolumeDirty in a boot sector's bytes; whether it was set.
bool ClearExFatVolumeDirty(Common::MutableByteSpan sector);

// The checksum of an up-case table's bytes.
uint32_t ExFatTableChecksum(Common::ByteSpan bytes);

}  // namespace resizer
