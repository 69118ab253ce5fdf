// The phases of an ext resize, in the order that keeps every source block
// readable until it is read: the journal written home (one disk,
// overlapping), the inode-table blocks read ahead, the moving and the
// staying structure blocks, the inode tables, then bitmaps, counts,
// superblock and descriptor copies.
#include "fs/ext/ext_resize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/ext/ext4fs_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/write_queue.h"

namespace resizer {

namespace {

// A phase's work buffer holds what the phase carries, up to this much: long
// enough runs for sequential transfers, small beside any volume.
constexpr uint64_t kWorkBytes = uint64_t{1} << 20;

// Blocks of `bytes` each (data and list entry) in a work buffer for `work`
// blocks; at least 4, so that a four-slot write queue has one per slot.
uint64_t WorkBlocks(uint64_t bytes, uint64_t work) {
  return std::max<uint64_t>(4, std::min(kWorkBytes / bytes, work));
}

}  // namespace

void ExtResize::Run() {
  PrepareSource();
  PrepareDestination();
  ChooseOffsets();
  MarkInodeBlocks();
  BuildClasses();
  PlanPreload();
  PlanInodes();
  PlanExtentTrees();
  PlanExtraBlocks();
  BuildDestinationUsed();
  dirsPerGroup_.assign(d.groupCount, 0);
  CountSectors();
  if (overlap_) {
    // Everything still to be read from the source: a write that reaches one
    // of these blocks is refused.
    pending_.Init(sN_);
    for (uint64_t k = 0; k * 64 < sN_; ++k)
      pending_.StoreWord(k, MovingWord(k * 64) | s.structureBlocks.Word(k * 64));
    for (uint64_t k = 0; k < sTableBlocks_; ++k)
      if (usedTable_.Get(k)) pending_.Set(s.InodeTableBlockOf(k * ipb_), true);
  }
  // From here on the destination is written.
  if (overlap_) WriteJournalHome();
  ReadPreload();
  MoveBlocks();
  CopyInodeTables(false);
  if (cursor_ != nMoving_ + (newJournal_ ? d.journalTotalBlocks : 0) + treeExtra_)
    ThrowInternal("Internal error: allocation failed", OV_PLACE("ResizeTo"));
  WriteBitmaps();
  FinishSuperblock();
}

void ExtResize::CountSectors() {
  CopyInodeTables(true);
  stayingStructure_ = 0;
  for (uint64_t k = 0; k * 64 < sN_; ++k)
    stayingStructure_ +=
        static_cast<uint64_t>(std::popcount(s.structureBlocks.Word(k * 64) & ~MovingWord(k * 64)));
  uint64_t blocks = nMoving_ + stayingStructure_ + inodeBlocksWritten_ + 2 * uint64_t{d.groupCount};
  blocks += (newJournal_ ? d.journalTotalBlocks : 0) + treeWrites_ + (fixJournal_ ? 1 : 0);
  // The superblock and descriptor copies, and block 0 before the first data
  // block.
  for (uint32_t g = 0; g < d.groupCount; ++g) blocks += d.GroupHeadBlocks(g);
  blocks += d.firstDataBlock == 1 ? 1 : 0;
  if (overlap_) blocks += s.journalRemap.CommittedCount();
  d.countedSectors = blocks * d.sectorsPerBlock;
  d.progress.Start(d.countedSectors, d.sectorSize);
}

// The journal's copies of metadata blocks reach their home places before
// anything moves: afterwards the journal's own blocks may be overwritten.
void ExtResize::WriteJournalHome() {
  RemapTable& table = s.journalRemap;
  const uint64_t n = table.CommittedCount();
  if (n == 0) return;
  const uint64_t chunk = std::max<uint64_t>(1, kWorkBytes / s.blockSize);
  // Freed when the journal is home, before the next phase takes its own.
  RawBuffer buffer;
  buffer.Allocate(std::min(chunk, n) * s.blockSize, static_cast<uint64_t>(s.sectorSize));
  std::vector<uint64_t> list;
  for (uint64_t at = 0; at < n; at += chunk) {
    list.clear();
    for (uint64_t i = at; i < std::min(n, at + chunk); ++i) list.push_back(table.Get(i));
    s.ReadBlockArray(list.data(), list.size(), buffer.Data());
    s.WriteBlockList(list.data(), list.size(), buffer.Data());
    d.writtenSectors += list.size() * s.sectorsPerBlock;
    d.progress.Advance(d.writtenSectors);
  }
  table.Clear();
}

void ExtResize::ReadPreload() {
  if (preload_.empty()) return;
  preloadData_.Allocate(preload_.size() * s.blockSize, static_cast<uint64_t>(s.sectorSize));
  std::vector<uint64_t> list;
  for (uint64_t k : preload_) list.push_back(s.InodeTableBlockOf(k * ipb_));
  // Read in block order, stored in index order.
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return list[a] < list[b]; });
  RawBuffer one;
  one.Allocate(s.blockSize, static_cast<uint64_t>(s.sectorSize));
  for (size_t i : order) {
    s.ReadBlocks(list[i], 1, preloadData_.Data() + i * s.blockSize);
    Consumed(&list[i], 1);
  }
}

