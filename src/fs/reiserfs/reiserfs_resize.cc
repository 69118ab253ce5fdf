// Resizing a ReiserFS volume into a destination laid out by
// CalculateParameters: either only the volume's end moves (superblock and
// the bitmap blocks of the last groups are rewritten), or every used block
// is packed in rank order after the journal and the block numbers inside
// the tree nodes are rewritten on the way.
//
// A move on the source's own disk reads the blocks in an order that moves
// blocks away from the source before they are overwritten. The whole order
// is first played through without reading or writing anything, so a plan
// that would overwrite a source block before reading it is refused before
// the first write; the same check guards every write of the real run.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/shared_tables.h"
#include "fs/reiserfs/reiserfs_block_mover.h"
#include "fs/reiserfs/reiserfs_layout.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

using namespace reiserfs;

namespace {

// The destination block that data slot x (x >= 1) occupies: slots skip the
// bitmap blocks at multiples of bpb.
uint64_t DataSlotBlock(uint64_t x, uint64_t bpb) {
  return x + (x - 1) / (bpb - 1);
}

}  // namespace

void ReiserFSProcessor::Resize(FSProcessor* source) {
  if (source == nullptr || source->GetType() != kFsReiserFS)
    throw ResizeImpossible(OV_PLACE("ReiserFSProcessor::Resize"));
  static_cast<ReiserFSProcessor*>(source)->ResizeTo(this);
  CheckSectorsCopied();
}

