// The FAT32 variant: parameter block, FSInfo and backup boot sector, the
// root directory as a cluster chain, 28-bit FAT entries in 32-bit words.
#include "fs/fat/fat32_processor.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_variant_registration.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

namespace {

constexpr uint32_t kBackupBootSector = 6;

// The bytes of a FAT32 boot sector that place the volume's parts: sector
// and cluster size, reserved sectors, FAT count, root entries, the 16-bit
// total and FAT size, the 32-bit total and FAT size, the mirroring flags,
// the version, the root's cluster and the FSInfo and backup sectors. A
// backup that differs in one of them describes another volume, which a
// repair from the backup would bring back: refused. The other bytes (jump,
// maker's name, media byte, geometry, hidden sectors, drive number, state
// byte, serial number, label, type text, boot code, signature) the kernel
// reads from sector 0 alone; a boot-loader installer writes sector 0 only,
// and the Linux driver sets the state byte there while the volume is
// mounted.
struct ByteRange {
  size_t from;
  size_t to;
};
constexpr ByteRange kLayoutFields[] = {{11, 21}, {22, 24}, {32, 52}};

}  // namespace

void FAT32Processor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  FATProcessor::CalculateParameters(target, source);
  if (source == nullptr) rootBlock = 0;
}

void FAT32Processor::WriteBackupBootSector(const uint8_t* sector) {
  if (backupBootSector != 0 && reservedSectors > backupBootSector)
    Write(backupBootSector, 1, const_cast<uint8_t*>(sector));
}

void FAT32Processor::CheckBootArea(const uint8_t* s) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // fsck.fat takes a 16-bit total before the 32-bit one: two that differ
  // describe two volumes.
  const uint16_t total16 = Common::LoadLe16(s + 19);
  if (total16 != 0 && Common::LoadLe32(s + 32) != 0 && total16 != Common::LoadLe32(s + 32))
    throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  // fsck.fat names a volume without a backup boot sector, and any byte in
  // which the backup differs from the boot sector: a difference in the
  // fields that place the volume's parts is refused, any other is noted.
  const uint32_t backup = Common::LoadLe16(s + 50);
  const uint32_t info = Common::LoadLe16(s + 48);
  if (backup == 0 || backup >= reservedSectors || info == 0 || info >= reservedSectors ||
      info == backup)
    throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  RawBuffer sector;
  sector.Allocate(ss, ss);
  Read(backup, 1, sector.Data());
  const uint8_t* b = sector.Data();
  for (const ByteRange& field : kLayoutFields)
    if (std::memcmp(b + field.from, s + field.from, field.to - field.from) != 0)
      throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  if (std::memcmp(b, s, std::min<uint64_t>(ss, 512)) != 0) warnings |= kFatWarnBackupBootDiffers;
  backupBootSector = backup;
  // The FSInfo sector: fsck.fat names wrong signatures (lead, structure and
  // trail) and a free count other than the FAT's.
  Read(info, 1, sector.Data());
  const uint8_t* f = sector.Data();
  if (Common::LoadLe32(f) != 0x41615252 || Common::LoadLe32(f + 484) != 0x61417272 ||
      Common::LoadLe32(f + 508) != 0xAA550000)
    throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  statedFreeClusters = Common::LoadLe32(f + 488);
  fsInfoSector = info;
}

void FAT32Processor::WriteStatedFreeCount() {
  // A count the volume leaves unknown stays unknown. The count is taken
  // from the FAT on the volume: a restore's fix-up may run on a processor
  // that never read it.
  if (statedFreeClusters == kFreeClustersUnknown) return;
  const uint32_t count = static_cast<uint32_t>(FreeClustersOnVolume());
  RawBuffer sector;
  sector.Allocate(static_cast<uint64_t>(sectorSize), static_cast<uint64_t>(sectorSize));
  Read(fsInfoSector, 1, sector.Data());
  statedFreeClusters = count;
  if (Common::LoadLe32(sector.Data() + 488) == count) return;
  Common::StoreLe32(sector.Data() + 488, count);
  Write(fsInfoSector, 1, sector.Data());
}

uint32_t FAT32Processor::FATSectorsFor() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  return static_cast<uint32_t>(((blockCount + 2) * 4 + ss - 1) / ss);
}

