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
#include "fs/framework/block_mover.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/shared_tables.h"
#include "fs/reiserfs/reiserfs_layout.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

using namespace reiserfs;

namespace {}  // namespace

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
  const uint64_t d = placement->Destination(a);
  if (d >= resizeTarget->blockCount)
    ThrowInternal("Internal error: invalid resize plan", OV_PLACE("RemapBlock"));
  return d;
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
// are the blocks past the volume's end.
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

// Writes every bitmap block of `d` from its used blocks; the blocks past the
// volume's end are marked used.
void WriteBitmaps(ReiserFSProcessor* d, const Bitmap& used, uint8_t* block) {
  const uint64_t bpb = d->BitsPerBitmap();
  for (uint64_t k = 0; k * bpb < d->blockCount; ++k) {
    Bitmap bits;
    bits.Init(bpb);
    bits.SetRange(0, bpb, true);
    const uint64_t n = std::min(bpb, d->blockCount - k * bpb);
    for (uint64_t i = 0; i < n; ++i)
      if (!used.Get(k * bpb + i)) bits.Set(i, false);
    std::memcpy(block, bits.Bytes(), bpb / 8);
    d->Write((k == 0 ? d->superblockBlock + 1 : k * bpb) * d->sectorsPerBlock, d->sectorsPerBlock,
             block);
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

  // On one disk with both volumes' blocks on one grid, blocks the
  // destination also has at their disk position stay there.
  const int64_t gap = static_cast<int64_t>(d->start) - static_cast<int64_t>(start);
  const int64_t spb = sectorsPerBlock;
  placement = std::make_unique<ReiserFSPlacement>(diskBitmap, d->blockCount, d->journalEnd,
                                                  d->BitsPerBitmap(), overlapping && gap % spb == 0,
                                                  gap / spb);
  if (!placement->Fits())
    ThrowInternal("Internal error: invalid resize plan", OV_PLACE("ResizeTo"));
  d->rootBlock = RemapBlock(rootBlock);
  d->usedEnd = placement->UsedEnd();
  // Staying nodes are read, rewritten and written back at their places
  // after every moving block.
  std::vector<uint64_t> stayingNodes;
  for (uint64_t r = 0; r < usedCount; ++r) {
    if (!nodeBlocks.Get(r)) continue;
    const uint64_t b = usedRank->Select(0, r, blockCount);
    if (placement->Stays(b)) stayingNodes.push_back(b);
  }
  const uint64_t moving = placement->MovingCount();
  const uint64_t count = moving + stayingNodes.size();
  const auto blockOf = [&](uint64_t r) {
    return r < moving ? placement->MovingBlock(r) : stayingNodes[r - moving];
  };
  // Moving blocks before `split` go towards the end of the disk and are
  // taken from the highest down; the rest go upwards.
  uint64_t split = 0;
  if (overlapping) {
    for (uint64_t r = moving; r > 0; --r) {
      const uint64_t b = placement->MovingBlock(r - 1);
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
  BlockMover mover(geometry, diskBitmap, std::min(capacity, std::max<uint64_t>(count, 1)),
                   static_cast<uint32_t>(bs), static_cast<uint32_t>(ss),
                   "Internal error: ReiserFS block remap function is incorrect");
  // The plan is played through first: a refusal comes before any write.
  mover.Plan(count, split, blockOf, [this](uint64_t b) { return RemapBlock(b); });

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

  // Staying blocks that are not nodes are not written.
  const uint64_t unwritten = placement->StayingCount() - stayingNodes.size();
  d->countedSectors = uint64_t{sectorsPerBlock} * (d->blockCount - d->freeBlocks - unwritten);
  d->progress.Start(d->countedSectors, sectorSize);
  mover.Run(
      count, split, blockOf,
      [this](uint64_t* blocks, uint64_t n, uint8_t* data) { ReadAndUpdateBlocks(blocks, n, data); },
      [d](const uint64_t* blocks, uint64_t n, uint8_t* data) {
        d->WriteBlockList(blocks, n, data);
        d->progress.Advance(d->writtenSectors);
      });

  UpdateSuperblock(superblock.Data(), *d);
  d->Write(d->superblockBlock * sectorsPerBlock, sectorsPerBlock, superblock.Data());
  d->Write(0, superblockBlock * sectorsPerBlock, startArea.Data());
  Bitmap destinationUsed;
  placement->DestinationUsed(&destinationUsed);
  WriteBitmaps(d, destinationUsed, block.Data());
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
