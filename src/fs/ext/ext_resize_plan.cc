// The plan of an ext resize: position classes, the block and inode
// mappings, the blocks read ahead, the extra blocks and the destination's
// used blocks and inodes. Every check that can refuse the resize runs here,
// before the first write.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/ext/ext_resize.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Read-ahead inode-table blocks beyond this are refused rather than risked.
constexpr uint64_t kPreloadBudget = uint64_t{512} << 20;

// The bits of `bitmap` for the positions [p, p + 64) when its index i lies
// at position i + off.
uint64_t AtPositions(const Bitmap& bitmap, uint64_t off, uint64_t p) {
  if (p >= off) return bitmap.Word(p - off);
  return off - p >= 64 ? 0 : bitmap.Word(0) << (off - p);
}

// The positions of [p, p + 64) that lie in [from, to).
uint64_t Window(uint64_t p, uint64_t from, uint64_t to) {
  auto below = [p](uint64_t x) -> uint64_t {
    if (x <= p) return 0;
    return x - p >= 64 ? ~uint64_t{0} : (uint64_t{1} << (x - p)) - 1;
  };
  return below(to) & ~below(from);
}

}  // namespace

uint64_t ExtResize::UsedWord(uint64_t p) const {
  return (AtPositions(s.usedBlocks, sOff_, p) | AtPositions(s.structureBlocks, sOff_, p)) &
         Window(p, sOff_, sOff_ + sN_);
}

uint64_t ExtResize::DestDataWord(uint64_t p) const {
  return Window(p, dOff_, dOff_ + dN_) & ~AtPositions(d.metadataBitmap, dOff_, p);
}

uint64_t ExtResize::MovingWord(uint64_t b) const {
  return moving_.Word(b + sOff_);
}

ExtResize::ExtResize(Ext2fsProcessor& source, Ext2fsProcessor& destination)
    : s(source), d(destination) {}

ExtResize::~ExtResize() = default;

bool ExtResize::Used(uint64_t b) const {
  return b < sN_ && (s.usedBlocks.Get(b) || s.structureBlocks.Get(b));
}

bool ExtResize::DestMeta(uint64_t p) const {
  return d.metadataBitmap.Get(p - dOff_);
}

// Target e: the free data positions first, then the read-ahead inode-table
// positions in the destination's data area.
uint64_t ExtResize::Target(uint64_t e) const {
  const uint64_t t = e < nFree_ ? freeRank_->SelectNth(e) : inodeTargetRank_->SelectNth(e - nFree_);
  if (t == ~uint64_t{0} || !InDest(t))
    ThrowInternal("Internal error: invalid block after remap", OV_PLACE("RemapBlock"));
  return t;
}

uint64_t ExtResize::RemapBlock(uint64_t b) const {
  if (b == 0 || b >= sN_)
    ThrowInternal("Internal error: invalid block in Ext2fsProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  if (!Used(b))
    ThrowInternal("Internal error: free block in Ext2fsProcessor::RemapBlock",
                  OV_PLACE("RemapBlock"));
  const uint64_t p = b + sOff_;
  if (InDest(p) && !DestMeta(p)) return p - dOff_;
  return Target(movingRank_->Rank(0, p)) - dOff_;
}

uint32_t ExtResize::RemapInode(uint32_t i) const {
  if (i >= s.inodeCount)
    ThrowInternal("Internal error: invalid inode in RemapInode", OV_PLACE("RemapInode"));
  if (i < d.inodeCount) return i;
  if (!s.usedInodes.Get(i))
    ThrowInternal("Internal error: free inode in InodeSrc2Int", OV_PLACE("RemapInode"));
  const uint64_t m = usedInodeRank_->Rank(d.inodeCount, i);
  const uint64_t j = freeInodeRank_->SelectNth(m);
  if (j == ~uint64_t{0} || m >= compacted_)
    ThrowInternal("Internal error: invalid calculated inode in RemapInode", OV_PLACE("RemapInode"));
  return static_cast<uint32_t>(j);
}

bool ExtResize::InodeUsed(uint32_t i) const {
  return i < s.usedInodes.Count() && s.usedInodes.Get(i);
}

bool ExtResize::Rebuilt(uint32_t index) const {
  return std::binary_search(rebuilt_.begin(), rebuilt_.end(), Rebuild{index, 0},
                            [](const Rebuild& a, const Rebuild& b) { return a.index < b.index; });
}

void ExtResize::RemapExtents(const ExtentList& in, ExtentList* out) const {
  out->Clear();
  for (const Extent& e : in.Entries()) {
    uint64_t logical = e.logical;
    RemapRun(e.physical, e.length, [&](uint64_t first, uint64_t n) {
      out->Append(Extent{logical, first, static_cast<uint32_t>(n), e.uninitialised});
      logical += n;
    });
  }
}

void ExtResize::AllocateDestBlocks(uint64_t* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (cursor_ >= nFree_ + nInodeTargets_)
      ThrowInternal("Internal error: allocation failed", OV_PLACE("AllocateDestBlocks"));
    out[i] = Target(cursor_++) - dOff_;
  }
  std::sort(out, out + n);
}