void FAT32Processor::ParseBootSector(const uint8_t* s) {
  totalSectorsField =
      Common::LoadLe32(s + 32) != 0 ? Common::LoadLe32(s + 32) : Common::LoadLe16(s + 19);
  size = totalSectorsField;
  if (Common::LoadLe16(s + 22) != 0 || Common::LoadLe32(s + 36) == 0)
    throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  fatSectors = Common::LoadLe32(s + 36);
  const uint64_t first = reservedSectors + uint64_t{fatCount} * fatSectors;
  if (first >= size) throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  firstDataSector = static_cast<uint32_t>(first);
  blockCount = (size - firstDataSector) / sectorsPerBlock;
  if (blockCount < 1 || blockCount > kMaxClusters)
    throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  size = firstDataSector + blockCount * sectorsPerBlock;
  if (FATSectorsFor() > fatSectors) {
    warnings |= kFatWarnFatTooSmall;
    blockCount = uint64_t{fatSectors} * static_cast<uint32_t>(sectorSize) / 4 - 2;
    size = firstDataSector + blockCount * sectorsPerBlock;
  }
  rootBlock = Common::LoadLe32(s + 44) - 2;
  if (rootBlock >= blockCount) throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  const uint16_t flags = Common::LoadLe16(s + 40);
  activeFAT = flags & 0xF;
  if (activeFAT >= fatCount) throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  // Mirroring switched off (0x80) still leaves the copies compared: the
  // kernel reads the first copy whatever the flag says.
  if (Common::LoadLe16(s + 42) != 0)
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("ParseBootSector"));
  CheckBootArea(s);
  KeepBootSectorLabel(s, 71);
  if (s[65] & 1) warnings |= kFatWarnDirty;
  std::memcpy(volumeId, s + 67, 4);
  FindBootLoader(this, s + 90, 420);
}

bool FAT32Processor::ComputeClusters(TargetParameters* target) {
  const uint32_t S = sectorsPerBlock;
  minClusters = std::max(RequiredClusters(), target->allowSmallFAT32 ? 1u : 65536u);
  if (reservedSectors >= size) {
    blockCount = 0;
    return S >= 8;
  }
  if (!FitClusters(size - reservedSectors)) return S >= 8;
  if (blockCount >= kMaxClusters) {
    blockCount = kMaxClusters;
    return false;
  }
  return S >= 8 && (blockCount <= 0x200000 || S >= 64);
}

void FAT32Processor::LoadRoot() {
  const WString empty;
  EnqueueDir(rootBlock, nullptr, 1, &empty);
}

void FAT32Processor::ReadRootDir(uint8_t*, uint32_t, const NumberArray*, uint32_t) {
  ThrowInternal("Internal error: root directory is not special (read)", OV_PLACE("ReadRootDir"));
}

void FAT32Processor::WriteRootDir(const uint8_t*, uint32_t) {
  ThrowInternal("Internal error: root directory is not special (write)", OV_PLACE("WriteRootDir"));
}

void FAT32Processor::PrepareBootSector() {
  FATProcessor::PrepareBootSector();
  CopyLoaderTemplate(bootArea.Data(), 0x58);
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // Continuation sectors of the boot code: empty here, with their signature.
  for (uint32_t sector : {2u, 8u, 12u}) {
    if (sector >= reservedSectors || (sector == 2 && reservedSectors <= 2)) continue;
    Common::StoreLe16(bootArea.Data() + sector * ss + 510, 0xAA55);
  }
  if (destType == 0) {
    usedClusters.Set(rootBlock, true);
    fat.Init(1, 3);
    fat.Set(0, 2);
  }
}

