// JFS resize and copy into a new geometry: the source's values taken over,
// the plan and copy (jfs_resize.h) run, and the metadata that depends on
// the block count written anew: the block map, the aggregate inode maps and
// tables, the superblocks and the log.
#include "fs/jfs/jfs_resize.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"
#include "fs/framework/simple_disk.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

void JFSProcessor::TakeSource(JFSProcessor& src, TargetParameters* target) {
  // The copy takes the source's sectors per block and counts in its
  // sectors: a destination of another sector size is refused by name
  // before anything is planned, as the other processors refuse it.
  if (src.sectorSize != sectorSize) throw SectorSizeMismatch(OV_PLACE("CalculateParameters"));
  if (target != nullptr && target->sectorsPerBlock != 0 &&
      static_cast<uint32_t>(target->sectorsPerBlock) != src.sectorsPerBlock)
    throw ResizeImpossible(OV_PLACE("CalculateParameters"));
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

bool JFSProcessor::PlanPlaces(JFSProcessor& src) {
  ResizePlan plan(src, *this);
  try {
    plan.Build();
    plan.CopyTrees(false);
    plan.CopyRawBlocks(false);
  } catch (const ResizeImpossible&) {
    return false;
  }
  return true;
}

void JFSProcessor::FitToPlan(JFSProcessor& src, uint64_t most) {
  if (PlanPlaces(src)) return;
  auto fits = [&](uint64_t n) {
    try {
      if (LayOut(n, &src) != 0) return false;
    } catch (const ResizeImpossible&) {
      return false;
    } catch (const FormatImpossible&) {
      return false;
    }
    return PlanPlaces(src);
  };
  // What the count misses is a few blocks in most volumes: sizes grow by
  // steps that double from one block until the plan accepts one, then
  // halve back to the smallest accepted between it and the last refused.
  uint64_t refused = size / sectorsPerBlock, accepted = 0;
  for (uint64_t step = 1; accepted == 0; step *= 2) {
    if (refused >= most) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    const uint64_t n = std::min(most, refused + step);
    (fits(n) ? accepted : refused) = n;
  }
  while (accepted - refused > 1) {
    const uint64_t n = refused + (accepted - refused) / 2;
    (fits(n) ? accepted : refused) = n;
  }
  LayOut(accepted, &src);
}

void JFSProcessor::RefuseCopy(JFSProcessor& src, const std::string& why) {
  // The smallest volume that holds the files, planned on no disk.
  uint64_t holds = 0;
  try {
    JFSProcessor probe;
    probe.SetPlacement(nullptr, sectorSize, 0, std::max(partitionSize, src.size), nullptr, 0);
    TargetParameters smallest;
    smallest.minimalSize = 1;
    probe.CalculateParameters(&smallest, &src);
    holds = probe.size * static_cast<uint64_t>(sectorSize);
  } catch (const Common::Error&) {
  }
  const uint64_t bytes = size * static_cast<uint64_t>(sectorSize);
  if (holds == 0 || holds > bytes) throw ResizeImpossible(OV_PLACE("Resize"));
  // The size holds them planned apart from the source's disk, not on it.
  const std::string text =
      "Resizing is unavailable. In a volume of " + std::to_string(bytes) + " bytes " + why +
      (holds < bytes ? "; a volume of " + std::to_string(holds) + " bytes holds the files."
                     : "; a volume of this size holds the files on another disk.");
  throw Common::Error(kErrResizeImpossible, text.c_str(), OV_PLACE("Resize"));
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
  // The whole plan, and a dry run of the copy that counts what it writes
  // and refuses what it cannot place, before the first write.
  ResizePlan plan(*src, *this);
  uint64_t raw = 0;
  try {
    plan.Build();
    plan.CopyTrees(false);
    raw = plan.CopyRawBlocks(false);
  } catch (const ResizeImpossible&) {
    RefuseCopy(*src, plan.refusal != nullptr ? plan.refusal : "the source's blocks find no place");
  }
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t mapPages =
      (blockCount + 8191) / 8192 + (blockCount + 8191) / (uint64_t{1} << 23) + 5;
  const uint64_t logPages = uint64_t{sectorsPerBlock} * logLength / pageSectors / 4 * 4;
  const uint64_t aggregateSectors = (2 * 8192 + 2 * kInodeExtentBytes) / ss;
  countedSectors = sectorsPerBlock * (raw + plan.rewrittenBlocks) + kSuperblockPos / ss +
                   aggregateSectors + plan.FilesetMetadataBytes() / ss +
                   pageSectors * (mapPages + 2) + pageSectors * (logPages - 1);
  progress.Start(countedSectors, sectorSize);

  // Pages and blocks go to destination data blocks first; the metadata
  // that may cover source blocks under a larger prefix comes last.
  RawBuffer buffer;
  buffer.Allocate(kSuperblockPos, ss);
  src->ReadPageAt(kAggregateTablePos + 16 * kInodeSize, buffer.Data());
  const uint32_t stamp = Common::LoadLe32(buffer.Data() + kInoStamp);
  // A failure once anything is written leaves a destination that must not
  // be used, and says so.
  const uint64_t writes = attemptedWrites, sourceWrites = src->attemptedWrites;
  try {
    WriteResized(plan, stamp, buffer);
  } catch (const Common::Error& e) {
    if (attemptedWrites == writes && src->attemptedWrites == sourceWrites) throw;
    ThrowStoppedAfterWriting(e, "resize", OV_PLACE("Resize"));
  }
}

void JFSProcessor::WriteResized(ResizePlan& plan, uint32_t stamp, RawBuffer& buffer) {
  plan.CopyTrees(true);
  plan.CopyRawBlocks(true);
  uint8_t logId[16];
  FormatLog(logId);
  std::memset(buffer.Data(), 0, kSuperblockPos);
  WritePageAt(0, buffer.Data(), kSuperblockPos);
  // The new aggregate inodes carry the stamp of the source's, which the
  // fileset's inodes share.
  CreateAggregateMetadata(stamp);
  plan.WriteFilesetMetadata();
  WriteBlockMapFromUsed();
  freeBlocks = blockCount - CountSetBits(usedBlocks.Bytes(), 0, blockCount);
  InitSuperblock(buffer.Data(), stamp, logId);
  WritePageAt(kSuperblockPos, buffer.Data(), kPageSize);
  WritePageAt(kSecondarySuperblockPos, buffer.Data(), kPageSize);
  progress.Advance(writtenSectors);
  CheckSectorsCopied();
}

}  // namespace resizer
