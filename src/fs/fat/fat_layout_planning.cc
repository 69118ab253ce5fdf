// Planning the layout of a new FAT volume: reserved sectors, FAT copies,
// root area, cluster size and count, FAT size and the start of the data
// area.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "fs/fat/fat_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Settles the geometry of a new volume step by step, each step using the fields set before it:
// reserved sectors, FAT copies and root area, then cluster size and count, then FAT size and data
// start. AlignDataArea may afterwards move the data start and give up one cluster. With a source
// volume, SetDestFS sets the copy factors on the source, FindBestDataShift looks for a start at
// which file clusters can stay in place, and TakeOverSource carries over label, counts and volume
// ID.
bool PowerOfTwoIn(uint64_t v, uint64_t low, uint64_t high) {
  // The bit test alone would accept 0, so low must be at least 1.
  return v >= low && v <= high && (v & (v - 1)) == 0;
}

}  // namespace

void FATProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  if (!PowerOfTwoIn(static_cast<uint64_t>(sectorSize), 512, 4096))
    throw FormatImpossible(OV_PLACE("CalculateParameters"));
  size = std::min<uint64_t>(size, 0xFFFFFFFF);
  FATProcessor* S = nullptr;
  if (source != nullptr) {
    const int32_t type = source->GetType();
    // The cast to FATProcessor below relies on this check.
    if (type != kFsFAT16 && type != kFsFAT32)
      throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    // SetDestFS compares cluster sizes in sectors, which means something only when both sectors
    // are equally large.
    if (source->sectorSize != sectorSize) throw SectorSizeMismatch(OV_PLACE("CalculateParameters"));
    S = static_cast<FATProcessor*>(source);
    // The copy needs the directory clusters and the used sectors of every
    // cluster, which only a read for copying records.
    if (!S->readForCopy) S->ReadControlStructures(0, nullptr);
    destType = type;
    std::copy(std::begin(S->clustersNeeded), std::end(S->clustersNeeded), clustersNeeded);
    rootEntryCount = S->rootEntryCount;
  }
  reservedSectors = target->reservedSectors;
  if (reservedSectors == 0)
    reservedSectors = GetType() == kFsFAT32
                          ? 32
                          : (S != nullptr && destType == kFsFAT16 ? S->reservedSectors : 1);
  fatCount = target->fatCount != 0 ? target->fatCount : (S != nullptr ? S->fatCount : 2);
  if (fatCount >= 128) throw FormatImpossible(OV_PLACE("CalculateParameters"));
  CalculateRootSize(target);
  if (target->sectorsPerBlock != 0) {
    const uint32_t given = static_cast<uint32_t>(target->sectorsPerBlock);
    if (!PowerOfTwoIn(given, 1, 128) || (given == 128 && !target->allowHugeClusters))
      throw FormatImpossible(OV_PLACE("CalculateParameters"));
    sectorsPerBlock = given;
  } else {
    const uint32_t align =
        PowerOfTwoIn(target->clusterAlignment, 1, 128) ? target->clusterAlignment : 1;
    uint32_t best = 1;
    uint64_t bestTotal = 0xFFFFFFFF;
    // Sizes are tried from large to small, and those that leave too few clusters are skipped. The
    // largest that fits is taken first, with best == 1 meaning none yet; each smaller one replaces
    // it while ComputeClusters returns true and align allows. If 32, 16, 8 and 4 all pass and
    // align is 8, the result is 8.
    for (sectorsPerBlock = target->allowHugeClusters ? 128 : 64; sectorsPerBlock != 0;
         sectorsPerBlock /= 2) {
      const bool ok = ComputeClusters(target);
      if (blockCount < minClusters) continue;
      if (target->minimalSize) {
        blockCount = minClusters;
        const uint64_t total =
            uint64_t{FATSectorsFor()} * fatCount + uint64_t{sectorsPerBlock} * blockCount;
        // On equal totals the later, smaller cluster size wins.
        if (total <= bestTotal) bestTotal = total, best = sectorsPerBlock;
      } else if (best == 1) {
        best = sectorsPerBlock;
      } else if (ok && sectorsPerBlock >= align) {
        best = sectorsPerBlock;
      }
    }
    sectorsPerBlock = best;
  }
  // The search left the counts of the last size it tried, so they are computed again for the
  // chosen one.
  ComputeClusters(target);
  if (blockCount < minClusters) {
    if (S != nullptr) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    throw FormatImpossible(OV_PLACE("CalculateParameters"));
  }
  if (target->minimalSize) blockCount = minClusters;
  if (S != nullptr) S->SetDestFS(this);
  fatSectors = FATSectorsFor();
  firstDataSector = FirstDataSectorOf();
  AlignDataArea(target, S);
  // Trimmed to the end of the last cluster only now, because AlignDataArea measures its slack from
  // the untrimmed size.
  size = uint64_t{sectorsPerBlock} * blockCount + firstDataSector;
  hiddenSectors = static_cast<uint32_t>(start - target->hiddenSectorsBase);
  usedToCopy = RequiredClusters();
  // The minimum keeps the unsigned difference from wrapping: 100 clusters with 120 needed give 0
  // free.
  freeBlocks = blockCount - std::min<uint64_t>(usedToCopy, blockCount);
  if (S != nullptr) TakeOverSource(target, S);
  hasLabel = 1;
  // Must follow TakeOverSource, which would overwrite a given label with the source's. The source
  // gets the label too, since ConvertDirectory writes the root label from the object whose ranks
  // and splitFactor it uses.
  if (target->labelGiven) {
    SetLabelFromText(target->label);
    if (S != nullptr) {
      S->SetLabelBytes(volumeLabel);
      std::copy(std::begin(label), std::end(label), S->label);
    }
  }
  dirtyFlags = target->markDirty;
}

