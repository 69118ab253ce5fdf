// exFAT boot sector decoding and encoding.
#include "fs/exfat/exfat_boot_sector.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr const char kName[] = "EXFAT   ";

uint32_t Log2(uint64_t v) {
  uint32_t n = 0;
  while (v > 1) v >>= 1, ++n;
  return n;
}

}  // namespace

ExFatBootVerdict DecodeExFatBootSector(Common::ByteSpan s, uint32_t sectorSize,
                                       ExFatBootSector* out) {
  if (sectorSize < 512 || sectorSize > 4096 || (sectorSize & (sectorSize - 1)) != 0 ||
      s.size() < 512)
    return ExFatBootVerdict::kInvalid;
  if ((s[0] != 0xEB && s[0] != 0xE9) || Common::LoadLe16(&s[510]) != 0xAA55 ||
      std::memcmp(&s[3], kName, 8) != 0)
    return ExFatBootVerdict::kInvalid;
  ExFatBootSector b;
  b.partitionOffset = Common::LoadLe64(&s[64]);
  b.volumeLength = Common::LoadLe64(&s[72]);
  b.fatOffset = Common::LoadLe32(&s[80]);
  b.fatLength = Common::LoadLe32(&s[84]);
  b.heapOffset = Common::LoadLe32(&s[88]);
  b.clusterCount = Common::LoadLe32(&s[92]);
  b.rootCluster = Common::LoadLe32(&s[96]);
  b.serial = Common::LoadLe32(&s[100]);
  b.revision = Common::LoadLe16(&s[104]);
  b.flags = Common::LoadLe16(&s[106]);
  b.bytesPerSectorShift = s[108];
  b.clusterShift = s[109];
  b.fatCount = s[110];
  // The sector size the boot sector states is the disk's.
  if (b.bytesPerSectorShift > 12 || (1u << b.bytesPerSectorShift) != sectorSize)
    return ExFatBootVerdict::kInvalid;
  // A cluster above the format's 32 MiB would make a single directory read
  // as large as the volume; the format forbids it.
  if (b.clusterShift > 31 || (uint64_t{sectorSize} << b.clusterShift) > kExFatMaxClusterBytes)
    return ExFatBootVerdict::kInvalid;
  const int8_t fats = static_cast<int8_t>(b.fatCount);
  if (b.fatOffset < 12 || fats <= 0 || b.fatLength == 0 ||
      b.heapOffset < uint64_t{b.fatOffset} + uint64_t{b.fatCount} * b.fatLength)
    return ExFatBootVerdict::kInvalid;
  if (b.clusterCount < 1 || b.clusterCount > kExFatMaxClusters) return ExFatBootVerdict::kInvalid;
  const uint64_t derived = (uint64_t{b.clusterCount} << b.clusterShift) + b.heapOffset;
  if (b.volumeLength < derived) return ExFatBootVerdict::kInvalid;
  const uint64_t entriesPerSector = sectorSize / 4;
  if (b.fatLength < (b.clusterCount + entriesPerSector + 1) / entriesPerSector)
    return ExFatBootVerdict::kInvalid;
  if (b.rootCluster - 2u >= b.clusterCount) return ExFatBootVerdict::kInvalid;
  if ((b.flags & 1u) >= b.fatCount) return ExFatBootVerdict::kInvalid;
  *out = b;
  if (b.revision != 0x0100 || b.fatCount != 1) return ExFatBootVerdict::kUnsupportedVersion;
  return ExFatBootVerdict::kValid;
}

void EncodeExFatBootSector(const ExFatBootSector& b, Common::MutableByteSpan s) {
  s[0] = 0xEB;
  s[1] = 0x76;
  s[2] = 0x90;
  std::memcpy(&s[3], kName, 8);
  Common::StoreLe64(&s[64], b.partitionOffset);
  Common::StoreLe64(&s[72], b.volumeLength);
  Common::StoreLe32(&s[80], b.fatOffset);
  Common::StoreLe32(&s[84], b.fatLength);
  Common::StoreLe32(&s[88], b.heapOffset);
  Common::StoreLe32(&s[92], b.clusterCount);
  Common::StoreLe32(&s[96], b.rootCluster);
  Common::StoreLe32(&s[100], b.serial);
  Common::StoreLe16(&s[104], 0x0100);
  Common::StoreLe16(&s[106], 0);
  s[108] = static_cast<uint8_t>(Log2(s.size()));
  s[109] = b.clusterShift;
  s[110] = b.fatCount;
  s[111] = 0x80;
  s[112] = 0;
  Common::StoreLe16(&s[510], 0xAA55);
}

bool ExFatBootRegionChecksumMatches(Common::ByteSpan region, uint32_t sectorSize) {
  const uint64_t ss = sectorSize;
  if (region.size() < kExFatBootRegionSectors * ss) return false;
  const uint32_t sum = ExFatBootChecksum(region.first(11 * ss), sectorSize);
  const Common::ByteSpan words = region.subspan(11 * ss, ss);
  for (uint64_t at = 0; at + 4 <= ss; at += 4) {
    uint32_t stored = 0;
    if (!Common::GetLe32(words, at, &stored) || stored != sum) return false;
  }
  return true;
}

bool ClearExFatVolumeDirty(Common::MutableByteSpan sector) {
  uint16_t flags = 0;
  if (!Common::GetLe16(sector, kExFatVolumeFlagsOffset, &flags) || (flags & kExFatVolumeDirty) == 0)
    return false;
  return Common::PutLe16(sector, kExFatVolumeFlagsOffset,
                         static_cast<uint16_t>(flags & ~kExFatVolumeDirty));
}

uint32_t ExFatTableChecksum(Common::ByteSpan bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum = ExFatChecksumStep(sum, b);
  return sum;
}

}  // namespace resizer
