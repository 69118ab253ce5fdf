// The repair of a volume written back from a backup image. Without a file
// filter only the superblock and descriptor copies of every group are
// rewritten. With one (a filtered image holds only the kept files) the
// journal is committed, directory entries naming files that were left out
// are emptied, link counts and attribute-block references lowered by what
// was lost, and the bitmaps, free counts and group heads rebuilt from the
// metadata and the kept files.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/zero_write.h"

namespace resizer {

namespace {

constexpr uint32_t kJbdMagic = 0xC03B3998u;
constexpr uint64_t kWorkBytes = 0x1000000;  // reads and writes go in runs of up to 16 MiB

}  // namespace

void Ext2fsProcessor::UpdateFilteredInode(uint32_t i, uint8_t* inode) {
  if (i >= usedInodes.Count() || !usedInodes.Get(i)) {
    std::memset(inode, 0, inodeSize);
    return;
  }
  if (i != 1 && i < reservedInodes) return;
  const int32_t v = linkCounters.Get(i);
  if ((static_cast<uint32_t>(v) & 0x7FFFFFFFu) == 0) return;
  const uint16_t links = Common::LoadLe16(inode + 26);
  if (v < 0 || v >= links)
    ThrowInternal("Internal error: failed to update link count", OV_PLACE("UpdateFilteredInode"));
  Common::StoreLe16(inode + 26, static_cast<uint16_t>(links - v));
}

// Every kept inode keeps a link once the links its lost entries held are
// taken away: an inode whose entries are fewer than the links to take
// (damage the filter does not explain) refuses the fix-up before its first
// write, as UpdateFilteredInode would half-way through.
void Ext2fsProcessor::CheckFilteredLinkCounts(uint8_t* data) {
  std::vector<uint64_t> list;
  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint64_t base = uint64_t{g} * inodesPerGroup, table = GetGroupInodeTableBegin(g);
    list.clear();
    for (uint64_t k = 0; k < inodeTableBlocks; ++k) {
      bool wanted = false;
      for (uint64_t i = base + k * inodesPerBlock; !wanted && i < base + (k + 1) * inodesPerBlock;
           ++i)
        wanted = i < usedInodes.Count() && usedInodes.Get(i) && (i == 1 || i >= reservedInodes) &&
                 (static_cast<uint32_t>(linkCounters.Get(i)) & 0x7FFFFFFFu) != 0;
      if (wanted) list.push_back(table + k);
    }
    for (uint64_t b : list) {
      ReadBlocks(b, 1, data);
      const uint64_t first = base + (b - table) * inodesPerBlock;
      for (uint64_t i = first; i < first + inodesPerBlock; ++i) {
        if (i >= usedInodes.Count() || !usedInodes.Get(i) || (i != 1 && i < reservedInodes))
          continue;
        const int32_t v = linkCounters.Get(i);
        if ((static_cast<uint32_t>(v) & 0x7FFFFFFFu) == 0) continue;
        const uint16_t links = Common::LoadLe16(data + (i - first) * inodeSize + 26);
        if (v < 0 || v >= links) throw InconsistentLinkCount(OV_PLACE("FixAfterRestore"));
      }
    }
  }
}

// Attribute blocks named by fewer kept inodes than their count says. With
// `write` false each is judged (a block that is no attribute block, or one
// whose count is below the kept inodes naming it, refuses the fix-up);
// with `write` true each count is lowered to the kept inodes'.
void Ext2fsProcessor::CheckFilteredAttributeBlocks(const Bitmap& named, uint8_t* data, bool write) {
  for (uint64_t x = 0; x < named.Count(); ++x) {
    if (!named.Get(x)) continue;
    ReadBlocks(x, 1, data);
    const uint32_t r = Common::LoadLe32(data + 4);
    if (Common::LoadLe32(data) != 0xEA020000u || Common::LoadLe32(data + 8) != 1 || r == 0)
      throw CorruptAttributeList(OV_PLACE("FixAfterRestore"));
    const int64_t n = attrCounters.Get(x);
    if (r < n) throw InconsistentLinkCount(OV_PLACE("FixAfterRestore"));
    if (r == n || !write) continue;
    Common::StoreLe32(data + 4, static_cast<uint32_t>(n));
    WriteBlockList(&x, 1, data);
  }
}