void FAT32Processor::DoSetVolumeLabel() {
  uint64_t count = 0;
  const uint64_t limit = MaxChainClusters();
  std::vector<uint32_t> chain;
  if (rootBlock != kNoCluster) {
    for (uint64_t e = Rank(rootBlock);; ++count) {
      if (count >= limit) throw NotEnoughMemory(OV_PLACE("DoSetVolumeLabel"));
      chain.push_back(static_cast<uint32_t>(Select(e)));
      const uint64_t v = fat.Get(e);
      if (v == 2) break;
      if (v < 3)
        ThrowInternal("Internal error: invalid number array index", OV_PLACE("DoSetVolumeLabel"));
      e = v - 3;
    }
  }
  if (chain.size() < RootDirClusters(sectorsPerBlock))
    throw ResizeRequired(OV_PLACE("DoSetVolumeLabel"));
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t clusterBytes = uint64_t{sectorsPerBlock} * ss;
  RawBuffer buffer;
  buffer.Allocate(std::max<uint64_t>(chain.size(), 1) * clusterBytes, std::max<uint64_t>(ss, 8));
  for (size_t i = 0; i < chain.size(); ++i)
    Read(ClusterSector(chain[i]), sectorsPerBlock, buffer.Data() + i * clusterBytes);
  const uint32_t entries = static_cast<uint32_t>(chain.size() * clusterBytes / kDirEntryBytes);
  ConvertDirectory(buffer.Data(), entries, buffer.Data(), entries, nullptr, 0, true);
  for (size_t i = 0; i < chain.size(); ++i)
    Write(ClusterSector(chain[i]), sectorsPerBlock, buffer.Data() + i * clusterBytes);
  RawBuffer sector;
  sector.Allocate(ss, ss);
  Read(0, 1, sector.Data());
  std::memcpy(sector.Data() + 71, BootSectorLabel(), 11);
  MarkLabelField(sector.Data(), 71);
  Common::StoreLe16(sector.Data() + 510, 0xAA55);
  if (dirtyFlags) SetDirtyBit(sector.Data());
  Write(0, 1, sector.Data());
  WriteBackupBootSector(sector.Data());
  WriteStatedFreeCount();
}

void FAT32Processor::WriteBootArea() {
  ProgressCheck();
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  uint8_t* s = bootArea.Data();
  Common::StoreLe16(s + 11, static_cast<uint16_t>(sectorSize));
  s[13] = static_cast<uint8_t>(sectorsPerBlock);
  Common::StoreLe16(s + 14, static_cast<uint16_t>(reservedSectors));
  s[16] = fatCount;
  Common::StoreLe16(s + 17, 0);
  Common::StoreLe16(s + 19, 0);
  s[21] = 0xF8;
  Common::StoreLe16(s + 22, 0);
  Common::StoreLe32(s + 24, GetDiskGeometry());
  Common::StoreLe32(s + 28, hiddenSectors);
  Common::StoreLe32(s + 32, static_cast<uint32_t>(size));
  Common::StoreLe32(s + 36, fatSectors);
  Common::StoreLe16(s + 40, 0);
  Common::StoreLe16(s + 42, 0);
  Common::StoreLe32(s + 44, rootBlock + 2);
  Common::StoreLe16(s + 48, 1);
  Common::StoreLe16(s + 50, reservedSectors >= 9 ? kBackupBootSector : 0);
  s[64] = 0x80;
  s[65] = dirtyFlags;
  s[66] = 0x29;
  std::memcpy(s + 67, volumeId, 4);
  if (hasLabel) std::memcpy(s + 71, BootSectorLabel(), 11);
  std::memcpy(s + 82, "FAT32   ", 8);
  Common::StoreLe16(s + 510, 0xAA55);
  if (reservedSectors >= 2) {
    uint8_t* info = s + ss;
    std::memset(info, 0, ss);
    Common::StoreLe32(info, 0x41615252);
    Common::StoreLe32(info + 484, 0x61417272);
    Common::StoreLe32(info + 488, static_cast<uint32_t>(freeBlocks));
    Common::StoreLe32(info + 492, 0);
    Common::StoreLe32(info + 508, 0xAA550000);
  }
  if (reservedSectors >= 7) std::memcpy(s + 6 * ss, s, ss);
  if (reservedSectors >= 8) std::memcpy(s + 7 * ss, s + ss, ss);
  Write(0, reservedSectors, s);
  for (uint8_t copy = 0; copy < fatCount; ++copy) {
    WriteFAT(copy);
    ProgressCheck();
  }
  if (destType == 0) {
    const uint64_t clusterBytes = uint64_t{sectorsPerBlock} * ss;
    RawBuffer root;
    root.Allocate(clusterBytes, std::max<uint64_t>(ss, 8));
    ConvertDirectory(nullptr, 0, root.Data(), static_cast<uint32_t>(clusterBytes / kDirEntryBytes),
                     nullptr, 0, true);
    Write(ClusterSector(rootBlock), sectorsPerBlock, root.Data());
  }
  ProgressCheck();
  CheckSectorsCopied();
}

void FAT32Processor::WriteFAT(uint8_t copy) {
  WriteFatCopy(copy,
               {32, 0xFFFFFF00u | mediaByte, 0xFFFFFFFF, kFatBad, kFatEndLast,
                "Internal error: invalid internal FAT32 cluster value"},
               true);
}

void RegisterFAT32Processor() {
  RegisterFATVariant<FAT32Processor, kFsFAT32>();
}

}  // namespace resizer