uint64_t ReiserFSProcessor::RemapBlock(uint64_t a) const {
  if (a >= blockCount)
    ThrowInternal("Internal error: invalid block in ReiserFSProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  if (!diskBitmap.Get(a))
    ThrowInternal("Internal error: free block in ReiserFSProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  const uint64_t n = usedRank->Rank(0, a);
  return DataSlotBlock(n + resizeTarget->journalEnd, resizeTarget->BitsPerBitmap());
}

void ReiserFSProcessor::ReadAndUpdateBlocks(uint64_t* blocks, uint64_t n, uint8_t* buffer) {
  ReadRemappedBlockList(blocks, n, buffer);
  const uint64_t bs = BlockSize();
  for (uint64_t i = 0; i < n; ++i) {
    if (!nodeBlocks.Get(usedRank->Rank(0, blocks[i]))) continue;
    try {
      ProcessNode(buffer + i * bs, true);
    } catch (const CorruptNode&) {
      ThrowInternal("Internal error: node became corrupted", OV_PLACE("ReadAndUpdateBlocks"));
    }
  }
  for (uint64_t i = 0; i < n; ++i) blocks[i] = RemapBlock(blocks[i]);
}

void ReiserFSProcessor::UpdateSuperblock(uint8_t* sb, const ReiserFSProcessor& d) const {
  Common::StoreLe32(sb + kSbBlockCount, static_cast<uint32_t>(d.blockCount));
  Common::StoreLe16(sb + kSbBitmapCount, static_cast<uint16_t>(d.BitmapCount(d.blockCount)));
  Common::StoreLe32(sb + kSbFreeBlocks, static_cast<uint32_t>(d.freeBlocks));
  Common::StoreLe32(sb + kSbRoot, static_cast<uint32_t>(d.rootBlock));
  if (d.oldFormat) return;
  std::memcpy(sb + kSbUuid, d.volumeId, sizeof d.volumeId);
  LabelToUTF8(reinterpret_cast<char*>(sb + kSbLabel), d.label, kSbLabelBytes);
}

namespace {

// Writes the bitmap block of each group in [from, to] of `d`: a group's
// blocks from `freeFrom` on are free, every other block is used, and so
// are the blocks past the volume's end. `first` supplies group `from`'s
// starting content when given.
void WriteBitmapGroups(ReiserFSProcessor* d, uint64_t from, uint64_t to, uint64_t freeFrom,
                       uint8_t* block) {
  const uint64_t bpb = d->BitsPerBitmap();
  for (uint64_t k = from; k <= to; ++k) {
    Bitmap bits;
    bits.Init(bpb);
    bits.SetRange(0, bpb, true);
    const uint64_t groupStart = k * bpb;
    const uint64_t clearFrom = std::max(groupStart + 1, freeFrom);
    const uint64_t clearTo = std::min(groupStart + bpb, d->blockCount);
    if (clearFrom < clearTo) bits.SetRange(clearFrom - groupStart, clearTo - groupStart, false);
    std::memcpy(block, bits.Bytes(), bpb / 8);
    d->Write((k == 0 ? d->superblockBlock + 1 : groupStart) * d->sectorsPerBlock,
             d->sectorsPerBlock, block);
  }
}

}  // namespace

void ReiserFSProcessor::ResizeTo(ReiserFSProcessor* d) {
  resizeTarget = d;
  const uint64_t bs = BlockSize();
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const bool sameDisk = Fdisk::SameDisk(disk, d->disk);
  const bool overlapping =
      sameDisk && start < d->start + d->size && d->start < start + blockCount * sectorsPerBlock;
  const bool inPlace = d->usedEnd != 0;
  if (inPlace) {
    RecoverJournal();
  } else {
    PerformFullCheck();
  }
  RawBuffer block;
  block.Allocate(bs, ss);
  if (inPlace) {
    // Only the end moves: the superblock and the bitmap blocks from the
    // source's last group on are rewritten at their places.
    if (!overlapping || d->start != start)
      ThrowInternal("Internal error: invalid resize plan", OV_PLACE("ResizeTo"));
    WriteJournalHome();
    d->rootBlock = rootBlock;
    const uint64_t bpb = BitsPerBitmap();
    const uint64_t last = (d->blockCount - 1) / bpb;
    const uint64_t e = std::min(last, (blockCount - 1) / bpb);
    d->countedSectors = uint64_t{sectorsPerBlock} * (last - e + 2);
    d->progress.Start(d->countedSectors, sectorSize);
    ReadRemappedBlocks(superblockBlock, 1, block.Data());
    UpdateSuperblock(block.Data(), *d);
    d->Write(d->superblockBlock * sectorsPerBlock, sectorsPerBlock, block.Data());
    // Group e keeps the source's bits below both ends.
    ReadRemappedBlocks(e == 0 ? superblockBlock + 1 : e * bpb, 1, block.Data());
    Bitmap bits;
    bits.Init(bpb);
    std::memcpy(bits.Bytes(), block.Data(), bpb / 8);
    const uint64_t groupStart = e * bpb;
    if (blockCount < groupStart + bpb) bits.SetRange(blockCount - groupStart, bpb, false);
    bits.Set(0, true);
    if (d->blockCount < groupStart + bpb) bits.SetRange(d->blockCount - groupStart, bpb, true);
    std::memcpy(block.Data(), bits.Bytes(), bpb / 8);
    d->Write((e == 0 ? superblockBlock + 1 : groupStart) * sectorsPerBlock, sectorsPerBlock,
             block.Data());
    if (e < last) WriteBitmapGroups(d, e + 1, last, 0, block.Data());
    d->progress.Advance(d->writtenSectors);
    return;
  }

  d->rootBlock = RemapBlock(rootBlock);
  d->usedEnd = usedCount == 0 ? d->journalEnd
                              : RemapBlock(usedRank->Select(0, usedCount - 1, blockCount)) + 1;
  if (d->usedEnd > d->blockCount)
    ThrowInternal("Internal error: invalid resize plan", OV_PLACE("ResizeTo"));
  // Blocks before `split` move towards the end of the disk and go from the
  // highest down; the rest go upwards.
  uint64_t split = 0;
  if (overlapping) {
    for (uint64_t r = usedCount; r > 0; --r) {
      const uint64_t b = usedRank->Select(0, r - 1, blockCount);
      const uint64_t from = start + b * sectorsPerBlock;
      const uint64_t to = d->start + RemapBlock(b) * sectorsPerBlock;
      if (from < to + sectorsPerBlock) {
        split = r;
        break;
      }
    }
  }
  MoveGeometry geometry;
  geometry.sourceStart = start;
  geometry.destinationStart = d->start;
  geometry.sectorsPerBlock = sectorsPerBlock;
  geometry.sourceBlocks = blockCount;
  geometry.guarded = overlapping;
  const uint64_t capacity = std::max<uint64_t>(64, (16u << 20) / (bs + 8));
  BlockMover mover(geometry, diskBitmap, std::min(capacity, std::max<uint64_t>(usedCount, 1)),
                   static_cast<uint32_t>(bs), static_cast<uint32_t>(ss));
  const auto blockOf = [this](uint64_t r) { return usedRank->Select(0, r, blockCount); };
  // The plan is played through first: a refusal comes before any write.
  mover.Plan(usedCount, split, blockOf, [this](uint64_t b) { return RemapBlock(b); });

  // What the destination's start takes from the source is read before the
  // first write can reach it.
  RawBuffer startArea;
  startArea.Allocate(superblockBlock * bs, ss);
  Read(0, superblockBlock * sectorsPerBlock, startArea.Data());
  ReadRemappedBlocks(superblockBlock, 1, block.Data());
  RawBuffer superblock;
  superblock.Allocate(bs, ss);
  std::memcpy(superblock.Data(), block.Data(), bs);
  if (overlapping) WriteJournalHome();

  d->countedSectors = uint64_t{sectorsPerBlock} * (d->blockCount - d->freeBlocks);
  d->progress.Start(d->countedSectors, sectorSize);
  mover.Run(
      usedCount, split, blockOf,
      [this](uint64_t* blocks, uint64_t n, uint8_t* data) { ReadAndUpdateBlocks(blocks, n, data); },
      [d](const uint64_t* blocks, uint64_t n, uint8_t* data) {
        d->WriteBlockList(blocks, n, data);
        d->progress.Advance(d->writtenSectors);
      });

  UpdateSuperblock(superblock.Data(), *d);
  d->Write(d->superblockBlock * sectorsPerBlock, sectorsPerBlock, superblock.Data());
  d->Write(0, superblockBlock * sectorsPerBlock, startArea.Data());
  WriteBitmapGroups(d, 0, (d->blockCount - 1) / d->BitsPerBitmap(), d->usedEnd, block.Data());
  // An empty journal: its blocks are zeroed, and its header carries the
  // superblock's journal parameters (the checker repairs a header whose
  // parameters differ).
  std::memset(startArea.Data(), 0, superblockBlock * bs);
  for (uint64_t b = d->superblockBlock + 2; b < d->journalEnd - 1;) {
    const uint64_t n = std::min(superblockBlock, d->journalEnd - 1 - b);
    d->Write(b * sectorsPerBlock, n * sectorsPerBlock, startArea.Data());
    b += n;
  }
  std::memcpy(startArea.Data() + kJhParams, superblock.Data() + kSbJournalStart,
              kSbJournalParamBytes);
  d->Write((d->journalEnd - 1) * sectorsPerBlock, sectorsPerBlock, startArea.Data());
  d->progress.Advance(d->writtenSectors);
}

}  // namespace resizer