// Drops from the source's used blocks what the copy does not carry: the
// group metadata, the bad-block and resize inodes' blocks, and the journal
// of a volume that loses it.
void ExtResize::PrepareSource() {
  // A copy leaves the source's bad blocks behind (CalculateParameters refuses
  // a volume with bad blocks on its own disk).
  if (s.badBlocks != 0 && s.usedInodes.Get(0)) s.FreeInodeBlocks(0, false);
  if (s.usedInodes.Get(6) && (s.features & kExtResizeInode) != 0) s.FreeInodeBlocks(6, false);
  const bool sourceJournal =
      s.GetType() != 6 && s.journalInodeIndex < s.inodeCount && s.journalTotalBlocks != 0;
  // As CalculateParameters sized them: an ext2 source gets a new journal in
  // an ext3 or ext4 destination; an ext3 or ext4 one keeps its own (or has
  // none) unless the destination is ext2.
  const bool destinationJournal = d.GetType() != 6;
  dropJournal_ = sourceJournal && !destinationJournal;
  newJournal_ = s.GetType() == 6 && destinationJournal && d.journalDataBlocks != 0;
  fixJournal_ = sourceJournal && destinationJournal && (s.Sb32(96) & 0x4) != 0;
  // A new journal replaces what inode 8 held.
  if (newJournal_ && s.formerJournalBlocks != 0) s.FreeInodeBlocks(7, false);
  if (dropJournal_) {
    const uint64_t n = s.FreeInodeBlocks(s.journalInodeIndex, false);
    if (n != s.journalTotalBlocks)
      ThrowInternal("Internal error: journal full size does not match", OV_PLACE("ResizeTo"));
  }
  uint8_t* used = s.usedBlocks.Bytes();
  const uint8_t* meta = s.metadataBitmap.Bytes();
  const uint64_t bytes = std::min(s.usedBlocks.StorageBytes(), s.metadataBitmap.StorageBytes());
  for (uint64_t i = 0; i < bytes; ++i) used[i] &= static_cast<uint8_t>(~meta[i]);
  sN_ = s.blockCount;
  ipb_ = s.inodesPerBlock;
  rb_ = s.reservedInodeTableBlocks;
  sTableBlocks_ = uint64_t{s.groupCount} * s.inodeTableBlocks;
}

void ExtResize::PrepareDestination() {
  d.bootArea_ = s.bootArea_;
  LayOutDestination();
  dN_ = d.blockCount;
  dTableBlocks_ = uint64_t{d.groupCount} * d.inodeTableBlocks;
  for (uint32_t g = 0; g < d.groupCount; ++g)
    dTables_.emplace_back(d.GetGroupInodeTableBegin(g), g);
  std::sort(dTables_.begin(), dTables_.end());
  if (d.inodesPerBlock != ipb_ || d.reservedInodeTableBlocks != rb_ || d.blockSize != s.blockSize)
    ThrowInternal("Internal error: invalid resize geometry", OV_PLACE("ResizeTo"));
}

// The destination's inode-table block index at destination block b; -1
// when b is no inode-table block.
int64_t ExtResize::DestTableIndex(uint64_t b) const {
  auto it = std::upper_bound(dTables_.begin(), dTables_.end(), std::make_pair(b, ~uint32_t{0}));
  if (it == dTables_.begin()) return -1;
  --it;
  if (b >= it->first + d.inodeTableBlocks) return -1;
  return static_cast<int64_t>(uint64_t{it->second} * d.inodeTableBlocks + (b - it->first));
}

void ExtResize::ChooseOffsets() {
  sameDisk_ = Fdisk::SameDisk(s.disk, d.disk);
  const uint64_t sEnd = s.start + sN_ * s.sectorsPerBlock;
  const uint64_t dEnd = d.start + dN_ * d.sectorsPerBlock;
  overlap_ = sameDisk_ && s.start < dEnd && d.start < sEnd;
  if (!overlap_) {
    dOff_ = sN_;
  } else if (d.start >= s.start) {
    dOff_ = (d.start - s.start) / s.sectorsPerBlock;
  } else {
    sOff_ = (s.start - d.start) / s.sectorsPerBlock;
  }
  if (overlap_ && (d.start > s.start ? d.start - s.start : s.start - d.start) % s.sectorsPerBlock)
    ThrowInternal("Internal error: volumes are not block-aligned", OV_PLACE("ResizeTo"));
  positions_ = std::max(sOff_ + sN_, dOff_ + dN_);
}