void ExtResize::Consumed(const uint64_t* blocks, uint64_t n) {
  if (!overlap_) return;
  for (uint64_t i = 0; i < n; ++i) pending_.Set(blocks[i], false);
}

// Refuses a write onto a source block that is still to be read.
void ExtResize::Guard(const uint64_t* blocks, uint64_t n) const {
  if (!overlap_) return;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t p = blocks[i] + dOff_;
    if (p >= sOff_ && p - sOff_ < sN_ && pending_.Get(p - sOff_))
      ThrowInternal("Internal error: a source block would be overwritten before it is read",
                    OV_PLACE("ResizeTo"));
  }
}

// Whether a structure block that stays can come out of its rewriting
// changed: only when a block it may name gets a new number (it moves, or
// the volume's start does), an inode it may name gets a new number, or the
// copy drops files or file types.
bool ExtResize::StayingBlocksMayChange() const {
  return nMoving_ != 0 || sOff_ != dOff_ || compacted_ != 0 || !rebuilt_.empty() || s.filterMode ||
         s.rewriteFileTypes;
}

// Moving blocks (in position order) are read, rewritten and written to
// their destination places. Structure blocks that stay are rewritten where
// they are, and written only when their content changed; when nothing they
// name can change they are not even read. Either way they count as written.
void ExtResize::MoveBlocks() {
  const uint64_t bs = s.blockSize;
  const bool staying = stayingStructure_ != 0 && StayingBlocksMayChange();
  const uint64_t work = nMoving_ + (staying ? stayingStructure_ : 0);
  if (work != 0) {
    // Data and list entry of each block, and the content a staying block
    // had, to tell whether its rewriting changed it.
    const uint64_t capacity = WorkBlocks(bs + 8 + (staying ? bs : 0), work);
    const uint64_t alignment = static_cast<uint64_t>(std::max(s.sectorSize, d.sectorSize));
    RawBuffer data, before;
    data.Allocate(capacity * bs, alignment);
    if (staying) before.Allocate(capacity * bs, alignment);
    std::vector<uint64_t> lists(capacity);
    std::vector<uint8_t> stays(capacity);
    WriteQueue queue(lists.data(), capacity, data.Data(), &d, s.disk, 1);
    WriteQueue::Slot* slot = &queue.Current();
    uint64_t n = 0;
    auto flush = [&] {
      if (n == 0) return;
      Consumed(slot->list, n);
      s.ReadBlockArray(slot->list, n, slot->data);
      for (uint64_t i = 0; i < n; ++i)
        if (stays[i]) std::memcpy(before.Data() + i * bs, slot->data + i * bs, bs);
      s.UpdateBlocks(*this, slot->list, n, slot->data);
      const uint64_t kept = DropUnchanged(slot, n, stays.data(), before.Data(), queue.Queued());
      Guard(slot->list, kept);
      if (kept != 0) {
        queue.Write(kept);
        slot = &queue.Current();
      }
      n = 0;
    };
    for (uint64_t k = 0; k * 64 < sN_; ++k) {
      const uint64_t moving = MovingWord(k * 64);
      uint64_t bits = moving | (staying ? s.structureBlocks.Word(k * 64) : 0);
      for (; bits != 0; bits &= bits - 1) {
        const uint64_t j = static_cast<uint64_t>(std::countr_zero(bits));
        stays[n] = (moving >> j & 1) == 0;
        slot->list[n++] = k * 64 + j;
        if (n == slot->capacity) flush();
      }
    }
    flush();
    queue.Flush();
  }
  if (!staying) {
    d.writtenSectors += stayingStructure_ * d.sectorsPerBlock;
    d.progress.Advance(d.writtenSectors);
  }
}

