// Formatting a new exFAT volume: the layout (cluster size, FAT at 1 MiB,
// heap on a 1 MiB boundary, bitmap, up-case table and root directory in the
// first clusters) and the writing of its structures.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/exfat/exfat_boot_sector.h"
#include "fs/exfat/exfat_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/shared_tables.h"

namespace resizer {

namespace {

constexpr uint64_t kZeroBufferBytes = 1 << 20;

uint32_t Log2(uint64_t v) {
  uint32_t n = 0;
  while (v > 1) v >>= 1, ++n;
  return n;
}

uint64_t RoundUp(uint64_t v, uint64_t unit) {
  return (v + unit - 1) / unit * unit;
}

uint32_t DefaultClusterSectors(uint64_t sectors) {
  if (sectors <= 0x40000) return 8;
  if (sectors <= 0x4000000) return 64;
  if (sectors <= 0x8000000000ull) return 256;
  const uint32_t ratio = static_cast<uint32_t>(sectors / kExFatMaxClusters);
  return ratio == 0 ? 1 : 1u << Log2(ratio);
}

}  // namespace

void ExFATProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  if (source == nullptr) return CalculateFormatParameters(target);
  // The boot sector states every position in sectors of the volume's own
  // size: a copy onto other sectors would misplace all of it.
  if (source->GetType() == GetType() && source->sectorSize != sectorSize)
    throw ResizeImpossible(OV_PLACE("ExFATProcessor::CalculateParameters"));
  NoResizeFSProcessor::CalculateParameters(target, source);
  const auto* from = dynamic_cast<const ExFATProcessor*>(source);
  if (from == nullptr) throw ResizeImpossible(OV_PLACE("ExFATProcessor::CalculateParameters"));
  heapOffset = from->heapOffset;
  fatOffset = from->fatOffset;
  fatLength = from->fatLength;
  fatCount = from->fatCount;
}

void ExFATProcessor::CalculateFormatParameters(TargetParameters* target) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint32_t spb = target->sectorsPerBlock != 0 ? static_cast<uint32_t>(target->sectorsPerBlock)
                                                    : DefaultClusterSectors(size);
  if ((spb & (spb - 1)) != 0 || spb * ss > kExFatMaxClusterBytes || fatCount > 1)
    throw FormatImpossible(OV_PLACE("ExFATProcessor::CalculateFormatParameters"));
  sectorsPerBlock = spb;
  fatCount = 1;
  partitionOffset = static_cast<uint32_t>(start);
  fatOffset = static_cast<uint32_t>(0x100000 / ss);
  if (target->minimalSize)
    size = uint64_t{3} * fatOffset;
  else if (size < uint64_t{3} * fatOffset)
    throw FormatImpossible(OV_PLACE("ExFATProcessor::CalculateFormatParameters"));
  const uint64_t entriesPerSector = ss / 4;
  uint64_t length = 1;
  for (int pass = 0; pass < 6; ++pass) {
    const uint64_t heap =
        fatOffset * ((2 * uint64_t{fatOffset} - 1 + length * fatCount) / fatOffset);
    if (heap >= size || heap > 0xFFFFFFFFu)
      throw FormatImpossible(OV_PLACE("ExFATProcessor::CalculateFormatParameters"));
    heapOffset = static_cast<uint32_t>(heap);
    blockCount = std::min<uint64_t>((size - heap) / spb, kExFatMaxClusters);
    length = (blockCount + entriesPerSector + 1) / entriesPerSector;
  }
  fatLength = static_cast<uint32_t>(length);
  bitmapStart = heapOffset;
  bitmapSectors = static_cast<uint32_t>(RoundUp((blockCount + 8 * ss - 1) / (8 * ss), spb));
  upcaseStart = bitmapStart + bitmapSectors;
  upcaseSectors = static_cast<uint32_t>(RoundUp((GetUpcaseTableSize() + ss - 1) / ss, spb));
  rootLocation = upcaseStart + upcaseSectors;
  rootSectors = spb;
  rootCluster = (rootLocation - heapOffset) / spb + 2;
  // The new structures need their clusters, and the FAT must still end
  // before the heap once its length is final.
  if ((bitmapSectors + upcaseSectors + rootSectors) / spb > blockCount ||
      uint64_t{fatOffset} + fatLength > heapOffset)
    throw FormatImpossible(OV_PLACE("ExFATProcessor::CalculateFormatParameters"));
  std::fill(std::begin(label), std::end(label), u'\0');
  std::copy(target->label, target->label + kExFatLabelUnits, label);
}

void ExFATProcessor::Format() {
  const uint32_t usedClusters = (bitmapSectors + upcaseSectors + rootSectors) / sectorsPerBlock;
  countedSectors =
      uint64_t{fatCount} * fatLength + bitmapSectors + fatOffset + upcaseSectors + rootSectors;
  progress.Start(countedSectors, sectorSize);
  WriteBootRegion(0);
  WriteBootRegion(12);
  progress.Advance(writtenSectors);
  WriteFat(usedClusters);
  progress.Advance(writtenSectors);
  WriteAllocationBitmap(usedClusters);
  progress.Advance(writtenSectors);
  WriteUpcaseTable();
  progress.Advance(writtenSectors);
  WriteRootDirectory();
  progress.Advance(writtenSectors);
}