void ExtResize::MarkInodeBlocks() {
  usedTable_.Init(sTableBlocks_);
  siBlocks_.Init(sN_);
  for (uint64_t k = 0; k < sTableBlocks_; ++k) {
    const uint64_t from = k * ipb_, to = std::min<uint64_t>(from + ipb_, s.inodeCount);
    if (k >= rb_ && (from >= to || CountSetBits(s.usedInodes.Bytes(), from, to) == 0)) continue;
    usedTable_.Set(k, true);
    siBlocks_.Set(s.InodeTableBlockOf(from), true);
  }
}

void ExtResize::BuildClasses() {
  moving_.Init(positions_);
  free_.Init(positions_);
  inodeTargets_.Init(positions_);
  for (uint64_t k = 0; k * 64 < positions_; ++k) {
    const uint64_t p = k * 64;
    const uint64_t used = UsedWord(p);
    const uint64_t inodes = AtPositions(siBlocks_, sOff_, p) & Window(p, sOff_, sOff_ + sN_);
    const uint64_t data = DestDataWord(p);
    moving_.StoreWord(k, used & ~data);
    free_.StoreWord(k, data & ~used & ~inodes);
    inodeTargets_.StoreWord(k, data & inodes);
  }
  movingRank_ = std::make_unique<RankedBitmap>(moving_);
  freeRank_ = std::make_unique<RankedBitmap>(free_);
  inodeTargetRank_ = std::make_unique<RankedBitmap>(inodeTargets_);
  nMoving_ = movingRank_->Total();
  nFree_ = freeRank_->Total();
  nInodeTargets_ = inodeTargetRank_->Total();
  cursor_ = nMoving_;
}

// Source inode-table blocks that a write could reach before the inode phase
// reads them: those in the destination's data area (targets of moves) and
// those under a destination inode-table block of another index.
void ExtResize::PlanPreload() {
  for (uint64_t k = 0; k < sTableBlocks_; ++k) {
    if (!usedTable_.Get(k)) continue;
    const uint64_t b = s.InodeTableBlockOf(k * ipb_);
    const uint64_t p = b + sOff_;
    if (!InDest(p)) continue;
    const int64_t under = DestMeta(p) ? DestTableIndex(p - dOff_) : -1;
    if (!DestMeta(p) || (under >= 0 && under != static_cast<int64_t>(k))) preload_.push_back(k);
  }
  if (preload_.size() * uint64_t{s.blockSize} > kPreloadBudget)
    throw ResizeImpossible(OV_PLACE("ResizeTo"));
}

void ExtResize::PlanInodes() {
  const uint64_t dInodes = d.inodeCount, sInodes = s.inodeCount;
  usedInodeRank_ = std::make_unique<RankedBitmap>(s.usedInodes);
  compacted_ = dInodes < sInodes ? usedInodeRank_->Rank(dInodes, sInodes) : 0;
  // Free destination numbers: from the reserved ones on, those the source
  // does not use (the source's bitmap reads clear past its count).
  freeInodes_.Init(dInodes);
  destUsedInodes_.Init(dInodes);
  for (uint64_t k = 0; k * 64 < dInodes; ++k) {
    const uint64_t used = s.usedInodes.Word(k * 64) & Window(k * 64, 0, sInodes);
    freeInodes_.StoreWord(k, ~used & Window(k * 64, s.reservedInodes, dInodes));
    destUsedInodes_.StoreWord(k, used);
  }
  freeInodeRank_ = std::make_unique<RankedBitmap>(freeInodes_);
  if (compacted_ > freeInodeRank_->Total()) throw ResizeImpossible(OV_PLACE("ResizeTo"));
  for (uint64_t m = 0; m < compacted_; ++m) destUsedInodes_.Set(freeInodeRank_->SelectNth(m), true);
  if (newJournal_) destUsedInodes_.Set(7, true);
  // Per destination group: the slots up to its last used inode.
  inodesInUse_.assign(d.groupCount, 0);
  for (uint32_t g = 0; g < d.groupCount; ++g) {
    const uint64_t from = uint64_t{g} * d.inodesPerGroup;
    for (uint64_t at = std::min<uint64_t>(from + d.inodesPerGroup, dInodes); at > from;) {
      const uint64_t n = std::min<uint64_t>(64, at - from);
      const uint64_t bits = destUsedInodes_.Word(at - n) & Window(at - n, at - n, at);
      if (bits != 0) {
        inodesInUse_[g] = static_cast<uint32_t>(at - n + 64 - std::countl_zero(bits) - from);
        break;
      }
      at -= n;
    }
  }
}

