// The whole-volume consistency check: orphans, inode bitmaps, every inode
// table in one forward pass, link counts, extended-attribute blocks, the
// shrink limit and the comparison with the on-disk block bitmaps.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/ext/attr_hash.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

constexpr uint32_t kBatchBytes = 0x1E000;
constexpr int32_t kDirNlinkMarker = static_cast<int32_t>(0x80000000u);

}  // namespace

// Reads the block bitmaps (or the inode bitmaps) of all groups in batches
// of consecutive bitmap blocks and hands each group's bitmap to `each`. A
// group whose block bitmap is uninitialised gets the one its layout implies;
// a group whose inodes are uninitialised is skipped.
void Ext2fsProcessor::ReadGroupBitmaps(bool inodes,
                                       const std::function<void(uint32_t, const uint8_t*)>& each) {
  const uint32_t batch =
      std::max<uint32_t>(1, std::min(kBatchBytes / blockSize, GetFlexGroupSize()));
  RawBuffer buffer;
  buffer.Allocate(uint64_t{batch} * blockSize, static_cast<uint64_t>(sectorSize));
  auto uninit = [&](uint32_t g) {
    return inodes ? IsGroupInodesUninit(g) : IsGroupBlocksUninit(g);
  };
  auto where = [&](uint32_t g) { return inodes ? GetGroupInodeBitmap(g) : GetGroupBlockBitmap(g); };
  uint32_t g = 0;
  while (g < groupCount) {
    if (uninit(g)) {
      if (!inodes) {
        BuildGroupBlockBitmap(g, buffer.Data());
        each(g, buffer.Data());
      }
      ++g;
      continue;
    }
    const uint64_t first = where(g);
    uint32_t n = 1;
    while (n < batch && g + n < groupCount && !uninit(g + n) && where(g + n) == first + n) ++n;
    ReadBlocks(first, n, buffer.Data());
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* bitmap = buffer.Data() + uint64_t{i} * blockSize;
      // The bytes past the group's bits are padding, set whole as mke2fs
      // and the kernel set them; e2fsck refuses a bitmap read from disk
      // with a clear bit there ("Padding at end of ... bitmap is not set"),
      // though it reads no bitmap of an uninitialised group.
      if (std::any_of(bitmap + (inodes ? inodesPerGroup : blocksPerGroup) / 8, bitmap + blockSize,
                      [](uint8_t b) { return b != 0xFF; })) {
        if (inodes) throw CorruptInodeBitmap(OV_PLACE("ReadControlStructures"));
        throw CorruptBlockBitmap(OV_PLACE("ReadControlStructures"));
      }
      each(g + i, bitmap);
    }
    g += n;
  }
}

void Ext2fsProcessor::ReadInodeBitmaps() {
  usedInodes.Init(inodeCount);
  // No group, not even one whose inodes are all unused and whose bitmap is
  // therefore not read, has more unused inodes than inodes.
  for (uint32_t g = 0; g < groupCount; ++g)
    if (GetGroupItableUnusedCount(g) > inodesPerGroup)
      throw CorruptInodeBitmap(OV_PLACE("ReadControlStructures"));
  const uint32_t bits = std::min(inodesPerGroup, blockSize * 8);
  // A group whose bitmap is not read has all its inodes free.
  groupFreeInodes_.assign(groupCount, inodesPerGroup);
  ReadGroupBitmaps(true, [&](uint32_t g, const uint8_t* bitmap) {
    const uint32_t u = GetGroupItableUnusedCount(g);
    for (uint32_t b = 0; b < bits; ++b) {
      if ((bitmap[b / 8] >> (b % 8) & 1) == 0) continue;
      if (b + 1 > inodesPerGroup - u) throw CorruptInodeBitmap(OV_PLACE("ReadControlStructures"));
      usedInodes.Set(uint64_t{g} * inodesPerGroup + b, true);
      --groupFreeInodes_[g];
    }
  });
}

