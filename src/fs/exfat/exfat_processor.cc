// Reading an exFAT volume: boot sector, root directory, allocation bitmap.
#include "fs/exfat/exfat_processor.h"

#include <algorithm>
#include <cstring>

#include "fs/exfat/exfat_boot_sector.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/signature_registration.h"

namespace resizer {

namespace {

constexpr uint8_t kEntryBitmap = 0x81;
constexpr uint8_t kEntryLabel = 0x83;

}  // namespace

void ExFATProcessor::ReadSuperblock() {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  if (ss < 512 || ss > 4096 || (ss & (ss - 1)) != 0)
    throw InvalidFileSystem(OV_PLACE("ExFATProcessor::ReadSuperblock"));
  RawBuffer sector;
  sector.Allocate(ss, ss);
  Read(0, 1, sector.Data());
  ExFatBootSector boot;
  const ExFatBootVerdict verdict =
      DecodeExFatBootSector(Common::Bytes(sector.Data(), ss), ss, &boot);
  if (verdict == ExFatBootVerdict::kInvalid) {
    // A boot sector that names exFAT but fails its checks is a damaged
    // volume, unless it is one of other sectors than the disk's: going on to
    // the next candidate would copy it as raw sectors with success.
    const uint8_t* s = sector.Data();
    const uint8_t shift = s[108];
    const bool otherSectors = shift >= 9 && shift <= 12 && (1u << shift) != ss;
    if (std::memcmp(s + 3, "EXFAT   ", 8) == 0 && !otherSectors)
      throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("ExFATProcessor::ReadSuperblock"));
    throw InvalidFileSystem(OV_PLACE("ExFATProcessor::ReadSuperblock"));
  }
  sectorsPerBlock = 1u << boot.clusterShift;
  blockCount = boot.clusterCount;
  rootLocation = boot.rootCluster - 2;
  std::memset(volumeId, 0, sizeof volumeId);
  Common::StoreLe32(volumeId, boot.serial);
  heapOffset = boot.heapOffset;
  fatOffset = boot.fatOffset;
  fatLength = boot.fatLength;
  fatCount = boot.fatCount;
  if (verdict == ExFatBootVerdict::kUnsupportedVersion)
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("ExFATProcessor::ReadSuperblock"));
  // Everything read later lies inside the clusters the boot sector counts:
  // a volume longer than its placement would reach into what follows it.
  // fsck.exfat also names a volume length beyond the device.
  const uint64_t derived = uint64_t{sectorsPerBlock} * blockCount + heapOffset;
  if (derived > partitionSize || boot.volumeLength > partitionSize)
    throw ErrorInSuperblock(kErrInvalidPartitionSize, OV_PLACE("ExFATProcessor::ReadSuperblock"));
  // The volume is as long as its boot sector says, also where that runs past
  // the heap: a copy shorter than it would cut off what the boot sector still
  // counts, which fsck.exfat reports.
  size = boot.volumeLength;
}

void ExFATProcessor::ReadRootDir() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t clusterBytes = ss * sectorsPerBlock;
  RawBuffer cluster;
  cluster.Allocate(clusterBytes, ss);
  Read(heapOffset + uint64_t{rootLocation} * sectorsPerBlock, sectorsPerBlock, cluster.Data());
  for (uint64_t at = 0; at + 32 <= clusterBytes; at += 32) {
    const uint8_t* e = cluster.Data() + at;
    // The kernel reads no entry past the end-of-directory entry.
    if (e[0] == 0) break;
    if (e[0] == kEntryLabel) {
      std::fill(std::begin(label), std::end(label), u'\0');
      const uint32_t n = std::min<uint32_t>(e[1], kExFatLabelUnits);
      for (uint32_t i = 0; i < n; ++i)
        label[i] = static_cast<char16_t>(Common::LoadLe16(e + 2 + 2 * i));
    } else if (e[0] == kEntryBitmap) {
      const uint32_t first = Common::LoadLe32(e + 20);
      const uint64_t length = Common::LoadLe64(e + 24);
      if (length > 0x100000000ull) throw UnsupportedFS(OV_PLACE("ExFATProcessor::ReadRootDir"));
      // The bitmap must cover every cluster and lie inside the heap.
      const uint64_t sectors = (length + ss - 1) / ss;
      if (first - 2u >= blockCount || length * 8 < blockCount ||
          (uint64_t{first} - 2) * sectorsPerBlock + sectors > blockCount * sectorsPerBlock)
        throw CorruptDirectory(OV_PLACE("ExFATProcessor::ReadRootDir"));
      bitmapSectors = static_cast<uint32_t>(sectors);
      bitmapStart = heapOffset + (uint64_t{first} - 2) * sectorsPerBlock;
    }
  }
}