// Extent inodes whose remapped extents overflow a node are rebuilt: their
// tree blocks travel as plain data and the new tree takes extra blocks.
// Extents split only where their blocks move.
void ExtResize::PlanExtentTrees() {
  if ((s.features & kExtExtents) == 0 || nMoving_ == 0) return;
  const uint64_t batch = std::max<uint64_t>(1, (uint64_t{1} << 20) / s.blockSize);
  RawBuffer buffer;
  buffer.Allocate(batch * s.blockSize, static_cast<uint64_t>(s.sectorSize));
  std::vector<uint64_t> list, ks;
  std::vector<uint64_t> tree;
  auto flush = [&] {
    s.ReadBlockArray(list.data(), list.size(), buffer.Data());
    for (size_t i = 0; i < list.size(); ++i) {
      const uint8_t* block = buffer.Data() + i * s.blockSize;
      for (uint32_t slot = 0; slot < ipb_; ++slot) {
        const uint64_t index = ks[i] * ipb_ + slot;
        if (index >= s.inodeCount || !s.usedInodes.Get(index) || index == 0 || index == 6) continue;
        if (dropJournal_ && index == s.journalInodeIndex) continue;
        const uint8_t* inode = block + uint64_t{slot} * s.inodeSize;
        uint64_t needed = 0;
        tree.clear();
        if (!s.ExtentTreeOverflows(*this, inode, &tree, &needed)) continue;
        for (uint64_t b : tree) {
          if (!s.structureBlocks.Get(b) || s.usedBlocks.Get(b))
            ThrowInternal("Internal error: wrong bitmap info about indirect block",
                          OV_PLACE("FindFragmentedInodes"));
          s.structureBlocks.Set(b, false);
          s.usedBlocks.Set(b, true);
        }
        // A rebuilt tree reuses the old tree blocks; those it no longer
        // needs are freed once it is written.
        const uint64_t extra = needed > tree.size() ? needed - tree.size() : 0;
        rebuilt_.push_back(Rebuild{static_cast<uint32_t>(index), extra});
        treeExtra_ += extra;
        treeWrites_ += needed;
      }
    }
    list.clear();
    ks.clear();
  };
  for (uint64_t k = 0; k < sTableBlocks_; ++k) {
    if (!usedTable_.Get(k)) continue;
    list.push_back(s.InodeTableBlockOf(k * ipb_));
    ks.push_back(k);
    if (list.size() == batch) flush();
  }
  if (!list.empty()) flush();
}

// The new journal of an ext2 source and the extra tree blocks take the
// targets after the moving blocks; all must fit before anything is written.
void ExtResize::PlanExtraBlocks() {
  uint64_t journalBlocks = 0;
  if (newJournal_) journalBlocks = d.BlocksWithIndirects(d.journalDataBlocks);
  if (nMoving_ + journalBlocks + treeExtra_ > nFree_ + nInodeTargets_)
    throw ResizeImpossible(OV_PLACE("ResizeTo"));
  if (!newJournal_) return;
  std::vector<uint64_t>& j = d.journalBlocks_;
  j.assign(d.journalDataBlocks, 0);
  AllocateDestBlocks(j.data(), d.journalDataBlocks);
  ExtentList list;
  for (uint64_t l = 0; l < d.journalDataBlocks; ++l) list.AppendBlock(l, j[l]);
  const uint64_t total = d.TotalBlockCount(list);
  if (total > journalBlocks)
    ThrowInternal("Internal error: journal size was incorrectly calculated", OV_PLACE("ResizeTo"));
  d.journalTotalBlocks = static_cast<uint32_t>(total);
  j.resize(total);
  AllocateDestBlocks(j.data() + d.journalDataBlocks, total - d.journalDataBlocks);
  d.journalSuperblockBlock = j[0];
  d.journalNextSequence = 0;
}

// The destination's used blocks: its metadata, the blocks that stay, and
// the targets the moves and the extra blocks take.
void ExtResize::BuildDestinationUsed() {
  destUsed_.Assign(d.metadataBitmap);
  for (uint64_t k = 0; k * 64 < dN_; ++k) {
    const uint64_t p = k * 64 + dOff_;
    destUsed_.StoreWord(k, destUsed_.Word(k * 64) | (UsedWord(p) & DestDataWord(p)));
  }
  // Targets are taken in order: the free positions, then the inode ones.
  uint64_t left = nMoving_ + (newJournal_ ? d.journalTotalBlocks : 0) + treeExtra_;
  for (const Bitmap* targets : {&free_, &inodeTargets_})
    for (uint64_t k = dOff_ / 64; k * 64 < dOff_ + dN_ && left > 0; ++k)
      for (uint64_t bits = targets->Word(k * 64) & Window(k * 64, dOff_, dOff_ + dN_);
           bits != 0 && left > 0; bits &= bits - 1, --left)
        destUsed_.Set(k * 64 + static_cast<uint64_t>(std::countr_zero(bits)) - dOff_, true);
  if (left != 0) ThrowInternal("Internal error: allocation failed", OV_PLACE("ResizeTo"));
}

}  // namespace resizer
