// JFS resize and copy into a new geometry that leaves every block where it
// is: the destination has as many dmaps as the source, so its metadata
// prefix, fileset inode extents, inode-map pages, tree pages and data keep
// their block numbers, and each file keeps its extents and their offsets
// (holes of sparse files included). Only the metadata that depends on the
// block count is written anew: the block map, the aggregate inode maps and
// tables, the superblocks and the log. A geometry that would move any block
// is refused before the first write.
#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"
#include "fs/framework/simple_disk.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

namespace {

// Blocks copied per read and write.
constexpr uint64_t kCopyBytes = 4 << 20;

}  // namespace

void JFSProcessor::TakeSource(JFSProcessor& src, TargetParameters* target) {
  if (target != nullptr && target->sectorsPerBlock != 0 &&
      static_cast<uint32_t>(target->sectorsPerBlock) != src.sectorsPerBlock)
    throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  if (src.sectorSize != sectorSize) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  if (!src.checked && src.disk != nullptr) src.DoReadControlStructures();
  dataBlocks = src.dataBlocks;
  directoryPages = src.directoryPages;
  inodeCount = src.inodeCount;
  freeInodeCount = src.freeInodeCount;
  statistics = src.statistics;
  totalFileBytes = src.totalFileBytes;
  std::copy(std::begin(src.label), std::end(src.label), label);
  if (target == nullptr || target->newVolumeId == 0)
    std::memcpy(volumeId, src.volumeId, sizeof volumeId);
}

void JFSProcessor::ValidateResizePlan(JFSProcessor& src) {
  // Every block keeps its number: the prefix must stay as it is, every
  // used block must lie inside the new volume, and on one disk the two
  // volumes must start together.
  if (!src.checked || src.sectorsPerBlock != sectorsPerBlock ||
      src.metadataBlocks != metadataBlocks || src.firstDataBlock != firstDataBlock ||
      src.agSize != agSize)
    throw ResizeImpossible(OV_PLACE("Resize"));
  if (Fdisk::SameDisk(src.disk, disk) && src.start != start)
    throw ResizeImpossible(OV_PLACE("Resize"));
  const uint64_t end = std::min(src.treeBlocks.Count(), src.blockCount);
  for (uint64_t b = blockCount; b < src.blockCount; ++b)
    if (src.usedBlocks.Get(b) || (b < end && src.treeBlocks.Get(b)))
      throw ResizeImpossible(OV_PLACE("Resize"));
}

uint64_t JFSProcessor::CopyUsedBlocks(JFSProcessor& src, bool count) {
  const bool inPlace = Fdisk::SameDisk(src.disk, disk) && src.start == start;
  const uint64_t limit = std::min(src.blockCount, blockCount);
  const uint64_t chunk = kCopyBytes / BlockSize();
  RawBuffer buffer;
  if (!count) buffer.Allocate(kCopyBytes, static_cast<uint64_t>(sectorSize));
  uint64_t copied = 0;
  for (uint64_t b = metadataBlocks; b < limit;) {
    const auto used = [&](uint64_t x) {
      return src.usedBlocks.Get(x) || (x < src.treeBlocks.Count() && src.treeBlocks.Get(x));
    };
    if (!used(b)) {
      ++b;
      continue;
    }
    uint64_t n = 1;
    while (b + n < limit && n < chunk && used(b + n)) ++n;
    usedBlocks.SetRange(b, b + n, true);
    if (!inPlace) {
      copied += n;
      if (!count) {
        src.ReadBlocks(b, n, buffer.Data());
        Write(b * sectorsPerBlock, n * sectorsPerBlock, buffer.Data());
        progress.Advance(writtenSectors);
      }
    }
    b += n;
  }
  return copied;
}

void JFSProcessor::CopyInodeMapInode(JFSProcessor& src) {
  // The fileset inode map keeps its pages; its inode, with the tree that
  // names them, goes into both new aggregate inode tables.
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  RawBuffer buffer;
  buffer.Allocate(kPageSize, ss);
  uint8_t* page = buffer.Data();
  src.ReadPageAt(kAggregateTablePos + 16 * kInodeSize, page);
  std::vector<uint8_t> inode(page, page + kInodeSize);
  const uint32_t extentBlocks = kInodeExtentBytes / BlockSize();
  for (uint64_t table : {kAggregateTablePos, metadataBlocks * BlockSize() - kInodeExtentBytes}) {
    const uint64_t at = table + 16 * kInodeSize;
    Read(at / ss, kInodeSize / ss, page);
    std::memcpy(page, inode.data(), kInodeSize);
    StoreExtent(page + kInoExtent, extentBlocks, table / BlockSize());
    Write(at / ss, kInodeSize / ss, page);
  }
}