void ExFATProcessor::ReadControlStructures(int32_t checkMode, const PartitionInformation*) {
  ReadRootDir();
  if (bitmapStart == 0) throw CorruptDirectory(OV_PLACE("ExFATProcessor::ReadControlStructures"));
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  RawBuffer bits;
  bits.Allocate(uint64_t{bitmapSectors} * ss, ss);
  Read(bitmapStart, bitmapSectors, bits.Data());
  allocation.Init(uint64_t{bitmapSectors} * ss * 8);
  std::memcpy(allocation.Bytes(), bits.Data(), uint64_t{bitmapSectors} * ss);
  allocation.Shrink(blockCount);
  freeBlocks = blockCount - CountSetBits(allocation.Bytes(), 0, blockCount);
  wholeChecked_ = false;
  if ((checkMode & 1) == 0) CheckWhole();
}

void ExFATProcessor::CheckWhole() {
  if (wholeChecked_) return;
  CheckBootRegions();
  CheckAllocation();
  wholeChecked_ = true;
}

// The kernel refuses a volume whose main region does not match its checksum
// and fsck.exfat then falls back on the backup; a copy carries both on.
void ExFATProcessor::CheckBootRegions() {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  if (size < uint64_t{2} * kExFatBootRegionSectors)
    throw InvalidFileSystem(OV_PLACE("ExFATProcessor::CheckBootRegions"));
  RawBuffer regions;
  regions.Allocate(uint64_t{2} * kExFatBootRegionSectors * ss, ss);
  Read(0, 2 * kExFatBootRegionSectors, regions.Data());
  for (uint64_t first : {uint64_t{0}, uint64_t{kExFatBootRegionSectors}}) {
    const Common::ByteSpan region =
        Common::Bytes(regions.Data() + first * ss, uint64_t{kExFatBootRegionSectors} * ss);
    if (!ExFatBootRegionChecksumMatches(region, ss))
      throw InvalidFileSystem(OV_PLACE("ExFATProcessor::CheckBootRegions"));
  }
}

void ExFATProcessor::SaveInformation(PartitionInformation* out) {
  FSProcessor::SaveInformation(out);
  // The boot sector's volume length, which may run past the heap's end.
  out->fsSize = out->declaredSize = size;
  // The words in which the FAT processors keep reserved sectors, sectors
  // per FAT and the FAT count.
  Common::StoreLe32(out->processorWords1, heapOffset);
  Common::StoreLe32(out->processorWords1 + 4, fatLength);
  out->processorWords1[8] = fatCount;
}

void ExFATProcessor::GetBitmap(Bitmap* used) {
  // A request that did not ask for the control structures still gets the
  // volume's bitmap rather than an empty one.
  if (bitmapStart == 0) ReadControlStructures(0, nullptr);
  CheckWhole();
  Bitmap former;
  former.Assign(*used);
  used->Assign(allocation);
  allocation.Assign(former);
}

void ExFATProcessor::GetMetadata(NumberArray* metadata) {
  if (fatCount != 1) throw UnsupportedFS(OV_PLACE("ExFATProcessor::GetMetadata"));
  const uint64_t fatEnd = uint64_t{fatOffset} + fatLength;
  const bool gap = fatEnd < heapOffset;
  metadata->Init(gap ? 5 : 4, heapOffset);
  metadata->Set(0, 0);
  metadata->Set(1, 24);
  metadata->Set(2, fatOffset);
  metadata->Set(3, fatEnd);
  if (gap) metadata->Set(4, heapOffset);
}

void RegisterExFATProcessor() {
  RegisterWithSignature<ExFATProcessor, kFsExFAT>();
}

}  // namespace resizer
