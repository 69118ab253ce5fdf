// JFS resize copy: every inode extent and tree page rewritten with the
// references of the plan translated, then the remaining used blocks copied
// to their places.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_resize.h"

namespace resizer::jfs {

namespace {

constexpr uint32_t kMaxDepth = kMaxTreeDepth;
// This caps both the copy buffer and the length of one run in CopyRawBlocks: with 4096-byte blocks
// a run holds at most 1024 blocks.
constexpr uint64_t kCopyBytes = 4 << 20;
// The most a guarded copy on one disk holds of unread source blocks that
// writes would cover.
constexpr uint64_t kStashBytes = 256 << 20;

// The top byte comes first, followed by the low 32 bits in little-endian order, so the bytes 01 02
// 00 00 00 read as 0x100000002.
uint64_t Address40(const uint8_t* p) {
  return (uint64_t{p[0]} << 32) | Common::LoadLe32(p + 1);
}

// The inverse of Address40. The casts drop bits above the fortieth, so the value must be below
// 2^40.
void StoreAddress40(uint8_t* p, uint64_t a) {
  p[0] = static_cast<uint8_t>(a >> 32);
  Common::StoreLe32(p + 1, static_cast<uint32_t>(a));
}

}  // namespace

// Resets the read tracking so that the dry run and the writing pass start from the same state and
// stash the same blocks. The state lives on after CopyTrees: CopyRawBlocks continues with it and
// must follow with the same `writing`.
void ResizePlan::StartPass(bool writing) {
  writing_ = writing;
  stash_.clear();
  stashedBlocks_ = 0;
  if (!sameDisk_) return;
  // Every used block is read once in a pass, the inode map's pages having
  // been read while planning.
  unread_.Init(src_.blockCount);
  // The union of both bitmaps is taken byte by byte. Either may cover fewer blocks than the
  // volume, so the loop stops at the end of the shorter one.
  for (const Bitmap* m : {&src_.usedBlocks, &src_.treeBlocks}) {
    const uint64_t bytes = std::min((src_.blockCount + 7) / 8, (m->Count() + 7) / 8);
    for (uint64_t i = 0; i < bytes; ++i) unread_.Bytes()[i] |= m->Bytes()[i];
  }
  // The raw copy starts at firstDataBlock and the first inode extent comes from sourceTrio_, so
  // nothing here is read in this pass. Left set, these bits would fill the stash with blocks that
  // no read ever releases.
  unread_.SetRange(0, std::min(src_.firstDataBlock, src_.blockCount), false);
  for (uint64_t page : sourceMapNodes_)
    if (page < src_.blockCount)
      unread_.SetRange(page, std::min(page + kPageSize / blockSize_, src_.blockCount), false);
  for (uint64_t page : secondaryMapNodes_)
    if (page < src_.blockCount)
      unread_.SetRange(page, std::min(page + kPageSize / blockSize_, src_.blockCount), false);
  // CopyTrees writes these pages from iags_ in memory, so their old contents may be overwritten
  // without being saved.
  for (uint64_t page : src_.inodeMapPages)
    if (page < src_.blockCount)
      unread_.SetRange(page, std::min(page + kPageSize / blockSize_, src_.blockCount), false);
}

// A null `out` only marks the blocks as read, which the dry run and dropped extents use. Otherwise
// the disk is read first and stashed blocks are laid over the result, because the disk may already
// hold destination data at those places.
void ResizePlan::ReadUsed(uint64_t block, uint64_t count, uint8_t* out) {
  if (out != nullptr) src_.ReadBlocks(block, count, out);
  if (!sameDisk_) return;
  unread_.SetRange(std::min(block, unread_.Count()), std::min(block + count, unread_.Count()),
                   false);
  for (auto it = stash_.lower_bound(block); it != stash_.end() && it->first < block + count;) {
    // The dry run's stash entries are empty vectors, so there is nothing to copy from them.
    if (out != nullptr && writing_)
      std::memcpy(out + (it->first - block) * blockSize_, it->second.data(), blockSize_);
    // Each block is read once, so its entry is released here and the room counts again towards
    // kStashBytes.
    --stashedBlocks_;
    it = stash_.erase(it);
  }
}

// Converts the destination range to source block numbers and saves what is still unread there. It
// must run before the write, and also in the dry run, where it only keeps count.
void ResizePlan::GuardWrite(uint64_t block, uint64_t count) {
  if (!sameDisk_) return;
  const int64_t perBlock = dst_.sectorsPerBlock;
  const int64_t from = shiftSectors_ + static_cast<int64_t>(block) * perBlock;
  const int64_t to = from + static_cast<int64_t>(count) * perBlock;
  if (to <= 0) return;
  // A range that begins before the source is cut at block 0. Both ends round outwards: with 8
  // sectors per block and a shift of 4, destination block 10 spans sectors 84 to 92 and so touches
  // source blocks 10 and 11.
  const uint64_t first = from <= 0 ? 0 : static_cast<uint64_t>(from / perBlock);
  const uint64_t end =
      std::min(src_.blockCount, static_cast<uint64_t>((to + perBlock - 1) / perBlock));
  RawBuffer saved;
  for (uint64_t b = first; b < end; ++b) {
    if (!unread_.Get(b)) continue;
    // Clearing the bit keeps a later write over the same place from stashing the block again, when
    // the disk no longer holds its source data.
    unread_.Set(b, false);
    // With 4096-byte blocks the limit is 65536 blocks, and the next one refuses. The dry run
    // counts the same way, so it meets the limit first.
    if (++stashedBlocks_ * blockSize_ > kStashBytes)
      Refuse("the source blocks the copy covers before reading them exceed what it keeps aside");
    // The entry is made in the dry run too, though empty, so that ReadUsed finds it and lowers the
    // count as the real pass will.
    std::vector<uint8_t>& keep = stash_[b];
    if (!writing_) continue;
    if (saved.Data() == nullptr) saved.Allocate(blockSize_, static_cast<uint64_t>(src_.sectorSize));
    src_.ReadBlocks(b, 1, saved.Data());
    keep.assign(saved.Data(), saved.Data() + blockSize_);
  }
}

// Takes the source block number and maps it here. Only the first block is mapped, so all `blocks`
// must lie together at the destination. Marking them in rewritten_ keeps CopyRawBlocks from later
// writing the untranslated source over them.
void ResizePlan::WriteRewritten(uint64_t sourceBlock, const uint8_t* page, uint32_t blocks) {
  rewritten_.SetRange(sourceBlock, sourceBlock + blocks, true);
  rewrittenBlocks += blocks;
  GuardWrite(Map(sourceBlock), blocks);
  if (!writing_) return;
  RawBuffer out;
  out.Allocate(uint64_t{blocks} * blockSize_, static_cast<uint64_t>(dst_.sectorSize));
  std::memcpy(out.Data(), page, uint64_t{blocks} * blockSize_);
  dst_.Write(Map(sourceBlock) * dst_.sectorsPerBlock, uint64_t{blocks} * dst_.sectorsPerBlock,
             out.Data());
  dst_.progress.Advance(dst_.writtenSectors);
}

// The two links to neighbouring pages sit at bytes 0 and 8, and zero means no neighbour, so it
// must not be mapped. `self` is the offset of the extent in which the page records its own place.
void ResizePlan::TranslatePageLinks(uint8_t* page, size_t self) {
  for (size_t link : {size_t{0}, size_t{8}}) {
    const uint64_t b = Common::LoadLe64(page + link);
    if (b != 0) Common::StoreLe64(page + link, Map(b));
  }
  const Extent e = LoadExtent(page + self);
  StoreExtent(page + self, e.length, Map(e.address));
}

void ResizePlan::TranslateIndexSlots(uint8_t* slots, uint32_t count) {
  for (uint32_t j = 0; j < count; ++j) {
    uint8_t* slot = slots + j * kDirSlotBytes;
    // Other slots are left as they are, and so is a zero address, since neither names a block to
    // map.
    if (slot[1] != 1) continue;
    const uint64_t b = Address40(slot + 3);
    if (b != 0) StoreAddress40(slot + 3, Map(b));
  }
}

// An extent of 5 blocks at 100 and file offset 0, whose last two blocks move to 40 and 41, becomes
// two entries: offset 0, length 3 at 100, and offset 3, length 2 at 40. Addresses are looked up
// one block at a time.
std::vector<XtEntry> ResizePlan::SplitEntries(const uint8_t* node, uint32_t next) {
  // Runs of an extent whose blocks stay together become one entry each, at
  // the file offset of their first block.
  std::vector<XtEntry> out;
  for (uint32_t k = kXtFirstEntry; k < next; ++k) {
    const uint8_t* entry = node + k * kXtEntryBytes;
    const uint64_t offset = LoadXadOffset(entry);
    const Extent e = LoadExtent(entry + kXadExtent);
    for (uint32_t i = 0; i < e.length; ++i) {
      const uint64_t m = Map(e.address + i);
      // The first block of an entry starts a new piece even if it follows the previous one on
      // disk, so entries of the source are not merged and each keeps its own flag byte.
      if (i > 0) {
        uint8_t* last = out.back().data();
        const Extent l = LoadExtent(last + kXadExtent);
        if (l.address + l.length == m) {
          Common::StoreLe24(last + kXadExtent, l.length + 1);
          continue;
        }
      }
      XtEntry piece{};
      piece[0] = entry[0];
      StoreAddress40(piece.data() + 3, offset + i);
      StoreExtent(piece.data() + kXadExtent, 1, m);
      out.push_back(piece);
    }
  }
  return out;
}

void ResizePlan::TranslateIndexPages(const uint8_t* leaf, uint32_t next) {
  // Each entry names one page of the table (the check refuses longer
  // ones); its slots name dtree pages.
  std::vector<uint8_t> page(kPageSize);
  for (uint32_t k = kXtFirstEntry; k < next; ++k) {
    const Extent e = LoadExtent(leaf + k * kXtEntryBytes + kXadExtent);
    // The bound also protects the page buffer, as WriteRewritten copies e.length whole blocks out
    // of it.
    if (uint64_t{e.length} * blockSize_ > kPageSize) throw CorruptDirectory(OV_PLACE("CopyXtree"));
    ReadSource(e.address, page.data());
    TranslateIndexSlots(page.data(), kPageSize / kDirSlotBytes);
    WriteRewritten(e.address, page.data(), e.length);
  }
}

void ResizePlan::TranslateLeaf(uint8_t* node, uint32_t capacity, bool index) {
  const uint32_t next = Common::LoadLe16(node + kXtNextIndex);
  if (next > capacity) throw CorruptInode(OV_PLACE("CopyXtree"));
  // This has to come before the entries are overwritten below, because it reads the index pages at
  // the source addresses they still hold.
  if (index) TranslateIndexPages(node, next);
  const std::vector<XtEntry> out = SplitEntries(node, next);
  // A tree that would overflow is rebuilt before this walk (XtreeFits).
  if (out.size() + kXtFirstEntry > capacity)
    ThrowInternal("Internal error: xtree overflow not planned", OV_PLACE("CopyXtree"));
  for (size_t k = 0; k < out.size(); ++k)
    std::memcpy(node + (k + kXtFirstEntry) * kXtEntryBytes, out[k].data(), kXtEntryBytes);
  // The stored index counts the header slots as well, hence the added kXtFirstEntry.
  Common::StoreLe16(node + kXtNextIndex, static_cast<uint16_t>(out.size() + kXtFirstEntry));
}

// The two passes must ask for pages in the same order. CopyTrees sets the cursor back to 0 for
// that, and a copy that asks for more pages than the dry run took stops with an internal error.
uint64_t ResizePlan::NewPage() {
  // The dry run takes the page from the destination's free blocks; the
  // copy uses the pages the dry run took, in the same order.
  if (writing_) {
    if (newPageCursor_ >= newPages_.size())
      ThrowInternal("Internal error: new xtree page not planned", OV_PLACE("CopyXtree"));
    return newPages_[newPageCursor_++];
  }
  const uint64_t at = TakeFreePage();
  newPages_.push_back(at);
  return at;
}

// `block` is already a destination number, so it is not mapped, and no source block is marked in
// rewritten_ because the page replaces none.
void ResizePlan::WriteNewPage(uint64_t block, const uint8_t* page) {
  const uint32_t perPage = kPageSize / blockSize_;
  rewrittenBlocks += perPage;
  GuardWrite(block, perPage);
  if (!writing_) return;
  RawBuffer out;
  out.Allocate(kPageSize, static_cast<uint64_t>(dst_.sectorSize));
  std::memcpy(out.Data(), page, kPageSize);
  dst_.Write(block * dst_.sectorsPerBlock, uint64_t{perPage} * dst_.sectorsPerBlock, out.Data());
  dst_.progress.Advance(dst_.writtenSectors);
}

// Works from the leaves up: a child is read at its source address, translated and written before
// the entry naming it gets the new address. A root is changed only in memory, as it is written
// with its inode.
void ResizePlan::TranslateXtree(uint8_t* node, uint64_t block, bool index, uint32_t depth,
                                uint32_t rootSlots) {
  const bool root = block == 0;
  const uint32_t capacity = root ? rootSlots : kXtPageEntries;
  // Each level holds a page buffer, so the limit bounds memory as well as stopping a tree that
  // loops.
  if (depth > kMaxDepth) throw CorruptInode(OV_PLACE("CopyXtree"));
  if (node[kXtFlag] & kBtLeaf) {
    TranslateLeaf(node, capacity, index);
  } else {
    const uint32_t next = Common::LoadLe16(node + kXtNextIndex);
    if (next > capacity) throw CorruptInode(OV_PLACE("CopyXtree"));
    std::vector<uint8_t> child(kPageSize);
    for (uint32_t k = kXtFirstEntry; k < next; ++k) {
      uint8_t* extent = node + k * kXtEntryBytes + kXadExtent;
      const Extent e = LoadExtent(extent);
      ReadSource(e.address, child.data());
      TranslateXtree(child.data(), e.address, index, depth + 1, rootSlots);
      StoreExtent(extent, e.length, Map(e.address));
    }
  }
  if (root) return;
  TranslatePageLinks(node, kXtSelf);
  WriteRewritten(block, node, kPageSize / blockSize_);
}

// Follows the same order as TranslateXtree. A leaf's entries are left untouched, so a leaf that is
// also the root needs no change at all.
void ResizePlan::TranslateDtree(uint8_t* node, uint64_t block, uint32_t depth) {
  const bool root = block == 0;
  if (depth > kMaxDepth) throw CorruptDirectory(OV_PLACE("CopyDtree"));
  if ((node[kDtFlag] & kBtLeaf) == 0) {
    // The table lists the slots in use. The root has it at a fixed offset, while a page names the
    // slot where its table starts.
    const uint8_t* table = root ? node + kDtRootTable : node + node[kDtTableSlot] * kDtSlotBytes;
    const uint32_t slots = root ? kDtRootSlots : kPageSize / kDtSlotBytes;
    std::vector<uint8_t> child(kPageSize);
    for (uint32_t i = 0; i < node[kDtCount]; ++i) {
      // Read as a signed byte, a table value such as 0xFF becomes -1 and is refused instead of
      // indexing past the node.
      const int32_t s = static_cast<int8_t>(table[i]);
      if (s < 0 || static_cast<uint32_t>(s) >= slots) throw CorruptDirectory(OV_PLACE("CopyDtree"));
      uint8_t* extent = node + s * kDtSlotBytes;
      const Extent e = LoadExtent(extent);
      ReadSource(e.address, child.data());
      TranslateDtree(child.data(), e.address, depth + 1);
      StoreExtent(extent, e.length, Map(e.address));
    }
  }
  if (root) return;
  TranslatePageLinks(node, kDtSelf);
  WriteRewritten(block, node, kPageSize / blockSize_);
}

// Translates the block references inside one inode in memory and copies the trees below it. The
// caller writes the inode itself along with its extent.
void ResizePlan::TranslateInode(uint8_t* inode) {
  const uint32_t mode = Common::LoadLe32(inode + kInoMode);
  const uint64_t bytes = Common::LoadLe64(inode + kInoSize);
  // A tree whose entries no longer fit once extents split is rebuilt; its
  // added or dropped pages change the inode's block count, and an index
  // table's size when that counts the tree's pages with the table's (the
  // kernel's counts the table's alone).
  auto copyTree = [&](uint8_t* root, uint32_t limit, bool index) {
    const uint32_t rootSlots = XtreeRootSlots(root, limit);
    addedBlocks_ = 0;
    leafBlocks_ = 0;
    if (XtreeFits(root, rootSlots, 0))
      TranslateXtree(root, 0, index, 0, rootSlots);
    else
      RebuildXtree(root, rootSlots, index);
    // The addition is unsigned and wraps, so a count that went below zero still lowers the total
    // correctly.
    Common::StoreLe64(inode + kInoBlocks, Common::LoadLe64(inode + kInoBlocks) + addedBlocks_);
    // With 4096-byte blocks and 13 leaf blocks, a size of 53248 counts the table alone and stays,
    // while 57344 includes a tree page and changes with the tree.
    if (index && addedBlocks_ != 0 && bytes != leafBlocks_ * blockSize_)
      Common::StoreLe64(inode + kInoSize,
                        Common::LoadLe64(inode + kInoSize) + addedBlocks_ * blockSize_);
  };
  switch (mode & kModeType) {
    case kModeSymlink:
      if (SymlinkInInode(bytes)) break;  // the target lies in the inode itself
      [[fallthrough]];
    case kModeRegular:
      copyTree(inode + kInoRoot, kXtRootEntries, false);
      break;
    case kModeDir: {
      const uint32_t next = Common::LoadLe32(inode + kInoNextIndex);
      if (next > kInlineIndexLimit)
        copyTree(inode + kInoIndexTable, kXtIndexRootEntries, true);
      else if (next > 2)
        TranslateIndexSlots(inode + kInoIndexTable, std::min<uint32_t>(next - 2, 12));
      TranslateDtree(inode + kInoRoot, 0, 0);
      break;
    }
    default:
      break;
  }
  // The inode has a single extent for the list, so it cannot be split as file extents are. Only
  // the reference changes here; the blocks themselves travel with CopyRawBlocks.
  if ((inode[kInoEa] & kEaInExtent) != 0) {
    const Extent e = LoadExtent(inode + kInoEa + 8);
    for (uint32_t i = 1; i < e.length; ++i)
      if (Map(e.address + i) != Map(e.address) + i)
        Refuse("the blocks of an attribute list would be parted");
    StoreExtent(inode + kInoEa + 8, e.length, Map(e.address));
  }
}

// Has to run with `writing` false first, since that run picks the pages NewPage hands out later.
// Each inode extent is read, its inodes and their trees translated, and the extent written last.
void ResizePlan::CopyTrees(bool writing) {
  StartPass(writing);
  newPageCursor_ = 0;
  rewritten_.Init(src_.blockCount);
  rewrittenBlocks = 0;
  const uint32_t extentBlocks = kInodeExtentBytes / blockSize_;
  std::vector<uint8_t> extent(kInodeExtentBytes);
  RawBuffer buffer;
  buffer.Allocate(kInodeExtentBytes, static_cast<uint64_t>(src_.sectorSize));
  for (const auto& [first, address] : src_.extentOfInode) {
    const bool prefix = address == src_.metadataBlocks;
    // The set holds destination places, hence the mapping. Marking the extent as read keeps it out
    // of the stash, and marking it rewritten keeps CopyRawBlocks from copying it over a page that
    // may now use the space.
    if (!prefix && droppedExtents_.count(Map(address)) != 0) {
      ReadUsed(address, extentBlocks, nullptr);
      rewritten_.SetRange(address, address + extentBlocks, true);
      continue;
    }
    if (prefix) {
      // Always from the source's bytes: a dry run must not leave them translated.
      std::memcpy(extent.data(), sourceTrio_.data(), kInodeExtentBytes);
    } else {
      ReadUsed(address, extentBlocks, buffer.Data());
      std::memcpy(extent.data(), buffer.Data(), kInodeExtentBytes);
    }
    for (uint32_t i = 0; i < kInodesPerExtent; ++i) {
      uint8_t* inode = extent.data() + i * kInodeSize;
      const Extent own = LoadExtent(inode + kInoExtent);
      // Done before the checks below, so that unused inodes also name the extent's new place. A
      // slot holding some other address is left alone.
      if (own.address == address) StoreExtent(inode + kInoExtent, own.length, Map(address));
      const uint64_t n = first + i;
      // Inodes 0, 1 and 3 get no translation beyond their own extent.
      if (n < 4 && n != 2) continue;
      const uint64_t used = src_.InoSrc2Used(n);
      // All ones means the inode has no index in allocatedInodes, so it is tested before the
      // lookup.
      if (used == ~uint64_t{0} || !src_.allocatedInodes.Get(used)) continue;
      TranslateInode(inode);
    }
    if (prefix)
      std::memcpy(trio_.data(), extent.data(), kInodeExtentBytes);
    else
      WriteRewritten(address, extent.data(), extentBlocks);
  }
  // iags_[0] is IAG 1, and its page is number 2 of the map, after the control page and IAG 0.
  for (size_t k = 0; k < iags_.size(); ++k)
    WriteRewritten(src_.inodeMapPages[k + 2], iags_[k].data(), kPageSize / blockSize_);
}

// Uses rewritten_ and the unread state left by CopyTrees, so it must come after it in the same
// pass. All runs are listed first because their order depends on the shift.
uint64_t ResizePlan::CopyRawBlocks(bool writing) {
  const uint64_t chunk = kCopyBytes / blockSize_;
  // On one disk with one start, a block that keeps its number is already
  // in its place.
  const bool inPlace = sameDisk_ && shiftSectors_ == 0;
  auto stays = [&](uint64_t b) { return inPlace && Map(b) == b; };
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t b = src_.firstDataBlock; b < src_.blockCount;) {
    if (!Used(b) || rewritten_.Get(b) || stays(b) || IsSourceMapNode(b)) {
      ++b;
      continue;
    }
    // A run whose blocks stay together on both sides.
    uint64_t n = 1;
    // If blocks 100, 101 and 102 go to 40, 41 and 90, the run is 100 with length 2, and 102 starts
    // the next. Used is tested before Map, which serves used blocks only.
    while (b + n < src_.blockCount && n < chunk && Used(b + n) && !rewritten_.Get(b + n) &&
           !IsSourceMapNode(b + n) && Map(b + n) == Map(b) + n && !stays(b + n))
      ++n;
    runs.emplace_back(b, n);
    b += n;
  }
  // A destination that starts after the source on its disk is written from
  // the end down, one before it from the start up, so that most writes
  // cover source blocks already read.
  if (shiftSectors_ > 0) std::reverse(runs.begin(), runs.end());
  RawBuffer buffer;
  if (writing) buffer.Allocate(kCopyBytes, static_cast<uint64_t>(src_.sectorSize));
  uint64_t copied = 0;
  for (const auto& [b, n] : runs) {
    copied += n;
    // Reading before guarding clears the run's own unread bits, so a run that overlaps its
    // destination is not stashed needlessly; the buffer already holds all of it.
    ReadUsed(b, n, writing ? buffer.Data() : nullptr);
    GuardWrite(Map(b), n);
    if (!writing) continue;
    dst_.Write(Map(b) * dst_.sectorsPerBlock, n * dst_.sectorsPerBlock, buffer.Data());
    dst_.progress.Advance(dst_.writtenSectors);
  }
  return copied;
}

}  // namespace resizer::jfs