void Ext2fsProcessor::CollectOrphanedAndTruncatedInodes() {
  orphans.clear();
  uint32_t n = lastOrphan;
  uint64_t steps = 0;
  RawBuffer buffer;
  buffer.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  uint64_t loaded = ~uint64_t{0};
  while (n != 0) {
    const uint32_t i = n - 1;
    if (i < reservedInodes || i >= inodeCount || steps >= inodeCount)
      throw CorruptInode(OV_PLACE("CollectOrphanedAndTruncatedInodes"));
    const uint64_t block = InodeTableBlockOf(i);
    if (block != loaded) ReadBlocks(block, 1, buffer.Data()), loaded = block;
    const uint8_t* inode = buffer.Data() + uint64_t{i % inodesPerBlock} * inodeSize;
    if (Common::LoadLe16(inode + 26) == 0) orphans.push_back(i);
    n = Common::LoadLe32(inode + 20);
    ++steps;
  }
  std::sort(orphans.begin(), orphans.end());
}

void Ext2fsProcessor::CheckInodeBlock(uint8_t* block, uint64_t f, uint64_t end, bool earlier) {
  if (f < reservedInodes) {
    const uint64_t at = f * inodeSize;
    if (at + blockSize <= reservedInodeTable.size())
      std::memcpy(reservedInodeTable.data() + at, block, blockSize);
  }
  for (uint64_t i = f; i < std::min<uint64_t>(f + inodesPerBlock, end); ++i) {
    if (filterMode && !usedInodes.Get(i)) continue;
    uint8_t* inode = block + (i - f) * inodeSize;
    const uint32_t index = static_cast<uint32_t>(i);
    const uint32_t state = usedInodes.Get(i)                                           ? 1
                           : std::binary_search(orphans.begin(), orphans.end(), index) ? 2
                                                                                       : 0;
    if (earlier && !filterMode) {
      FastCheckInodeProcessor v(this, index, inode, state);
      v.Process();
      continue;
    }
    if (index == 6) CheckResizeInode(inode);
    FullCheckInodeProcessor v(this, index, inode, state);
    v.Process();
  }
}

void Ext2fsProcessor::WalkInodes(bool sparse, bool earlier) {
  // The table blocks are read in runs of at most the batch size, so the
  // check's memory does not grow with the inode tables.
  const uint64_t batch = std::max<uint64_t>(1, kBatchBytes / blockSize);
  RawBuffer buffer;
  buffer.Allocate(batch * blockSize, static_cast<uint64_t>(sectorSize));
  std::vector<uint64_t> list;
  for (uint32_t g = 0; g < groupCount; ++g) {
    if (IsGroupInodesUninit(g)) continue;
    const uint64_t base = uint64_t{g} * inodesPerGroup;
    uint64_t end = base + inodesPerGroup;
    if (!filterMode) {
      const uint32_t u = GetGroupItableUnusedCount(g);
      if (u >= inodesPerGroup) continue;
      end -= u;
    }
    const uint64_t table = GetGroupInodeTableBegin(g);
    const uint64_t blocks = (end - base + inodesPerBlock - 1) / inodesPerBlock;
    if (table >= blockCount || blocks > blockCount - table)
      throw CorruptGroupDescriptor(OV_PLACE("ReadControlStructures"));
    list.clear();
    for (uint64_t k = 0; k < blocks; ++k) {
      const uint64_t f = base + k * inodesPerBlock;
      bool wanted = !sparse || f < reservedInodes;
      for (uint64_t i = f; !wanted && i < f + inodesPerBlock; ++i) wanted = usedInodes.Get(i);
      if (wanted) list.push_back(table + k);
    }
    for (size_t at = 0; at < list.size(); at += batch) {
      const size_t n = std::min<size_t>(batch, list.size() - at);
      ReadBlockArray(list.data() + at, n, buffer.Data());
      for (size_t k = 0; k < n; ++k) {
        if (CancelRequested()) throw Canceled(OV_PLACE("ReadControlStructures"));
        const uint64_t f = base + (list[at + k] - table) * inodesPerBlock;
        CheckInodeBlock(buffer.Data() + k * blockSize, f, end, earlier);
      }
    }
  }
}

