// Planning the layout of a new FAT volume: reserved sectors, FAT copies,
// root area, cluster size and count, FAT size and the start of the data
// area.
#include <algorithm>

#include "fs/fat/fat_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

bool PowerOfTwoIn(uint64_t v, uint64_t low, uint64_t high) {
  return v >= low && v <= high && (v & (v - 1)) == 0;
}

}  // namespace

void FATProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  if (!PowerOfTwoIn(static_cast<uint64_t>(sectorSize), 512, 4096))
    throw FormatImpossible(OV_PLACE("CalculateParameters"));
  // Planning a copy from a source needs the block mapping of the copy engine.
  if (source != nullptr) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  size = std::min<uint64_t>(size, 0xFFFFFFFF);
  reservedSectors =
      target->reservedSectors != 0 ? target->reservedSectors : (GetType() == kFsFAT32 ? 32 : 1);
  fatCount = target->fatCount != 0 ? target->fatCount : 2;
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
    for (sectorsPerBlock = target->allowHugeClusters ? 128 : 64; sectorsPerBlock != 0;
         sectorsPerBlock /= 2) {
      const bool ok = ComputeClusters(target);
      if (blockCount < minClusters) continue;
      if (target->minimalSize) {
        blockCount = minClusters;
        const uint64_t total =
            uint64_t{FATSectorsFor()} * fatCount + uint64_t{sectorsPerBlock} * blockCount;
        if (total <= bestTotal) bestTotal = total, best = sectorsPerBlock;
      } else if (best == 1) {
        best = sectorsPerBlock;
      } else if (ok && sectorsPerBlock >= align) {
        best = sectorsPerBlock;
      }
    }
    sectorsPerBlock = best;
  }
  ComputeClusters(target);
  if (blockCount < minClusters) throw FormatImpossible(OV_PLACE("CalculateParameters"));
  if (target->minimalSize) blockCount = minClusters;
  fatSectors = FATSectorsFor();
  firstDataSector = FirstDataSectorOf();
  AlignDataArea(target);
  size = uint64_t{sectorsPerBlock} * blockCount + firstDataSector;
  hiddenSectors = static_cast<uint32_t>(start - target->hiddenSectorsBase);
  usedToCopy = RequiredClusters();
  freeBlocks = blockCount - usedToCopy;
  hasLabel = 1;
  if (target->labelGiven) SetLabelFromText(target->label);
  dirtyFlags = target->markDirty;
}

void FATProcessor::AlignDataArea(TargetParameters* target) {
  if (target->minimalSize) return;
  const uint64_t slack = size - firstDataSector - uint64_t{sectorsPerBlock} * blockCount;
  const uint32_t room = AreaGrowthRoom();
  uint64_t limit = std::min<uint64_t>(room, slack);
  uint32_t saved = 0;
  if (blockCount > minClusters) {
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
    shift = g - firstDataSector % g;
    if (shift > limit) shift = 0;
  }
  if (shift == 0) return;
  if (shift > slack) {
    --blockCount;
    shift = (shift + saved) % sectorsPerBlock;
  }
  GrowArea(static_cast<uint32_t>(shift));
  fatSectors = FATSectorsFor();
  firstDataSector = FirstDataSectorOf();
}

}  // namespace resizer
