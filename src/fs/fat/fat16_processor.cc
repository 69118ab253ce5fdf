// The FAT12/16 variant: boot sector, fixed root area, 12- and 16-bit FAT
// encodings and cluster-count rules.
#include "fs/fat/fat16_processor.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_variant_registration.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Reads, sizes and writes FAT12/16 volumes, whose root directory sits in rootSectors sectors
// between the last FAT and the first cluster. ParseBootSector derives the layout of an existing
// volume, while CalculateRootSize and ComputeClusters choose that of a target. The root's contents
// stay in rootArea, which LoadRoot or PrepareBootSector allocates, until WriteBootArea or
// DoSetVolumeLabel puts them on disk. The FAT entry width follows from blockCount through IsFat12,
// so a change of blockCount across 4084 also changes the encoding.
constexpr size_t kSavedRootSectors = 14;
constexpr size_t kSavedFatFlags = 18;
// The boot sector stores the entry count in 16 bits, which sets this limit. Whole sectors lower it
// further: with 512-byte sectors it allows 4095 sectors, or 65520 entries.
constexpr uint32_t kLargestRootBytes = 0x1FFFE0;  // 65535 entries

}  // namespace

FAT16Processor::FAT16Processor() {
  rootBlock = kFixedRoot;
}

uint32_t FAT16Processor::RootAreaEntries() const {
  return rootSectors * static_cast<uint32_t>(sectorSize) / kDirEntryBytes;
}

void FAT16Processor::AllocateRootArea() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  rootArea.Free();
  // At least one sector is allocated, even when rootSectors is 0.
  rootArea.Allocate(std::max<uint64_t>(uint64_t{rootSectors} * ss, ss), std::max<uint64_t>(ss, 8));
}

void FAT16Processor::SaveInformation(PartitionInformation* out) {
  FATProcessor::SaveInformation(out);
  Common::StoreLe32(out->processorWords1 + kSavedRootSectors, rootSectors);
  Common::StoreLe16(out->processorWords1 + kSavedFatFlags, IsFat12() ? 1 : 0);
}

void FAT16Processor::LoadInformation(const PartitionInformation* in) {
  rootSectors = Common::LoadLe32(in->processorWords1 + kSavedRootSectors);
  FATProcessor::LoadInformation(in);
  // A stored root area is refused when its entry count would not fit the 16-bit boot sector field,
  // or when it is smaller than the directory's contents need.
  if (uint64_t{rootSectors} * static_cast<uint32_t>(sectorSize) / kDirEntryBytes > 0xFFFF ||
      rootSectors < RootDirClusters(1))
    ThrowInternal("Internal error: invalid FAT16 partition information",
                  OV_PLACE("LoadInformation"));
}

// A requested size of 0 selects the default of 0x4000 bytes, 32 sectors of 512 bytes, or more if
// the contents need it. A nonzero request that is too small grows to fit, unless the exact layout
// is demanded.
void FAT16Processor::CalculateRootSize(TargetParameters* target) {
  const uint32_t largest = kLargestRootBytes / static_cast<uint32_t>(sectorSize);
  rootSectors = target->rootDirSectors;
  if (rootSectors > largest) throw FormatImpossible(OV_PLACE("CalculateRootSize"));
  // With one sector per cluster, the cluster count is a sector count.
  const uint32_t needed = RootDirClusters(1);
  if (needed > largest) throw ResizeImpossible(OV_PLACE("CalculateRootSize"));
  if (rootSectors == 0) {
    rootSectors = std::max(needed, 0x4000u / static_cast<uint32_t>(sectorSize));
  } else if (rootSectors < needed) {
    if (target->exactLayout) throw ResizeImpossible(OV_PLACE("CalculateRootSize"));
    rootSectors = needed;
  }
}

uint32_t FAT16Processor::RequiredClusters() {
  // The root lies outside the clusters here, so its share is taken off the base count.
  return FATProcessor::RequiredClusters() - RootDirClusters(sectorsPerBlock);
}

uint32_t FAT16Processor::FirstDataSectorOf() {
  return reservedSectors + uint32_t{fatCount} * fatSectors + rootSectors;
}

uint32_t FAT16Processor::AreaGrowthRoom() {
  return kLargestRootBytes / static_cast<uint32_t>(sectorSize) - rootSectors;
}