void Ext2fsProcessor::LinkCountVerdict() {
  for (uint64_t i = 0; i < inodeCount; ++i) {
    if (!usedInodes.Get(i)) continue;
    const int32_t c = linkCounters.Get(i);
    if (c < kDirNlinkMarker / 2) {
      // A directory of one link under dir_nlink: e2fsck takes the mark only
      // for a directory of more than 65000 links (its entries, subfolders'
      // ".." and its own "."). The fix-up after a filtered restore refuses
      // one that its kept entries leave at 65000 or fewer, as it cannot
      // write the count such a directory needs.
      const int64_t links = int64_t{c} - kDirNlinkMarker;
      if (links <= 65000) throw InconsistentLinkCount(OV_PLACE("ReadControlStructures"));
      if (filterMode) linkCounters.Add(i, -c);
      continue;
    }
    if (c > 1) throw InconsistentLinkCount(OV_PLACE("ReadControlStructures"));
    if (c == 1) {
      if (filterMode) linkCounters.Add(i, -1);
      continue;
    }
    // The root (index 1) is judged like any directory: e2fsck counts its
    // links as well.
    if (filterMode)
      linkCounters.Add(i, (1 - c) - c);
    else if (i == 1 || i == 2 || i >= reservedInodes)
      throw InconsistentLinkCount(OV_PLACE("ReadControlStructures"));
  }
}

void Ext2fsProcessor::CheckAttributeEntries(const uint8_t* area, uint64_t length, uint64_t first,
                                            bool nameIndexNeeded, bool zeroHashAllowed) {
  auto fail = [] { throw CorruptAttributeList(OV_PLACE("CheckAttributeEntries")); };
  std::vector<bool> taken(length);
  auto mark = [&](uint64_t at, uint64_t n) {
    if (at > length || n > length - at) fail();
    for (uint64_t i = at; i < at + n; ++i) {
      if (taken[i]) fail();
      taken[i] = true;
    }
  };
  mark(0, first);
  for (uint64_t o = first;;) {
    mark(o, 4);
    if (Common::LoadLe32(area + o) == 0) break;
    if (length - o < 16) fail();
    if ((nameIndexNeeded && area[o + 1] == 0) || Common::LoadLe32(area + o + 4) != 0) fail();
    const uint32_t entryLength = (16u + area[o] + 3u) & ~3u;
    mark(o + 4, entryLength - 4);
    // A value takes its size rounded up to whole words.
    const uint32_t valueSize = Common::LoadLe32(area + o + 8);
    const uint32_t valueAt = Common::LoadLe16(area + o + 2);
    if (valueSize != 0) mark(valueAt, (uint64_t{valueSize} + 3) & ~uint64_t{3});
    const uint32_t hash = Common::LoadLe32(area + o + 12);
    if (!(zeroHashAllowed && hash == 0) &&
        !AttrEntryHashMatches(hash, area + o + 16, area[o], area + valueAt, valueSize))
      fail();
    o += entryLength;
  }
}

// One extended-attribute block: header, entries inside the block without
// overlapping ranges, and its reference count against the inodes naming it.
void Ext2fsProcessor::CheckAttributeBlock(uint64_t x, const uint8_t* b) {
  const uint32_t r = Common::LoadLe32(b + 4);
  if (Common::LoadLe32(b) != 0xEA020000u || r == 0 || Common::LoadLe32(b + 8) != 1)
    throw CorruptAttributeList(OV_PLACE("ReadControlStructures"));
  CheckAttributeEntries(b, blockSize, 32, true, false);
  const int32_t n = attrCounters.Get(x);
  if (static_cast<int64_t>(r) < n) throw InconsistentLinkCount(OV_PLACE("ReadControlStructures"));
  if (static_cast<int64_t>(r) > n) {
    if (!filterMode) throw InconsistentLinkCount(OV_PLACE("ReadControlStructures"));
    attrCounters.Add(x, static_cast<int32_t>(r) - 2 * n);
  } else if (filterMode) {
    attrCounters.Add(x, -n);
  }
}