void JFSProcessor::WriteBlockMapFromUsed() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t mapPages =
      (blockCount + 8191) / 8192 + (blockCount + 8191) / (uint64_t{1} << 23) + 5;
  RawBuffer map;
  map.Allocate(mapPages * kPageSize, ss);
  InitDmaps(map.Data(), mapPages);
  const uint64_t dmaps = (blockCount + kBlocksPerDmap - 1) / kBlocksPerDmap;
  for (uint64_t n = 0; n < dmaps; ++n) {
    uint8_t* dmap = map.Data() + kPageSize * DmapPage(n);
    const uint64_t first = n * kBlocksPerDmap;
    const uint64_t last = std::min(blockCount, first + kBlocksPerDmap);
    uint32_t freeCount = Common::LoadLe32(dmap + kDmFree);
    for (uint64_t b = std::max(first, firstDataBlock); b < last; ++b) {
      if (!usedBlocks.Get(b)) continue;
      const uint32_t i = static_cast<uint32_t>(b - first);
      for (size_t m : {kDmWorkMap, kDmPersistMap}) {
        uint8_t* word = dmap + m + 4 * (i / 32);
        Common::StoreLe32(word, Common::LoadLe32(word) | (0x80000000u >> (i % 32)));
      }
      --freeCount;
    }
    Common::StoreLe32(dmap + kDmFree, freeCount);
  }
  const uint32_t maxLevel = blockCount > (uint64_t{1} << 23) ? 1 : 0;
  uint64_t pageIndex = 3 - maxLevel;
  const int8_t root = InitDmapControl(map.Data(), maxLevel, 0, blockCount, &pageIndex);
  InitBlockMapControl(map.Data(), root);
  WritePageAt(kBlockMapPos, map.Data(), mapPages * kPageSize);
}

void JFSProcessor::Resize(FSProcessor* source) {
  auto* src = dynamic_cast<JFSProcessor*>(source);
  if (src == nullptr || source->GetType() != kFsJFS) throw ResizeImpossible(OV_PLACE("Resize"));
  ValidateResizePlan(*src);
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  usedBlocks.Init(blockCount);
  usedBlocks.SetRange(0, metadataBlocks, true);
  const uint64_t copied = CopyUsedBlocks(*src, true);
  usedBlocks.Init(blockCount);
  usedBlocks.SetRange(0, metadataBlocks, true);
  const uint64_t mapPages =
      (blockCount + 8191) / 8192 + (blockCount + 8191) / (uint64_t{1} << 23) + 5;
  const uint64_t logPages = uint64_t{sectorsPerBlock} * logLength / pageSectors / 4 * 4;
  const uint64_t aggregateSectors = (2 * 8192 + 2 * kInodeExtentBytes) / ss;
  countedSectors = sectorsPerBlock * copied + kSuperblockPos / ss + aggregateSectors +
                   2 * kInodeSize / ss + pageSectors * (mapPages + 2) +
                   pageSectors * (logPages - 1);
  progress.Start(countedSectors, sectorSize);

  CopyUsedBlocks(*src, false);
  uint8_t logId[16];
  FormatLog(logId);
  RawBuffer buffer;
  buffer.Allocate(kSuperblockPos, ss);
  std::memset(buffer.Data(), 0, kSuperblockPos);
  WritePageAt(0, buffer.Data(), kSuperblockPos);
  // The new aggregate inodes carry the stamp of the source's, which the
  // fileset's inodes share.
  src->ReadPageAt(kAggregateTablePos + 16 * kInodeSize, buffer.Data());
  const uint32_t time = Common::LoadLe32(buffer.Data() + kInoStamp);
  CreateAggregateMetadata(time);
  CopyInodeMapInode(*src);
  WriteBlockMapFromUsed();
  freeBlocks = blockCount - CountSetBits(usedBlocks.Bytes(), 0, blockCount);
  InitSuperblock(buffer.Data(), time, logId);
  WritePageAt(kSuperblockPos, buffer.Data(), kPageSize);
  WritePageAt(kSecondarySuperblockPos, buffer.Data(), kPageSize);
  progress.Advance(writtenSectors);
  CheckSectorsCopied();
}

}  // namespace resizer