void ExFATProcessor::WriteBootRegion(uint64_t first) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  RawBuffer region;
  region.Allocate(12 * ss, ss);
  uint8_t* r = region.Data();
  std::memset(r, 0, 12 * ss);
  ExFatBootSector boot;
  boot.partitionOffset = partitionOffset;
  boot.volumeLength = size;
  boot.fatOffset = fatOffset;
  boot.fatLength = fatLength;
  boot.heapOffset = heapOffset;
  boot.clusterCount = static_cast<uint32_t>(blockCount);
  boot.rootCluster = rootCluster;
  boot.serial = Common::LoadLe32(volumeId);
  boot.clusterShift = static_cast<uint8_t>(Log2(sectorsPerBlock));
  boot.fatCount = fatCount;
  EncodeExFatBootSector(boot, Common::MutableBytes(r, ss));
  for (uint64_t s = 1; s <= 8; ++s) Common::StoreLe16(r + (s + 1) * ss - 2, 0xAA55);
  const uint32_t sum = ExFatBootChecksum(Common::Bytes(r, 11 * ss), static_cast<uint32_t>(ss));
  for (uint64_t at = 11 * ss; at < 12 * ss; at += 4) Common::StoreLe32(r + at, sum);
  Write(first, 12, r);
}

void ExFATProcessor::WriteFat(uint32_t usedClusters) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t entries = uint64_t{usedClusters} + 2;
  const uint64_t sectors = (entries * 4 + ss - 1) / ss;
  RawBuffer fat;
  fat.Allocate(sectors * ss, ss);
  uint8_t* f = fat.Data();
  std::memset(f, 0, sectors * ss);
  Common::StoreLe32(f, 0xFFFFFFF8);
  Common::StoreLe32(f + 4, 0xFFFFFFFF);
  // Three contiguous chains: bitmap, up-case table, root directory.
  const uint32_t lengths[] = {bitmapSectors / sectorsPerBlock, upcaseSectors / sectorsPerBlock,
                              rootSectors / sectorsPerBlock};
  uint32_t cluster = 2;
  for (uint32_t n : lengths) {
    for (uint32_t i = 0; i < n; ++i, ++cluster)
      Common::StoreLe32(f + uint64_t{cluster} * 4, i + 1 == n ? 0xFFFFFFFF : cluster + 1);
  }
  for (uint32_t k = 0; k < fatCount; ++k) {
    const uint64_t first = fatOffset + uint64_t{k} * fatLength;
    Write(first, sectors, f);
    if (fatLength > sectors) WriteZeros(first + sectors, fatLength - sectors);
  }
}

void ExFATProcessor::WriteAllocationBitmap(uint32_t usedClusters) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t sectors = std::max<uint64_t>((usedClusters + 8 * ss - 1) / (8 * ss), 1);
  RawBuffer bits;
  bits.Allocate(sectors * ss, ss);
  std::memset(bits.Data(), 0, sectors * ss);
  for (uint32_t c = 0; c < usedClusters; ++c)
    bits.Data()[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
  Write(bitmapStart, sectors, bits.Data());
  if (bitmapSectors > sectors) WriteZeros(bitmapStart + sectors, bitmapSectors - sectors);
}

void ExFATProcessor::WriteUpcaseTable() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  RawBuffer table;
  table.Allocate(uint64_t{upcaseSectors} * ss, ss);
  std::memset(table.Data(), 0, uint64_t{upcaseSectors} * ss);
  CopyUpcaseTable(table.Data(), static_cast<uint32_t>(uint64_t{upcaseSectors} * ss));
  Write(upcaseStart, upcaseSectors, table.Data());
}

void ExFATProcessor::WriteRootDirectory() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t sectors = (96 + ss - 1) / ss;
  RawBuffer dir;
  dir.Allocate(sectors * ss, ss);
  uint8_t* d = dir.Data();
  std::memset(d, 0, sectors * ss);
  uint8_t count = 0;
  while (count < kExFatLabelUnits && label[count] != 0) ++count;
  d[0] = count != 0 ? 0x83 : 0x03;
  d[1] = count;
  for (uint8_t i = 0; i < count; ++i) Common::StoreLe16(d + 2 + 2 * i, label[i]);
  uint8_t* bitmap = d + 32;
  bitmap[0] = 0x81;
  Common::StoreLe32(bitmap + 20, 2);
  Common::StoreLe64(bitmap + 24, uint64_t{bitmapSectors} * ss);
  uint8_t* upcase = d + 64;
  upcase[0] = 0x82;
  std::vector<uint8_t> table(GetUpcaseTableSize());
  CopyUpcaseTable(table.data(), static_cast<uint32_t>(table.size()));
  Common::StoreLe32(upcase + 4, ExFatTableChecksum(Common::Bytes(table.data(), table.size())));
  Common::StoreLe32(upcase + 20, (upcaseStart - heapOffset) / sectorsPerBlock + 2);
  Common::StoreLe64(upcase + 24, GetUpcaseTableSize());
  Write(rootLocation, sectors, d);
  if (rootSectors > sectors) WriteZeros(rootLocation + sectors, rootSectors - sectors);
}

void ExFATProcessor::WriteZeros(uint64_t first, uint64_t count) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t per = std::max<uint64_t>(std::min<uint64_t>(count, kZeroBufferBytes / ss), 1);
  RawBuffer zeros;
  zeros.Allocate(per * ss, ss);
  std::memset(zeros.Data(), 0, per * ss);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(per, count - done);
    Write(first + done, n, zeros.Data());
    done += n;
  }
}

}  // namespace resizer
