// Resizing a ReiserFS volume into a destination laid out by
// CalculateParameters: either only the volume's end moves (superblock and
// the bitmap blocks of the last groups are rewritten), or every used block
// is packed in rank order after the journal and the block numbers inside
// the tree nodes are rewritten on the way.
//
// A copy to another disk (or to a range the source does not overlap) goes
// through the write queue, which writes one batch on its worker while the
// next is read and updated.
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
#include "fs/framework/write_queue.h"
#include "fs/reiserfs/reiserfs_journal_params.h"
#include "fs/reiserfs/reiserfs_layout.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

using namespace reiserfs;

void ReiserFSProcessor::Resize(FSProcessor* source) {
  if (source == nullptr || source->GetType() != kFsReiserFS)
    throw ResizeImpossible(OV_PLACE("ReiserFSProcessor::Resize"));
  // The plan is whole before the first write; a failure after it leaves a
  // volume that is half old, half new (on an in-place resize, the source's
  // own journal writes count too).
  const uint64_t before = attemptedWrites + source->attemptedWrites;
  try {
    static_cast<ReiserFSProcessor*>(source)->ResizeTo(this);
    CheckSectorsCopied();
  } catch (const Common::Error& e) {
    if (attemptedWrites + source->attemptedWrites == before) throw;
    ThrowStoppedAfterWriting(e, Fdisk::SameDisk(source->disk, disk) ? "resize" : "copy",
                             OV_PLACE("ReiserFSProcessor::Resize"));
  }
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

void ReiserFSProcessor::SettleJournalParams(uint8_t* sb) {
  RawBuffer header;
  header.Allocate(BlockSize(), static_cast<uint64_t>(sectorSize));
  ReadJournalHeader(header.Data());
  reiserfs::SettleJournalParams(sb + kSbJournalStart, header.Data() + kJhParams, BlockSize());
}

// Marks the group's own bitmap block and the blocks past the volume's end
// used and writes the group's bitmap block at its place.
void ReiserFSProcessor::WriteBitmapBlock(uint64_t k, Bitmap* bits, uint8_t* block) {
  const uint64_t bpb = BitsPerBitmap();
  const uint64_t first = k * bpb;
  bits->Set(0, true);
  if (blockCount < first + bpb) bits->SetRange(blockCount - first, bpb, true);
  std::memcpy(block, bits->Bytes(), bpb / 8);
  Write(BitmapBlock(k) * sectorsPerBlock, sectorsPerBlock, block);
}

// Zeroes the journal's blocks from `first` to the header in runs of the
// superblock's block number (64 KiB).
void ReiserFSProcessor::ZeroJournal(uint64_t first, uint8_t* zeros) {
  for (uint64_t b = first; b < journalEnd - 1;) {
    const uint64_t n = std::min(superblockBlock, journalEnd - 1 - b);
    Write(b * sectorsPerBlock, n * sectorsPerBlock, zeros);
    b += n;
  }
}

namespace {

// A copy through the write queue reads and writes runs of up to this much.
constexpr uint64_t kWorkBytes = uint64_t{1} << 20;

// Writes every bitmap block of `d` from its used blocks (`used` has one
// bit per block of `d`).
void WriteBitmaps(ReiserFSProcessor* d, const Bitmap& used, uint8_t* block) {
  const uint64_t bpb = d->BitsPerBitmap();
  for (uint64_t k = 0; k * bpb < d->blockCount; ++k) {
    Bitmap bits;
    bits.Init(bpb);
    const uint64_t n = std::min(bpb, d->blockCount - k * bpb);
    std::memcpy(bits.Bytes(), used.Bytes() + k * bpb / 8, (n + 7) / 8);
    d->WriteBitmapBlock(k, &bits, block);
  }
}

}  // namespace

void ReiserFSProcessor::ResizeTo(ReiserFSProcessor* d) {
  resizeTarget = d;
  const bool overlapping = Fdisk::SameDisk(disk, d->disk) && start < d->start + d->size &&
                           d->start < start + blockCount * sectorsPerBlock;
  if (d->usedEnd != 0) {
    ResizeEnd(d, overlapping);
    return;
  }
  PerformFullCheck();
  const uint64_t bs = BlockSize();
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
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
  const BlockMover::BlockOfRank blockOf = [&](uint64_t r) {
    return r < moving ? placement->MovingBlock(r) : stayingNodes[r - moving];
  };
  // The guarded mover holds as few blocks as its order needs, up to a
  // batch; a copy through the queue reads and writes in work-sized runs.
  const uint64_t capacity = std::min(BatchBlocks(64), std::max<uint64_t>(count, 1));
  const uint64_t queued = std::max<uint64_t>(4, std::min(kWorkBytes / (bs + 8), count));
  uint64_t split = 0;
  std::unique_ptr<BlockMover> mover;
  if (overlapping) mover = PlanGuardedMove(d, count, blockOf, capacity, &split);

  // What the destination's start takes from the source is read before the
  // first write can reach it.
  RawBuffer startArea;
  startArea.Allocate(superblockBlock * bs, ss);
  Read(0, superblockBlock * sectorsPerBlock, startArea.Data());
  RawBuffer superblock;
  superblock.Allocate(bs, ss);
  ReadRemappedBlocks(superblockBlock, 1, superblock.Data());
  SettleJournalParams(superblock.Data());
  if (overlapping) WriteJournalHome();

  // Staying blocks that are not nodes are not written.
  const uint64_t unwritten = placement->StayingCount() - stayingNodes.size();
  d->countedSectors = uint64_t{sectorsPerBlock} * (d->blockCount - d->freeBlocks - unwritten);
  d->progress.Start(d->countedSectors, sectorSize);
  if (overlapping) {
    mover->Run(
        count, split, blockOf,
        [this](uint64_t* blocks, uint64_t n, uint8_t* data) {
          ReadAndUpdateBlocks(blocks, n, data);
        },
        [d](const uint64_t* blocks, uint64_t n, uint8_t* data) {
          d->WriteBlockList(blocks, n, data);
        });
  } else {
    CopyThroughQueue(d, count, blockOf, queued);
  }
  // In place, the journal keeps its blocks: the source's own, flushed
  // before the first move.
  const bool keepJournal = overlapping && d->start == start &&
                           d->superblockBlock == superblockBlock && d->journalEnd == journalEnd;
  FinishRelocation(d, superblock.Data(), startArea.Data(), keepJournal);
}

// The mover of a relocation over the source's own blocks. Moving blocks
// before the split rank go towards the end of the disk and are taken from
// the highest down; the rest go upwards. The order is played through first,
// so a refusal comes before any write.
std::unique_ptr<BlockMover> ReiserFSProcessor::PlanGuardedMove(
    ReiserFSProcessor* d, uint64_t count, const std::function<uint64_t(uint64_t)>& blockOf,
    uint64_t capacity, uint64_t* split) {
  *split = 0;
  for (uint64_t r = placement->MovingCount(); r > 0; --r) {
    const uint64_t b = placement->MovingBlock(r - 1);
    const uint64_t from = start + b * sectorsPerBlock;
    const uint64_t to = d->start + RemapBlock(b) * sectorsPerBlock;
    if (from < to + sectorsPerBlock) {
      *split = r;
      break;
    }
  }
  MoveGeometry geometry;
  geometry.sourceStart = start;
  geometry.destinationStart = d->start;
  geometry.sectorsPerBlock = sectorsPerBlock;
  geometry.sourceBlocks = blockCount;
  geometry.guarded = true;
  auto mover = std::make_unique<BlockMover>(
      geometry, diskBitmap, capacity, BlockSize(), static_cast<uint32_t>(sectorSize),
      "Internal error: ReiserFS block remap function is incorrect");
  mover->Plan(count, *split, blockOf, [this](uint64_t b) { return RemapBlock(b); });
  return mover;
}

// Only the end moves: the superblock and the bitmap blocks from the
// source's last group on are rewritten at their places.
void ReiserFSProcessor::ResizeEnd(ReiserFSProcessor* d, bool overlapping) {
  if (!overlapping || d->start != start)
    ThrowInternal("Internal error: invalid resize plan", OV_PLACE("ResizeTo"));
  RecoverJournal();
  WriteJournalHome();
  d->rootBlock = rootBlock;
  const uint64_t bpb = BitsPerBitmap();
  const uint64_t last = (d->blockCount - 1) / bpb;
  const uint64_t e = std::min(last, (blockCount - 1) / bpb);
  d->countedSectors = uint64_t{sectorsPerBlock} * (last - e + 3);
  d->progress.Start(d->countedSectors, sectorSize);
  RawBuffer block;
  block.Allocate(2 * uint64_t{BlockSize()}, static_cast<uint64_t>(sectorSize));
  ReadRemappedBlocks(superblockBlock, 1, block.Data());
  SettleJournalParams(block.Data());
  UpdateSuperblock(block.Data(), *d);
  d->Write(d->superblockBlock * sectorsPerBlock, sectorsPerBlock, block.Data());
  KeepJournal(d, block.Data(), block.Data() + BlockSize(), false);
  // Group e keeps the source's bits below both ends; the groups after it
  // are empty.
  ReadRemappedBlocks(BitmapBlock(e), 1, block.Data());
  Bitmap bits;
  bits.Init(bpb);
  std::memcpy(bits.Bytes(), block.Data(), bpb / 8);
  if (blockCount < (e + 1) * bpb) bits.SetRange(blockCount - e * bpb, bpb, false);
  for (uint64_t k = e; k <= last; ++k) {
    d->WriteBitmapBlock(k, &bits, block.Data());
    bits.SetRange(0, bpb, false);
  }
  d->progress.Advance(d->writtenSectors);
}

// Copies the blocks in rank order through the write queue: on another disk
// the next batch is read and updated while the last one is written.
void ReiserFSProcessor::CopyThroughQueue(ReiserFSProcessor* d, uint64_t count,
                                         const std::function<uint64_t(uint64_t)>& blockOf,
                                         uint64_t capacity) {
  // Declared before the queue, which joins its worker first.
  RawBuffer data;
  data.Allocate(capacity * BlockSize(), static_cast<uint64_t>(sectorSize));
  std::vector<uint64_t> list(capacity);
  WriteQueue queue(list.data(), capacity, data.Data(), d, disk, 1);
  for (uint64_t r = 0; r < count;) {
    WriteQueue::Slot& slot = queue.Current();
    const uint64_t n = std::min(slot.capacity, count - r);
    for (uint64_t i = 0; i < n; ++i) slot.list[i] = blockOf(r + i);
    ReadAndUpdateBlocks(slot.list, n, slot.data);
    queue.Write(n);
    r += n;
  }
  queue.Flush();
}

// After the blocks of a relocation: the updated superblock, the source's
// start area, the destination's bitmap blocks and an empty journal.
void ReiserFSProcessor::FinishRelocation(ReiserFSProcessor* d, uint8_t* superblock,
                                         uint8_t* startArea, bool keepJournal) {
  const uint64_t bs = BlockSize();
  UpdateSuperblock(superblock, *d);
  d->Write(d->superblockBlock * sectorsPerBlock, sectorsPerBlock, superblock);
  d->Write(0, superblockBlock * sectorsPerBlock, startArea);
  RawBuffer block;
  block.Allocate(bs, static_cast<uint64_t>(sectorSize));
  Bitmap destinationUsed;
  placement->DestinationUsed(&destinationUsed);
  WriteBitmaps(d, destinationUsed, block.Data());
  if (keepJournal) {
    KeepJournal(d, superblock, block.Data(), true);
  } else {
    // An empty journal: its blocks are zeroed, and its header carries the
    // superblock's journal parameters, settled before the first write.
    std::memset(startArea, 0, superblockBlock * bs);
    d->ZeroJournal(d->superblockBlock + 2, startArea);
    std::memcpy(startArea + kJhParams, superblock + kSbJournalStart, kSbJournalParamBytes);
    d->Write((d->journalEnd - 1) * sectorsPerBlock, sectorsPerBlock, startArea);
  }
  d->progress.Advance(d->writtenSectors);
}

// The journal of an in-place relocation or of a move of the volume's end
// stays as the source left it: every transaction flushed (written home
// before the first write, the header saying so), so that no replay reaches
// the moved blocks, and nothing of it needs writing but a header whose
// parameters differ from the superblock's. With `countBlocks` its blocks
// count as written (a relocation counts the whole volume).
void ReiserFSProcessor::KeepJournal(ReiserFSProcessor* d, const uint8_t* superblock, uint8_t* block,
                                    bool countBlocks) {
  const uint64_t header = d->journalEnd - 1;
  if (countBlocks) d->writtenSectors += (header - d->superblockBlock - 2) * sectorsPerBlock;
  Read(header * sectorsPerBlock, sectorsPerBlock, block);
  if (std::memcmp(block + kJhParams, superblock + kSbJournalStart, kSbJournalParamBytes) == 0) {
    d->writtenSectors += sectorsPerBlock;
    return;
  }
  std::memcpy(block + kJhParams, superblock + kSbJournalStart, kSbJournalParamBytes);
  d->Write(header * sectorsPerBlock, sectorsPerBlock, block);
}

}  // namespace resizer