void Ext2fsProcessor::NoteFilteredName(uint32_t index) {
  Bitmap& once = filteredNames_->namedOnce;
  if (once.Get(index))
    filteredNames_->namedTwice.Set(index, true);
  else
    once.Set(index, true);
}

// A kept directory other than the root has one name, in its kept parent:
// the listing reached it through that name. One without (its entry
// damaged to name a file left out, which the fix-up would clear) or with
// two is damage the filter does not explain.
void Ext2fsProcessor::CheckFilteredDirectoryNames() {
  const FilteredNames& n = *filteredNames_;
  for (uint64_t i = 0; i < n.directories.Count(); ++i)
    if (i != 1 && n.directories.Get(i) && (!n.namedOnce.Get(i) || n.namedTwice.Get(i)))
      throw CorruptDirectory(OV_PLACE("FixAfterRestore"));
}

// The entries of the kept directories that name files left out are
// emptied, in the blocks the walk marked. The walk checked each block's
// entries; the journal is home by now, so the blocks read as it read them.
void Ext2fsProcessor::ClearLostEntries(uint8_t* data) {
  const Bitmap& marked = filteredNames_->lostEntryBlocks;
  for (uint64_t word = 0; word < marked.Count(); word += 64) {
    for (uint64_t bits = marked.Word(word); bits != 0; bits &= bits - 1)
      ClearLostEntriesOf(word + static_cast<uint64_t>(std::countr_zero(bits)), data);
  }
}

void Ext2fsProcessor::ClearLostEntriesOf(uint64_t b, uint8_t* data) {
  ReadBlocks(b, 1, data);
  for (uint32_t at = 0; at + 8 <= blockSize;) {
    const uint32_t n = Common::LoadLe32(data + at), length = DirEntryLength(data + at, blockSize);
    if (length < 8 || length > blockSize - at)
      ThrowInternal("Internal error: directory block changed", OV_PLACE("ClearLostEntries"));
    if (n != 0 && (n > usedInodes.Count() || !usedInodes.Get(n - 1)))
      Common::StoreLe32(data + at, 0);
    at += length;
  }
  WriteBlockList(&b, 1, data);
}

void Ext2fsProcessor::FixJournalSuperblock() {
  RawBuffer buffer;
  buffer.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  ReadBlocks(journalSuperblockBlock, 1, buffer.Data());
  uint8_t* j = buffer.Data();
  const uint32_t type = Common::LoadBe32(j + 4);
  if (Common::LoadBe32(j) != kJbdMagic || (type != 3 && type != 4))
    ThrowInternal("Internal error: journal superblock got corrupted",
                  OV_PLACE("FixJournalSuperblock"));
  Common::StoreBe32(j + 24, journalNextSequence);
  Common::StoreBe32(j + 28, 0);
  WriteBlockList(&journalSuperblockBlock, 1, j);
}

// The descriptors are read as the journal's replay leaves them, while the
// bitmaps they count stay as they are on disk until that replay: written
// now, they would disagree with the bitmaps under every check that does not
// replay first, and the replay would write its own copies over them. A
// journal with committed transactions is replayed (by the replay request, a
// mount or e2fsck) before the fix-up writes anything. (The filtered fix-up
// writes the journal home itself.)
void Ext2fsProcessor::RefuseJournalToReplay() {
  if ((Sb32(96) & 0x4) == 0) return;
  if (!journalReplayed) RecoverJournal();
  if (journalRemap.CommittedCount() == 0) return;
  const UnfinishedTransactions refusal(OV_PLACE("FixAfterRestore"));
  const std::string detail =
      " The journal holds committed transactions that its replay (at the next mount or "
      "check) would write over the fix-up's counts: replay the journal first.";
  const WString text = refusal.Text() + WString(detail.begin(), detail.end());
  throw Common::Error(refusal.Code(), text.c_str(), refusal.Record()->Place());
}

void Ext2fsProcessor::FixAfterRestore(TargetParameters*) {
  ReadSuperblock();
  ReadGroupDescriptors();
  if (filterMode) {
    FixFilteredVolume();
    return;
  }
  RefuseJournalToReplay();
  ClearInodeTableZeroed();
  RawBuffer buffer;
  buffer.Allocate(uint64_t{descriptorBlocks + 1} * blockSize, static_cast<uint64_t>(sectorSize));
  for (uint32_t g = 0; g < groupCount; ++g) WriteGroupHead(g, buffer.Data());
}