// Removes from a slot the staying blocks whose rewriting left them as they
// were (they count as written) and closes the gaps; returns the blocks left
// to write. A queue with its own writer thread keeps every block: the
// written-sector count is that thread's.
uint64_t ExtResize::DropUnchanged(WriteQueue::Slot* slot, uint64_t n, const uint8_t* stays,
                                  const uint8_t* before, bool queued) {
  if (queued) return n;
  const uint64_t bs = s.blockSize;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t* data = slot->data + i * bs;
    if (stays[i] && std::memcmp(data, before + i * bs, bs) == 0) {
      d.writtenSectors += d.sectorsPerBlock;
      continue;
    }
    if (kept != i) {
      std::memmove(slot->data + kept * bs, data, bs);
      slot->list[kept] = slot->list[i];
    }
    ++kept;
  }
  return kept;
}

const uint8_t* ExtResize::SourceInodeBlock(uint64_t k) {
  auto it = std::lower_bound(preload_.begin(), preload_.end(), k);
  if (it != preload_.end() && *it == k)
    return preloadData_.Data() + static_cast<uint64_t>(it - preload_.begin()) * s.blockSize;
  if (k == sourceBlockIndex_) return sourceBlock_.Data();
  if (sourceBlock_.Capacity() < s.blockSize)
    sourceBlock_.Allocate(s.blockSize, static_cast<uint64_t>(s.sectorSize));
  uint64_t block = s.InodeTableBlockOf(k * ipb_);
  s.ReadBlocks(block, 1, sourceBlock_.Data());
  Consumed(&block, 1);
  sourceBlockIndex_ = k;
  return sourceBlock_.Data();
}

// Whether destination inode-table block k may keep what lies at its place:
// the same source block, initialised, without used inodes.
namespace {

bool KeepsFreeInodes(Ext2fsProcessor& s, uint64_t k) {
  const uint32_t g = static_cast<uint32_t>(k / s.inodeTableBlocks);
  if ((s.features & kExtGdtCsum) == 0 || s.IsGroupInodeTableZeroed(g)) return true;
  if (s.IsGroupInodesUninit(g)) return false;
  const uint64_t first = (k % s.inodeTableBlocks) * s.inodesPerBlock;
  return first + s.inodesPerBlock <= uint64_t{s.inodesPerGroup} - s.GetGroupItableUnusedCount(g);
}

}  // namespace

