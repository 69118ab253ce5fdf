// The geometry of a destination ReiserFS volume: a new volume for
// formatting, or the layout a resize from a source volume fills. On the
// source's own disk the destination's start may move on by less than a
// block onto the source's block grid: a resize that then starts where the
// source does, with every used block below the new end, only moves the
// volume's end; one that overlaps the source keeps the used blocks it can
// at their disk position. Every other resize packs the used blocks in order
// after the journal.
#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

namespace {

constexpr uint64_t kMaxBlocks = (uint64_t{1} << 32) - 8;

uint64_t BlocksFor(uint64_t sectors, uint64_t sectorsPerBlock) {
  return std::min(sectors / sectorsPerBlock, kMaxBlocks) / 8 * 8;
}

// Blocks that are not bitmap blocks among `blocks`.
uint64_t UsableBlocks(uint64_t blocks, uint64_t bpb) {
  return blocks - (blocks + bpb - 1) / bpb;
}

// The journal blocks of a standard journal: what fits the first group after
// the superblock, at most 8192. reiserfsck refuses a volume whose journal
// lies in the standard place with any other size.
uint64_t StandardJournalBlocks(uint64_t bs) {
  return std::min<uint64_t>(8192, bs * 8 - 65536 / bs - 3);
}

}  // namespace

void ReiserFSProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  ReiserFSProcessor* src = nullptr;
  uint32_t bs = 0;
  if (source != nullptr) {
    if (source->GetType() != kFsReiserFS) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    src = static_cast<ReiserFSProcessor*>(source);
    // The copy writes the source's blocks in sector units of the source's
    // disk: a destination of other sectors is refused before it is touched.
    if (src->sectorSize != sectorSize) throw SectorSizeMismatch(OV_PLACE("CalculateParameters"));
    bs = src->BlockSize();
    if (bs % ss != 0 ||
        (target->sectorsPerBlock != 0 && static_cast<uint32_t>(target->sectorsPerBlock) != bs / ss))
      throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  } else {
    bs = target->sectorsPerBlock != 0 ? static_cast<uint32_t>(target->sectorsPerBlock) * ss
                                      : (target->minimalSize != 0 ? 512u : 4096u);
    bs = std::max(bs, ss);
    if (bs != 512 && bs != 1024 && bs != 2048 && bs != 4096 && bs != 8192)
      throw FormatImpossible(OV_PLACE("CalculateParameters"));
  }
  uint64_t f = 0;
  for (;;) {
    sectorsPerBlock = bs / ss;
    blockCount = BlocksFor(size, sectorsPerBlock);
    superblockBlock = 65536 / bs;
    f = blockCount == 0 ? 0 : UsableBlocks(blockCount, BitsPerBitmap());
    // A new volume holds the standard journal, its header and the root.
    if (src != nullptr || f >= superblockBlock + StandardJournalBlocks(bs) + 4) break;
    if (bs < 1024 || sectorsPerBlock < 2) throw FormatImpossible(OV_PLACE("CalculateParameters"));
    bs /= 2;
  }
  const uint64_t bpb = BitsPerBitmap();
  // Blocks a volume uses outside its bitmap blocks: the reserved area (the
  // first bitmap block lies inside it) and the root for a new volume.
  uint64_t used = 0;
  if (src != nullptr) {
    // The source's used area must be known before anything is planned.
    if (src->loadState < 3 && src->usedEnd == 0) src->PerformFullCheck();
    used = src->blockCount - src->BitmapCount(src->blockCount) - src->freeBlocks;
    if (f < used) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    journalEnd = src->journalEnd;
    journalSize = src->journalSize;
    fileCount = src->fileCount;
    directoryCount = src->directoryCount;
    totalFileBytes = src->totalFileBytes;
    statistics = src->statistics;
    oldFormat = src->oldFormat;
    if (!oldFormat) std::copy(std::begin(src->label), std::end(src->label), label);
    if (target->newVolumeId == 0)
      std::copy(std::begin(src->volumeId), std::end(src->volumeId), volumeId);
  } else {
    journalSize = static_cast<uint32_t>(StandardJournalBlocks(bs));
    journalEnd = superblockBlock + journalSize + 3;
    usedEnd = superblockBlock + journalSize + 4;
    used = journalEnd;
  }
  if (target->labelGiven != 0 && !oldFormat)
    std::copy(std::begin(target->label), std::end(target->label), label);
  if (target->minimalSize != 0) {
    // Shrink to the used blocks; block counts stay multiples of 8.
    while (f > used) {
      const uint64_t smaller = (blockCount - (f - used) + 7) / 8 * 8;
      if (smaller >= blockCount) break;
      blockCount = smaller;
      f = UsableBlocks(blockCount, bpb);
    }
  }
  freeBlocks = f - used;
  if (src != nullptr && disk != nullptr && Fdisk::SameDisk(src->disk, disk))
    PlanOnSourceDisk(target, src, used);
  size = blockCount * sectorsPerBlock;
}

// On the source's disk the start moves on by up to a block less a sector
// when that puts both volumes' blocks on one grid and then either only the
// volume's end has to move or some used blocks keep their disk position.
// Otherwise, or when the start must stay, the layout computed stands and
// every used block moves.
void ReiserFSProcessor::PlanOnSourceDisk(const TargetParameters* target, ReiserFSProcessor* src,
                                         uint64_t used) {
  const uint64_t spb = sectorsPerBlock;
  const uint64_t t = (src->start % spb + spb - start % spb) % spb;
  if (t != 0 && (target->keepStart != 0 || start == 0)) return;
  if (t >= size || t >= partitionSize) return;
  const uint64_t bpb = BitsPerBitmap();
  const uint64_t u = BlocksFor(size - t, spb);
  if (u == 0 || UsableBlocks(u, bpb) < used) return;
  uint64_t blocks = u;
  if (start + t == src->start && u >= src->usedEnd) {
    usedEnd = src->usedEnd;
  } else {
    if (t == 0) return;  // already on one grid: the relocation keeps what it can
    blocks = std::min(blockCount, u);
    src->LoadBitmap();
    const int64_t delta = (static_cast<int64_t>(start + t) - static_cast<int64_t>(src->start)) /
                          static_cast<int64_t>(spb);
    const ReiserFSPlacement shifted(src->diskBitmap, blocks, journalEnd, bpb, true, delta);
    if (shifted.StayingCount() == 0 || !shifted.Fits()) return;
  }
  start += t;
  partitionSize -= t;
  size -= t;
  blockCount = blocks;
  freeBlocks = UsableBlocks(blocks, bpb) - used;
}

}  // namespace resizer