void Ext2fsProcessor::FixFilteredVolume() {
  const uint64_t work = std::max<uint64_t>(
      {inodeTableBlocks, uint64_t{descriptorBlocks} + 1, kWorkBytes / blockSize});
  RawBuffer buffer;
  buffer.Allocate(work * blockSize, static_cast<uint64_t>(sectorSize));
  uint8_t* data = buffer.Data();
  BuildMetadataBitmap();
  usedBlocks.Assign(metadataBitmap);
  MarkMultiMountBlock(&usedBlocks);
  // The journal is replayed into the remap table only: every read below
  // sees the volume as it will be after replay, and nothing is written
  // until every refusal below has had its say.
  RecoverJournal();
  const bool recover = (Sb32(96) & 0x4) != 0;
  Common::StoreLe32(&superblock_[232], 0);
  lastOrphan = 0;
  std::vector<uint64_t> list;
  filteredNames_ = std::make_unique<FilteredNames>();
  struct Forget {
    std::unique_ptr<FilteredNames>& names;
    ~Forget() { names.reset(); }
  } forget{filteredNames_};
  filteredNames_->lostEntryBlocks.Init(blockCount);
  for (Bitmap* b :
       {&filteredNames_->directories, &filteredNames_->namedOnce, &filteredNames_->namedTwice})
    b->Init(inodeCount);

  structureBlocks.Init(blockCount);
  linkCounters.Init(inodeCount);
  attrCounters.Clear();
  countAttributes = (features & kExtExtAttr) != 0;
  freeInodes = 0;
  usedDataBlocks = 0;
  fileCount = directoryCount = totalFileBytes = 0;
  std::fill(std::begin(typeCounters), std::end(typeCounters), 0);
  auto kept = [&](uint64_t i) { return i < usedInodes.Count() && usedInodes.Get(i); };
  auto keptIn = [&](uint64_t first, uint64_t n) {
    const uint64_t top = std::min(first + n, usedInodes.Count());
    return first < top ? CountSetBits(usedInodes.Bytes(), first, top) : 0;
  };
  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint64_t base = uint64_t{g} * inodesPerGroup, table = GetGroupInodeTableBegin(g);
    const uint64_t t = keptIn(base, inodesPerGroup);
    SetGroupFreeInodesCount(g, static_cast<uint32_t>(inodesPerGroup - t));
    freeInodes += static_cast<uint32_t>(inodesPerGroup - t);
    SetGroupUsedDirsCount(g, 0);
    list.clear();
    for (uint64_t k = 0; k < inodeTableBlocks; ++k)
      if (keptIn(base + k * inodesPerBlock, inodesPerBlock) != 0) list.push_back(table + k);
    ReadBlockArray(list.data(), list.size(), data);
    for (size_t k = 0; k < list.size(); ++k) {
      const uint64_t first = base + (list[k] - table) * inodesPerBlock;
      for (uint64_t i = first; i < first + inodesPerBlock; ++i) {
        if (!kept(i)) continue;
        uint8_t* inode = data + k * blockSize + (i - first) * inodeSize;
        FixCheckInodeProcessor v(this, static_cast<uint32_t>(i), inode, 1);
        v.Process();
        if ((Common::LoadLe16(inode) & 0xF000) == 0x4000) {
          SetGroupUsedDirsCount(g, GetGroupUsedDirsCount(g) + 1);
          filteredNames_->directories.Set(i, true);
        }
      }
    }
  }
  Common::StoreLe32(&superblock_[16], freeInodes);
  CheckFilteredDirectoryNames();
  LinkCountVerdict();
  CheckFilteredLinkCounts(data);

  // Attribute blocks named by fewer kept inodes than their count says: all
  // judged before the first write (the journal's), each rewritten after.
  const Bitmap* named = attrCounters.Size() != 0 ? &attrCounters.NonZero() : nullptr;
  if (named != nullptr) CheckFilteredAttributeBlocks(*named, data, false);

  // The first write: the journal's committed blocks go home.
  for (uint64_t i = 0; i < journalRemap.CommittedCount(); i += work) {
    list.clear();
    for (uint64_t k = i; k < std::min<uint64_t>(i + work, journalRemap.CommittedCount()); ++k)
      list.push_back(journalRemap.Get(k));
    ReadBlockArray(list.data(), list.size(), data);
    WriteBlockList(list.data(), list.size(), data);
  }
  journalRemap.Clear();
  if (recover) {
    FixJournalSuperblock();
    superblock_[96] &= static_cast<uint8_t>(~0x4u);
  }
  ClearLostEntries(data);
  if (named != nullptr) CheckFilteredAttributeBlocks(*named, data, true);

  const BitmapPair pair{&usedBlocks, &structureBlocks, 0,
                        std::max(usedBlocks.Count(), structureBlocks.Count())};
  uint64_t free = 0;
  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint64_t D = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
    const uint64_t end = std::min<uint64_t>(D + blocksPerGroup, blockCount);
    const uint64_t f = end - D - pair.CountSet(D, end);
    SetGroupFreeBlocksCount(g, static_cast<uint32_t>(f));
    free += f;
  }
  freeBlocks = free;
  SetSuperblockFreeBlocksCount(free);
  InitGroupFlags();

  for (uint32_t g = 0; g < groupCount; ++g) {
    WriteGroupHead(g, data);
    const uint64_t D = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
    const uint64_t end = std::min<uint64_t>(D + blocksPerGroup, blockCount);
    std::vector<std::pair<uint64_t, int>> parts;
    if (!IsGroupBlocksUninit(g)) parts.emplace_back(GetGroupBlockBitmap(g), 0);
    if (!IsGroupInodesUninit(g)) {
      parts.emplace_back(GetGroupInodeBitmap(g), 1);
      parts.emplace_back(GetGroupInodeTableBegin(g), 2);
    }
    std::sort(parts.begin(), parts.end());
    const uint64_t base = uint64_t{g} * inodesPerGroup;
    for (auto [where, kind] : parts) {
      if (kind == 0) {
        BuildGroupBlockBitmap(g, data);
        for (uint64_t b = D; b < end; ++b)
          if (usedBlocks.Get(b) || structureBlocks.Get(b))
            data[(b - D) / 8] |= static_cast<uint8_t>(1u << ((b - D) % 8));
        WriteBlockList(&where, 1, data);
      } else if (kind == 1) {
        std::memset(data, 0xFF, blockSize);
        for (uint64_t j = 0; j < inodesPerGroup; ++j)
          if (!kept(base + j)) data[j / 8] &= static_cast<uint8_t>(~(1u << (j % 8)));
        WriteBlockList(&where, 1, data);
      } else {
        // Only the inode-table blocks that change are read and written;
        // blocks without a kept inode are written as zeros unread.
        list.clear();
        std::vector<bool> unread;
        for (uint64_t k = 0; k < inodeTableBlocks; ++k) {
          const uint64_t first = base + k * inodesPerBlock;
          const uint64_t m = keptIn(first, inodesPerBlock);
          bool wanted = m != inodesPerBlock;
          for (uint64_t i = first; !wanted && i < first + inodesPerBlock; ++i)
            wanted = linkCounters.Get(i) != 0;
          if (!wanted) continue;
          list.push_back(where + k);
          unread.push_back(m == 0);
        }
        for (size_t k = 0; k < list.size();) {
          size_t n = 1;
          while (k + n < list.size() && list[k + n] == list[k] + n && unread[k + n] == unread[k])
            ++n;
          if (unread[k]) {
            WriteZeroSectors(*this, list[k] * sectorsPerBlock, n * sectorsPerBlock);
            k += n;
            continue;
          }
          ReadBlockArray(&list[k], n, data);
          for (size_t q = 0; q < n; ++q) {
            const uint64_t first = base + (list[k + q] - where) * inodesPerBlock;
            for (uint64_t i = 0; i < inodesPerBlock; ++i)
              UpdateFilteredInode(static_cast<uint32_t>(first + i),
                                  data + q * blockSize + i * inodeSize);
          }
          WriteBlockList(&list[k], n, data);
          k += n;
        }
      }
    }
  }
}

}  // namespace resizer