// Writes (or, counting, only counts) the destination's inode tables. A
// block with used inodes is built from the source block of the same index
// and the inodes moved below the destination's inode count; one without is
// zeroed unless nothing needs it zeroed. A block that lies where its
// source block lies and comes out as the source has it is not written.
void ExtResize::CopyInodeTables(bool counting) {
  const uint64_t bs = s.blockSize;
  const bool groupFlags = (d.features & kExtGdtCsum) != 0;
  RawBuffer data;
  std::vector<uint64_t> lists;
  std::unique_ptr<WriteQueue> queue;
  WriteQueue::Slot* slot = nullptr;
  if (!counting) {
    const uint64_t capacity = WorkBlocks(bs + 8, inodeBlocksWritten_);
    data.Allocate(capacity * bs, static_cast<uint64_t>(std::max(s.sectorSize, d.sectorSize)));
    lists.resize(capacity);
    queue = std::make_unique<WriteQueue>(lists.data(), capacity, data.Data(), &d, s.disk, 1);
    slot = &queue->Current();
  }
  inodeQueue_ = queue.get();
  inodeBlocksWritten_ = 0;
  uint64_t n = 0;
  auto flush = [&] {
    if (n == 0) return;
    Guard(slot->list, n);
    queue->Write(n);
    slot = &queue->Current();
    n = 0;
  };
  const uint64_t dInodes = d.inodeCount;
  for (uint64_t k = 0; k < dTableBlocks_; ++k) {
    const uint32_t g = static_cast<uint32_t>(k / d.inodeTableBlocks);
    const uint64_t from = k * ipb_;
    // With group flags the table's unused tail is never read: nothing there
    // needs zeroing.
    const bool tail = from - uint64_t{g} * d.inodesPerGroup >= inodesInUse_[g];
    const bool used = k < rb_ || CountSetBits(destUsedInodes_.Bytes(), from,
                                              std::min<uint64_t>(from + ipb_, dInodes)) != 0;
    const uint64_t where = d.InodeTableBlockOf(from);
    const bool samePlace =
        overlap_ && k < sTableBlocks_ && s.InodeTableBlockOf(from) + sOff_ == where + dOff_;
    if (!used) {
      if (groupFlags && tail) continue;
      if (samePlace && KeepsFreeInodes(s, k)) continue;
    }
    ++inodeBlocksWritten_;
    if (counting) continue;
    if (used && samePlace && !queue->Queued() && KeepsInodeBlock(k)) {
      d.writtenSectors += d.sectorsPerBlock;
      continue;
    }
    uint8_t* out = slot->data + n * bs;
    std::memset(out, 0, bs);
    if (used) FillInodeBlock(k, out, &dirsPerGroup_);
    if (used && samePlace && !queue->Queued() && Unchanged(k, out)) {
      d.writtenSectors += d.sectorsPerBlock;
      continue;
    }
    slot->list[n++] = where;
    if (n == slot->capacity) flush();
  }
  if (counting) return;
  flush();
  queue->Flush();
  d.progress.Advance(d.writtenSectors);
  inodeQueue_ = nullptr;
}

// Whether inode-table block k, lying where source block k lies, comes out
// of the copy as the source has it, found without building it: every used
// block keeps its number, no inode moves into the block, none in it is
// cleared, made anew or loses a flag. Counts its directories when so.
bool ExtResize::KeepsInodeBlock(uint64_t k) {
  const uint64_t from = k * ipb_;
  if (nMoving_ != 0 || sOff_ != dOff_ || !rebuilt_.empty() || compacted_ != 0 || s.filterMode ||
      k >= sTableBlocks_ || !usedTable_.Get(k) || from < s.reservedInodes ||
      (dropJournal_ && s.journalInodeIndex / ipb_ == k))
    return false;
  const uint8_t* in = SourceInodeBlock(k);
  const uint32_t size = s.inodeSize;
  uint32_t dirs = 0;
  for (uint32_t j = 0; j < ipb_; ++j) {
    if (!destUsedInodes_.Get(from + j)) continue;
    const uint8_t* inode = in + uint64_t{j} * size;
    if (s.rewriteDirIndex && (Common::LoadLe32(inode + 32) & 0x1000) != 0) return false;
    if ((Common::LoadLe16(inode) & 0xF000) == 0x4000) ++dirs;
  }
  dirsPerGroup_[from / d.inodesPerGroup] += dirs;
  return true;
}