void FATProcessor::TakeOverSource(TargetParameters* target, FATProcessor* S) {
  std::copy(std::begin(S->label), std::end(S->label), label);
  std::memcpy(volumeLabel, S->volumeLabel, sizeof volumeLabel);
  fileCount = S->fileCount;
  directoryCount = S->directoryCount;
  totalFileBytes = S->totalFileBytes;
  bootLoaderKind = S->bootLoaderKind;
  std::memcpy(bootFileName, S->bootFileName, sizeof bootFileName);
  if (!target->newVolumeId) std::memcpy(volumeId, S->volumeId, 4);
}

void FATProcessor::SetDestFS(FATProcessor* d) {
  destType = d->GetType();
  // At most one factor ends above 1: from 8 to 32 sectors per cluster groupFactor is 4, from 32 to
  // 8 splitFactor is 4.
  splitFactor = groupFactor = 1;
  if (sectorsPerBlock <= d->sectorsPerBlock) {
    if (d->sectorsPerBlock % sectorsPerBlock != 0) throw ResizeImpossible(OV_PLACE("SetDestFS"));
    groupFactor = d->sectorsPerBlock / sectorsPerBlock;
  } else {
    if (sectorsPerBlock % d->sectorsPerBlock != 0) throw ResizeImpossible(OV_PLACE("SetDestFS"));
    splitFactor = sectorsPerBlock / d->sectorsPerBlock;
    // Keeps usedCount * splitFactor below 0xFFFFFFFD, the lowest of the cluster index markers.
    if (usedCount > 0xFFFFFFFCu / splitFactor) throw ResizeImpossible(OV_PLACE("SetDestFS"));
  }
}

uint32_t FATProcessor::FindBestDataShift(FATProcessor* S, uint32_t shift, uint64_t limit) {
  // The copy keeps blocks in place only between equal cluster sizes.
  if (sectorsPerBlock != S->sectorsPerBlock) return shift;
  const uint64_t c = sectorsPerBlock;
  // The distance that brings both cluster grids onto the same disk sectors: with c = 8, remainders
  // 4 for the source and 7 here give (4 + 8 - 7) % 8 = 5. Adding c avoids a negative step.
  const uint64_t base =
      ((S->start + S->firstDataSector) % c + c - (start + firstDataSector) % c) % c;
  if (base > limit || base == shift) return shift;
  // Lined up, does any file cluster of the source land on a cluster here?
  const uint64_t first = start + firstDataSector + base;
  const uint64_t end = first + blockCount * c;
  for (uint64_t r = 0; r < S->usedCount; ++r) {
    if (S->fat.Get(r) < 2 || S->directoryClusters.Get(r)) continue;
    const uint64_t p = S->start + S->ClusterSector(S->Select(r));
    // One file cluster that can stay is enough to choose this shift.
    if (p >= first && p < end) return static_cast<uint32_t>(base);
  }
  return shift;
}

void FATProcessor::AlignDataArea(TargetParameters* target, FATProcessor* S) {
  if (target->minimalSize) return;
  const uint64_t slack = size - firstDataSector - uint64_t{sectorsPerBlock} * blockCount;
  const uint32_t room = AreaGrowthRoom();
  uint64_t limit = std::min<uint64_t>(room, slack);
  uint32_t saved = 0;
  if (blockCount > minClusters) {
    // Tries one cluster fewer to see how many FAT sectors that frees, then restores the count. One
    // sector less in each of 2 FATs gives saved = 2 with 8 sectors per cluster.
    --blockCount;
    const uint32_t fewer = FATSectorsFor();
    ++blockCount;
    saved = ((fatSectors - fewer) * uint32_t{fatCount}) % sectorsPerBlock;
    if (saved < room && limit < room - saved) limit = room - saved;
  }
  limit = std::min<uint64_t>(limit, sectorsPerBlock - 1);
  uint32_t g = target->clusterAlignment != 0 && sectorsPerBlock % target->clusterAlignment == 0
                   ? target->clusterAlignment
                   : 1;
  const uint32_t page = 4096 / static_cast<uint32_t>(sectorSize);
  if (g < page && page <= sectorsPerBlock) g = page;
  uint64_t shift = 0;
  if (firstDataSector % g != 0) {
    // With firstDataSector 35 and g 8 the shift is 5; if that is beyond the limit, the start stays
    // unaligned.
    shift = g - firstDataSector % g;
    if (shift > limit) shift = 0;
  }
  // On the source's own disk, clusters that line up with the source's can
  // stay where they are.
  if (S != nullptr && !target->exactLayout && Fdisk::SameDisk(disk, S->disk))
    shift = FindBestDataShift(S, static_cast<uint32_t>(shift), limit);
  if (shift == 0) return;
  // Only reachable when blockCount is above minClusters, since the limit exceeds slack in no other
  // case. The shorter FATs pull the data start back by saved sectors, which the shift makes up
  // for: from start 33 with shift 7 and saved 2, growing by 1 gives 32, on the same 8-sector grid
  // as 40.
  if (shift > slack) {
    --blockCount;
    shift = (shift + saved) % sectorsPerBlock;
  }
  GrowArea(static_cast<uint32_t>(shift));
  // Both values depend on the cluster count and the grown area, so they are worked out again.
  fatSectors = FATSectorsFor();
  firstDataSector = FirstDataSectorOf();
}

}  // namespace resizer