void Ext2fsProcessor::CheckAttributeBlocks() {
  if ((features & kExtExtAttr) == 0 || attrCounters.Size() == 0) return;
  RawBuffer buffer;
  buffer.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  std::vector<uint64_t> blocks;
  const Bitmap& nonZero = attrCounters.NonZero();
  for (uint64_t x = 0; x < nonZero.Count(); ++x)
    if (nonZero.Get(x)) blocks.push_back(x);
  for (uint64_t x : blocks) {
    ReadBlocks(x, 1, buffer.Data());
    CheckAttributeBlock(x, buffer.Data());
  }
}

// The lowest block count that keeps every used block, the last used inode
// and the group metadata they need.
void Ext2fsProcessor::RaiseHighestUsedBlock() {
  uint64_t t = reservedInodes - 1;
  for (uint64_t i = inodeCount; i-- > 0;)
    if (usedInodes.Get(i)) {
      t = std::max(t, i);
      break;
    }
  const uint64_t k = t / inodesPerBlock;
  uint64_t g = std::max<uint64_t>(
      k / inodeTableBlocks,
      highestUsedBlock > firstDataBlock ? (highestUsedBlock - firstDataBlock) / blocksPerGroup : 0);
  g = std::min<uint64_t>(g, groupCount - 1);
  const uint32_t gg = static_cast<uint32_t>(g);
  highestUsedBlock =
      std::max({highestUsedBlock, GetGroupInodeBitmap(gg), GetGroupBlockBitmap(gg)}) + 1;
  if (g > 0)
    highestUsedBlock = std::max(highestUsedBlock, GetGroupInodeTableBegin(gg) + inodeTableBlocks);
  else
    highestUsedBlock =
        std::max({highestUsedBlock, uint64_t{inodesPerBlock} * (k + 1) + firstDataBlock,
                  GetGroupInodeTableBegin(0) + k + 1});
}

// Each group's block bitmap holds every block in use, and its descriptor
// counts the blocks the bitmap leaves free.
void Ext2fsProcessor::CompareBlockBitmaps() {
  ReadGroupBitmaps(false, [&](uint32_t g, const uint8_t* bitmap) {
    const uint64_t start = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
    uint64_t free = 0;
    for (uint64_t bit = 0; bit < blocksPerGroup; ++bit) {
      const uint64_t k = start + bit;
      const bool onDisk = (bitmap[bit / 8] >> (bit % 8) & 1) != 0;
      const bool used =
          k >= blockCount || usedBlocks.Get(k) || structureBlocks.Get(k) || k == mmpBlock_;
      if (used && !onDisk) throw CorruptBlockBitmap(OV_PLACE("ReadControlStructures"));
      if (!used && onDisk) warnings |= kWarnUnownedUsedBlocks;
      if (!onDisk && k < blockCount) ++free;
    }
    if (free != GetGroupFreeBlocksCount(g))
      throw CorruptGroupDescriptor(OV_PLACE("ReadControlStructures"));
  });
}

// Each group's descriptor counts the inodes its inode bitmap leaves free
// and the directories among those it marks used. The superblock's totals
// may lag behind (the kernel updates them lazily); the groups' may not.
void Ext2fsProcessor::CompareGroupCounts() {
  for (uint32_t g = 0; g < groupCount; ++g)
    if (GetGroupFreeInodesCount(g) != groupFreeInodes_[g] ||
        GetGroupUsedDirsCount(g) != groupDirectories_[g])
      throw CorruptGroupDescriptor(OV_PLACE("ReadControlStructures"));
}