// Whether inode-table block k, built in `out` for the place where source
// block k lies, may stay as the source has it: every inode the destination
// keeps there is unchanged, and every other slot is free in the source too
// (what lies there is what the source volume holds in a free slot). A
// filtered copy drops used inodes, so it always writes.
bool ExtResize::Unchanged(uint64_t k, const uint8_t* out) {
  if (s.filterMode || k >= sTableBlocks_ || !usedTable_.Get(k)) return false;
  const uint8_t* in = SourceInodeBlock(k);
  const uint32_t size = s.inodeSize;
  for (uint32_t j = 0; j < ipb_; ++j) {
    const uint64_t i = k * ipb_ + j, at = uint64_t{j} * size;
    if (i < s.reservedInodes || (i < d.inodeCount && destUsedInodes_.Get(i))) {
      if (std::memcmp(out + at, in + at, size) != 0) return false;
    } else if (i < s.inodeCount && s.usedInodes.Get(i)) {
      return false;
    }
  }
  return true;
}

void ExtResize::FillInodeBlock(uint64_t k, uint8_t* out, std::vector<uint32_t>* dirs) {
  const uint64_t from = k * ipb_;
  const uint32_t size = s.inodeSize;
  if (k < sTableBlocks_ && usedTable_.Get(k)) {
    const uint8_t* in = SourceInodeBlock(k);
    for (uint32_t j = 0; j < ipb_; ++j) {
      const uint64_t i = from + j;
      if (i >= d.inodeCount) break;
      const bool keep = i < s.reservedInodes || (i < s.inodeCount && s.usedInodes.Get(i));
      if (!keep) continue;
      std::memcpy(out + uint64_t{j} * size, in + uint64_t{j} * size, size);
      CopyInode(static_cast<uint32_t>(i), static_cast<uint32_t>(i), out + uint64_t{j} * size, dirs);
    }
  }
  if (newJournal_ && from <= 7 && 7 < from + ipb_) {
    uint8_t* target = out + (7 - from) * size;
    d.InitJournalInode(target);
  }
  if (compacted_ == 0) return;
  // Inodes moved here from past the destination's inode count.
  for (uint32_t j = 0; j < ipb_; ++j) {
    const uint64_t i = from + j;
    if (i >= d.inodeCount || !freeInodes_.Get(i)) continue;
    const uint64_t m = freeInodeRank_->Rank(0, i);
    if (m >= compacted_) break;
    const uint64_t c = usedInodeRank_->SelectNth(usedInodeRank_->Rank(0, d.inodeCount) + m);
    if (c == ~uint64_t{0})
      ThrowInternal("Internal error: invalid inode in InodeInt2Src", OV_PLACE("CopyInodes"));
    const uint8_t* in = SourceInodeBlock(c / ipb_);
    std::memcpy(out + uint64_t{j} * size, in + (c % ipb_) * size, size);
    CopyInode(static_cast<uint32_t>(c), static_cast<uint32_t>(i), out + uint64_t{j} * size, dirs);
  }
}