uint32_t FAT16Processor::FATSectorsFor() {
  // Bytes taken by two entries: 3 for FAT12, 4 for FAT16. Counting in pairs avoids half bytes,
  // hence the doubled sector size below. With 2847 clusters and 512-byte sectors, (2849 * 3 +
  // 1023) / 1024 gives 9 sectors; the added 2 are the reserved entries at the start of the FAT.
  const uint64_t k = IsFat12() ? 3 : 4;
  return static_cast<uint32_t>(((blockCount + 2) * k + 2 * static_cast<uint64_t>(sectorSize) - 1) /
                               (2 * static_cast<uint64_t>(sectorSize)));
}

void FAT16Processor::ParseBootSector(const uint8_t* s) {
  const uint32_t perSector = static_cast<uint32_t>(sectorSize) / kDirEntryBytes;
  totalSectorsField =
      Common::LoadLe16(s + 19) != 0 ? Common::LoadLe16(s + 19) : Common::LoadLe32(s + 32);
  size = totalSectorsField;
  const uint16_t rootEntries = Common::LoadLe16(s + 17);
  // The root must fill whole sectors, since the rest of the code measures it in sectors only.
  if (rootEntries == 0 || rootEntries % perSector != 0)
    throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  rootSectors = rootEntries / perSector;
  fatSectors = Common::LoadLe16(s + 22);
  if (fatSectors == 0) throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  firstDataSector = FirstDataSectorOf();
  if (firstDataSector >= size) throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  blockCount = (size - firstDataSector) / sectorsPerBlock;
  if (blockCount < 1 || blockCount > kFat16MaxClusters)
    throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
  // Sectors past the last whole cluster do not count as part of the volume.
  size = firstDataSector + blockCount * sectorsPerBlock;
  // A FAT too short for the clusters limits them to those it can describe, less the two reserved
  // entries.
  if (FATSectorsFor() > fatSectors) {
    const uint64_t fatBytes = uint64_t{fatSectors} * static_cast<uint32_t>(sectorSize);
    if (IsFat12()) {
      blockCount = fatBytes * 2 / 3 - 2;
    } else {
      blockCount = fatBytes / 2 - 2;
      // Dropping to 4084 or fewer would make IsFat12 read a 16-bit table as 12-bit. A FAT of 15
      // sectors of 512 bytes holds 3840 entries, so 3838 clusters, and is refused; 16 sectors give
      // 4094 and pass.
      if (blockCount <= kFat12MaxClusters) throw InvalidFileSystem(OV_PLACE("ParseBootSector"));
    }
    warnings |= kFatWarnFatTooSmall;
    size = firstDataSector + blockCount * sectorsPerBlock;
  }
  KeepBootSectorLabel(s, 43);
  // The state byte at 37 counts only if the signature at 38 announces the extended fields.
  if ((s[38] == 0x28 || s[38] == 0x29) && (s[37] & 1)) warnings |= kFatWarnDirty;
  std::memcpy(volumeId, s + 39, 4);
  FindBootLoader(this, s + 62, 448);
}

// Returns false only when the cluster count had to be cut to 65518.
bool FAT16Processor::ComputeClusters(TargetParameters*) {
  minClusters = std::max(RequiredClusters(), 1u);
  // Tested first because the unsigned subtraction below would wrap.
  if (uint64_t{reservedSectors} + rootSectors >= size) {
    blockCount = 0;
    return true;
  }
  if (!FitClusters(size - reservedSectors - rootSectors)) return true;
  if (blockCount <= 65518) return true;
  blockCount = 65518;
  return false;
}

void FAT16Processor::LoadRoot() {
  AllocateRootArea();
  // The area ends where the clusters begin: with 1 reserved sector, two FATs of 9 and a root of
  // 14, the data starts at 33 and the root at 19.
  Read(firstDataSector - rootSectors, rootSectors, rootArea.Data());
  ParseDirectory(rootArea.Data(), nullptr, rootSectors, nullptr);
}

void FAT16Processor::ReadRootDir(uint8_t* out, uint32_t outEntries, const NumberArray* blockMap,
                                 uint32_t offset) {
  ConvertDirectory(rootArea.Data(), RootAreaEntries(), out, outEntries, blockMap, offset, true);
}