void Ext2fsProcessor::ReadControlStructures(int32_t checkMode,
                                            const PartitionInformation* earlier) {
  ReadGroupDescriptors();
  BuildMetadataBitmap();
  usedBlocks.Assign(metadataBitmap);
  if ((checkMode & 1) != 0) {
    if (journalInodeIndex >= inodeCount) return;
    std::vector<uint8_t> record(std::max<uint32_t>(inodeSize, 128));
    GetJournalInode(record.data());
    const uint8_t* inode = record.data();
    // The high half of the block count has a meaning only with huge_file:
    // without it the kernel and e2fsck pass over it, and so does the whole
    // check.
    // Its size and map are judged as the whole check judges them; a size
    // past the blocks (which e2fsck and the kernel take) counts the blocks
    // the log is read from.
    if (Common::LoadLe16(inode + 116) != 0 && (features & kExtHugeFile) != 0)
      throw CorruptInode(OV_PLACE("ReadControlStructures"));
    ExtentList location;
    GetJournalLocation(&location);
    const uint64_t bytes =
        uint64_t{Common::LoadLe32(inode + 108)} << 32 | Common::LoadLe32(inode + 4);
    journalDataBlocks = static_cast<uint32_t>(bytes <= location.LogicalEnd() * blockSize
                                                  ? (bytes + blockSize - 1) / blockSize
                                                  : location.LogicalEnd());
    journalTotalBlocks = static_cast<uint32_t>(GetBlocksCount(inode));
    return;
  }
  RecoverJournal();
  CheckSuperblockFields();
  CheckGroupFlags();
  CheckMultiMountBlock();
  if (journalInodeIndex < inodeCount) CheckJournalSuperblock(journalInodeIndex);
  bool orphansHandled = false;
  if (lastOrphan != 0 && GetType() != 6 && !filterMode) {
    CollectOrphanedAndTruncatedInodes();
    orphanBlocks.Init(blockCount);
    orphansHandled = true;
  }
  usedDataBlocks = 0;
  if (!filterMode) ReadInodeBitmaps();
  for (uint32_t i : orphans) {
    if (!usedInodes.Get(i)) throw CorruptInodeBitmap(OV_PLACE("ReadControlStructures"));
    usedInodes.Set(i, false);
  }
  // In filter mode the used inodes are the kept ones.
  CheckQuotaInodes();
  structureBlocks.Init(blockCount);
  reservedInodeTable.assign(uint64_t{reservedInodeTableBlocks} * blockSize, 0);
  const bool useEarlier = earlier != nullptr && !filterMode;
  if (useEarlier) {
    freeInodes = static_cast<uint32_t>(earlier->processorWords2[4]);
    freeBlocks = earlier->freeBlocks;
    highestUsedBlock = sectorsPerBlock != 0 ? earlier->processorWords2[12] / sectorsPerBlock : 0;
    attrCounters.Clear();  // sized by the first inode that names an attribute block
    countAttributes = (features & kExtExtAttr) != 0;
  } else {
    freeInodes = static_cast<uint32_t>(
        inodeCount -
        CountSetBits(usedInodes.Bytes(), 0, std::min<uint64_t>(inodeCount, usedInodes.Count())));
    linkCounters.Init(inodeCount);
    attrCounters.Clear();  // sized by the first inode that names an attribute block
    countAttributes = (features & kExtExtAttr) != 0;
  }
  fileCount = 0;
  directoryCount = 0;
  totalFileBytes = 0;
  std::fill(std::begin(typeCounters), std::end(typeCounters), 0);
  // The whole check compares each entry's file type with the inode's.
  entryTypes.Init(!useEarlier && (features & kExtFileType) != 0 ? inodeCount : 0);
  // The whole check counts each group's directories.
  groupDirectories_.assign(!useEarlier && !filterMode ? groupCount : 0, 0);
  largeFiles = false;
  WalkInodes(filterMode || (useEarlier && !orphansHandled), useEarlier);
  entryTypes.Init(0);
  CheckMultiMountBlockUnclaimed();
  CheckLargeFileFeature();
  if (orphansHandled) {
    for (uint64_t b = 0; b < orphanBlocks.Count(); ++b) {
      if (!orphanBlocks.Get(b)) continue;
      usedBlocks.Set(b, false);
      structureBlocks.Set(b, false);
      --usedDataBlocks;
    }
    orphanBlocks.Init(0);
  }
  controlStructuresRead = true;
  if (useEarlier) return;
  LinkCountVerdict();
  CheckAttributeBlocks();
  RaiseHighestUsedBlock();
  BitmapPair pair{&usedBlocks, &structureBlocks, 0,
                  std::max(usedBlocks.Count(), structureBlocks.Count())};
  freeBlocks = blockCount - pair.CountSet(0, blockCount);
  if (filterMode) return;
  linkCounters.Clear();
  attrCounters.Clear();
  CompareBlockBitmaps();
  CompareGroupCounts();
  groupDirectories_.clear();
}

}  // namespace resizer