// One inode in its destination slot: block numbers rewritten, the inodes the
// destination does not keep cleared.
void ExtResize::CopyInode(uint32_t c, uint32_t dest, uint8_t* target, std::vector<uint32_t>* dirs) {
  const uint32_t size = s.inodeSize;
  if (s.filterMode) s.UpdateFilteredInode(c, target);
  if (s.rewriteDirIndex)
    Common::StoreLe32(target + 32, Common::LoadLe32(target + 32) & ~uint32_t{0x1000});
  if (c == 0 || c == 6) {
    std::memset(target, 0, size);
    return;
  }
  if (dropJournal_ && c == s.journalInodeIndex) {
    if (c == 7) {
      std::memset(target, 0, size);
      return;
    }
    // A journal kept in an ordinary inode stays as an empty file.
    Common::StoreLe32(target + 4, 0);
    Common::StoreLe32(target + 108, 0);
    Common::StoreLe32(target + 28, 0);
    std::memset(target + 40, 0, 60);
    Common::StoreLe32(target + 32, Common::LoadLe32(target + 32) & ~uint32_t{0x50});
    Common::StoreLe32(target + 8, d.Sb32(64));
    Common::StoreLe32(target + 16, d.Sb32(64));
    return;
  }
  if (newJournal_ && dest == 7) return;
  if (!InodeUsed(c)) return;  // a reserved inode without a file
  if ((Common::LoadLe16(target) & 0xF000) == 0x4000) ++(*dirs)[dest / d.inodesPerGroup];
  // Every used block keeping its number leaves block maps as they are.
  if (nMoving_ == 0 && sOff_ == dOff_) return;
  uint64_t units = Common::LoadLe32(target + 28);
  if (const uint64_t x = s.GetExtAttrBlock(target)) {
    s.SetExtAttrBlock(target, RemapBlock(x));
    units -= std::min<uint64_t>(units, s.blockSize / 512);
  }
  if (units != 0 || Common::LoadLe16(target + 116) != 0) {
    // A rebuilt extent tree is read from the moved blocks and written at
    // once: the writes queued before it must be done.
    if (inodeQueue_ != nullptr && Rebuilt(c)) inodeQueue_->Flush();
    s.RemapInodeBlockMap(*this, target, c);
  }
}

namespace {

// Fills a bitmap block from `count` bits of `used` starting at `from` (set:
// used) and sets the rest of the block; returns the clear bits. `count` is
// at most the block's bits.
uint32_t FillBitmapBlock(const Bitmap& used, uint64_t from, uint64_t count, uint8_t* out,
                         uint64_t bytes) {
  std::memset(out, 0xFF, bytes);
  uint64_t free = 0;
  for (uint64_t l = 0; l < count; l += 64) {
    uint64_t bits = used.Word(from + l);
    if (count - l < 64) bits |= ~uint64_t{0} << (count - l);
    free += 64 - static_cast<uint64_t>(std::popcount(bits));
    Common::StoreLe64(out + l / 8, bits);
  }
  return static_cast<uint32_t>(free);
}

}  // namespace

void ExtResize::WriteBitmaps() {
  const uint64_t bs = d.blockSize, B = d.blocksPerGroup, F = d.firstDataBlock;
  const uint64_t batch = std::max<uint64_t>(1, std::min<uint64_t>(kWorkBytes / bs, d.groupCount));
  RawBuffer buffer;
  buffer.Allocate(batch * bs, static_cast<uint64_t>(d.sectorSize));
  std::vector<uint64_t> list;
  uint64_t freeBlocks = 0, freeInodes = 0;
  auto flush = [&] {
    if (list.empty()) return;
    d.WriteBlockList(list.data(), list.size(), buffer.Data());
    d.progress.Advance(d.writtenSectors);
    list.clear();
  };
  // Block bitmaps first, then inode bitmaps: flexible groups keep each kind
  // in one run.
  for (uint32_t g = 0; g < d.groupCount; ++g) {
    const uint64_t start = F + uint64_t{g} * B;
    const uint32_t free = FillBitmapBlock(destUsed_, start, std::min<uint64_t>(B, dN_ - start),
                                          buffer.Data() + list.size() * bs, bs);
    d.SetGroupFreeBlocksCount(g, free);
    d.SetGroupUsedDirsCount(g, dirsPerGroup_[g]);
    freeBlocks += free;
    list.push_back(d.GetGroupBlockBitmap(g));
    if (list.size() == batch) flush();
  }
  flush();
  for (uint32_t g = 0; g < d.groupCount; ++g) {
    const uint32_t free = FillBitmapBlock(destUsedInodes_, uint64_t{g} * d.inodesPerGroup,
                                          d.inodesPerGroup, buffer.Data() + list.size() * bs, bs);
    d.SetGroupFreeInodesCount(g, free);
    freeInodes += free;
    list.push_back(d.GetGroupInodeBitmap(g));
    if (list.size() == batch) flush();
  }
  flush();
  d.freeBlocks = freeBlocks;
  d.freeInodes = static_cast<uint32_t>(freeInodes);
}