// Changes only the copy in memory. The rest of the area is zeroed, because a zero first byte in an
// entry ends the directory.
void FAT16Processor::WriteRootDir(const uint8_t* data, uint32_t entries) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t sectors = std::min<uint64_t>(rootSectors, entries / (ss / kDirEntryBytes));
  std::memcpy(rootArea.Data(), data, sectors * ss);
  std::memset(rootArea.Data() + sectors * ss, 0, (rootSectors - sectors) * ss);
}

void FAT16Processor::PrepareBootSector() {
  FATProcessor::PrepareBootSector();
  CopyLoaderTemplate(bootArea.Data(), 0x3C);
  AllocateRootArea();
  // With no source entries, the conversion starts the new root from an empty directory.
  ConvertDirectory(nullptr, 0, rootArea.Data(), RootAreaEntries(), nullptr, 0, true);
}

void FAT16Processor::DoSetVolumeLabel() {
  // Checked before the first write, so a root area that is too small leaves the volume unchanged.
  if (rootSectors < RootDirClusters(1)) throw ResizeRequired(OV_PLACE("DoSetVolumeLabel"));
  ConvertDirectory(rootArea.Data(), RootAreaEntries(), rootArea.Data(), RootAreaEntries(), nullptr,
                   0, true);
  Write(firstDataSector - rootSectors, rootSectors, rootArea.Data());
  RawBuffer sector;
  sector.Allocate(static_cast<uint64_t>(sectorSize), static_cast<uint64_t>(sectorSize));
  // The boot sector is read back from disk, so fields other than the label, signature and dirty
  // bit keep their bytes.
  Read(0, 1, sector.Data());
  std::memcpy(sector.Data() + 43, BootSectorLabel(), 11);
  MarkLabelField(sector.Data(), 43);
  Common::StoreLe16(sector.Data() + 510, 0xAA55);
  if (dirtyFlags) SetDirtyBit(sector.Data());
  Write(0, 1, sector.Data());
}

void FAT16Processor::WriteBootArea() {
  ProgressCheck();
  uint8_t* s = bootArea.Data();
  Common::StoreLe16(s + 11, static_cast<uint16_t>(sectorSize));
  s[13] = static_cast<uint8_t>(sectorsPerBlock);
  Common::StoreLe16(s + 14, static_cast<uint16_t>(reservedSectors));
  s[16] = fatCount;
  Common::StoreLe16(s + 17, static_cast<uint16_t>(RootAreaEntries()));
  // ParseBootSector prefers this field when it is nonzero, so a size that needs more than 16 bits
  // must leave it 0: 70000 sectors appear only in the 32-bit field at 32.
  Common::StoreLe16(s + 19, size < 0x10000 ? static_cast<uint16_t>(size) : 0);
  s[21] = 0xF8;
  Common::StoreLe16(s + 22, static_cast<uint16_t>(fatSectors));
  Common::StoreLe32(s + 24, GetDiskGeometry());
  Common::StoreLe32(s + 28, hiddenSectors);
  Common::StoreLe32(s + 32, static_cast<uint32_t>(size));
  s[36] = 0x80;
  s[37] = dirtyFlags;
  s[38] = 0x29;
  std::memcpy(s + 39, volumeId, 4);
  if (hasLabel) std::memcpy(s + 43, BootSectorLabel(), 11);
  std::memcpy(s + 54, IsFat12() ? "FAT12   " : "FAT16   ", 8);
  Common::StoreLe16(s + 510, 0xAA55);
  Write(0, reservedSectors, s);
  for (uint8_t copy = 0; copy < fatCount; ++copy) WriteFAT(copy);
  Write(firstDataSector - rootSectors, rootSectors, rootArea.Data());
  ProgressCheck();
  CheckSectorsCopied();
}

void FAT16Processor::WriteFAT(uint8_t copy) {
  const bool fat12 = IsFat12();
  const uint32_t end = fat12 ? 0xFFF : 0xFFFF;
  // The values are the entry width, the two reserved entries, the bad-cluster mark and the
  // end-of-chain mark. A media byte of 0xF8 makes the first entry 0xFF8 or 0xFFF8.
  WriteFatCopy(copy,
               {FATEntryBits(), (fat12 ? 0xF00u : 0xFF00u) | mediaByte, end, fat12 ? 0xFF7u : 0xFFF7u, end,
                "Internal error: invalid internal FAT16 cluster value"},
               false);
  ProgressCheck();
}

void RegisterFAT16Processor() {
  RegisterFATVariant<FAT16Processor, kFsFAT16>();
}

}  // namespace resizer