// The superblock's own values: the source's settings the new one keeps,
// the reserved blocks scaled to the new size, the journal's.
void ExtResize::FinishSuperblock() {
  uint8_t* sb = d.SuperblockBytes();
  const uint8_t* from = s.SuperblockBytes();
  for (auto [at, n] : {std::pair<size_t, size_t>{52, 4},
                       {60, 4},
                       {68, 8},
                       {80, 4},
                       {136, 64},
                       {236, 17},
                       {256, 4},
                       {264, 4},
                       {348, 8}})
    std::memcpy(sb + at, from + at, n);
  const double f = static_cast<double>(s.freeBlocks) + static_cast<double>(s.usedDataBlocks);
  const double f2 = static_cast<double>(d.freeBlocks) + static_cast<double>(s.usedDataBlocks);
  const double reserved = std::min(static_cast<double>(s.GetSuperblockReservedBlocksCount()), f);
  // At most half the blocks, the limit e2fsck holds the count to: a source
  // whose reserve exceeds its data space (a group wholly taken by metadata)
  // would otherwise reserve all of the copy's free space.
  d.SetSuperblockReservedBlocksCount(std::min<uint64_t>(
      f > 0 ? static_cast<uint64_t>(std::floor(reserved / f * f2 + 0.5)) : 0, d.blockCount / 2));
  // The journal's inode is named, with a backup of its block map. A journal
  // left in inode 8 when the journal feature was switched off stays named
  // as the source names it, so that the copy reads as the source does.
  const bool journal = d.GetType() != 6 && !newJournal_ && d.journalInodeIndex < d.inodeCount;
  const bool formerJournal = !journal && !newJournal_ && s.formerJournalBlocks != 0;
  if (formerJournal) {
    std::memcpy(sb + 224, from + 224, 4);
    sb[253] = from[253];
  }
  if (journal || (formerJournal && sb[253] == 1)) {
    std::vector<uint8_t> inode(std::max<uint32_t>(d.inodeSize, 128));
    d.ReadInode(journal ? d.journalInodeIndex : 7, inode.data());
    sb[253] = 1;
    std::memcpy(sb + 268, inode.data() + 40, 60);
    // The backup's size covers no more than the blocks the map names: a
    // journal of a block map may have a larger size, which e2fsck takes
    // only while the backup it falls back on fits the blocks.
    uint64_t bytes =
        uint64_t{Common::LoadLe32(inode.data() + 108)} << 32 | Common::LoadLe32(inode.data() + 4);
    if (journal && d.journalDataBlocks != 0)
      bytes = std::min<uint64_t>(bytes, uint64_t{d.journalDataBlocks} * d.blockSize);
    Common::StoreLe32(sb + 328, static_cast<uint32_t>(bytes >> 32));
    Common::StoreLe32(sb + 332, static_cast<uint32_t>(bytes));
  }
  if (journal && fixJournal_ && s.journalSuperblockKnown) {
    d.journalSuperblockBlock = RemapBlock(s.journalSuperblockBlock);
    d.journalNextSequence = s.journalNextSequence;
    d.FixJournalSuperblock();
  }
  d.InitGroupFlags();
  // A group's unused tail is what follows its last used inode, as on a
  // volume the kernel wrote: the tail's blocks were left unwritten.
  if ((d.features & kExtGdtCsum) != 0)
    if (auto* e4 = dynamic_cast<Ext4fsProcessor*>(&d))
      for (uint32_t g = 0; g < d.groupCount; ++g)
        if (inodesInUse_[g] != 0)
          e4->SetGroupItableUnusedCount(g, d.inodesPerGroup - inodesInUse_[g]);
  d.FinishFormat();
}

}  // namespace resizer
