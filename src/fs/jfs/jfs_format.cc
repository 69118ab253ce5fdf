// JFS formatting: the inline log, the aggregate inode maps and tables, the
// fileset's first inode extent and map with the root directory, the block
// map and both superblocks; and the volume label.
#include <cstring>
#include <string>

#include "common/random.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

namespace {

constexpr uint32_t kLogMagic = 0x87654321;
constexpr uint32_t kLogFlags = 0x900;
constexpr uint16_t kLogSyncPoint = 0x4000;
// The map's top bit is inode 0. The set bits must match the in-use counts passed to
// CreateInodeMapDefault: six here, four for the next.
constexpr uint32_t kAggregateInodesInUse = 0xF8008000;  // 0-4 and 16
constexpr uint32_t kFilesetInodesInUse = 0xF0000000;    // 0-3
constexpr uint32_t kRootMode = 0x141ED;

// Rounds up when `n` is not a power of two: 8 gives 3 and 9 gives 4; 0 and 1 give 0.
uint32_t Log2(uint64_t n) {
  uint32_t l = 0;
  while ((uint64_t{1} << l) < n) ++l;
  return l;
}

}  // namespace

// Writes the log first, then the aggregate and fileset inode structures, the block map and last
// the superblocks, which carry the log id drawn at the start. The layout members, such as
// firstDataBlock, metadataBlocks and logAddress, must already be set.
void JFSProcessor::Format() {
  const uint32_t bs = BlockSize();
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // At least 0x22000 bytes must lie before the first data block, and at least one data block must
  // remain.
  if (firstDataBlock * bs <= 0x21FFF || firstDataBlock >= blockCount)
    throw FormatImpossible(OV_PLACE("Format"));
  RawBuffer buffer;
  buffer.Allocate(kInodeExtentBytes, ss);
  uint8_t* b = buffer.Data();
  Read(0, 1, b);
  // With this mark in the first sector the reserved area before the primary superblock is left as
  // it is, and its sectors are taken out of the progress total below.
  const bool keepReserved = std::memcmp(b + 36, "JFS     ", 8) == 0;
  // Rounds the log down to a multiple of four pages, 1027 to 1024, as FormatLog does. The two must
  // agree: FormatLog writes the log's pages except page 0, hence the logPages - 1 in the total.
  const uint64_t logPages = uint64_t{sectorsPerBlock} * logLength / pageSectors / 4 * 4;
  countedSectors = uint64_t{sectorsPerBlock} * firstDataBlock + pageSectors * (logPages - 1) -
                   (keepReserved ? kSuperblockPos / ss : 0);
  progress.Start(countedSectors, sectorSize);

  uint8_t logId[16];
  FormatLog(logId);
  if (!keepReserved) {
    std::memset(b, 0, kInodeExtentBytes);
    WritePageAt(0, b, kInodeExtentBytes);
    WritePageAt(kInodeExtentBytes, b, kInodeExtentBytes);
  }
  const uint32_t time = CurrentTime();
  CreateAggregateMetadata(time);

  const uint64_t p = metadataBlocks * bs;
  std::memset(b, 0, kInodeExtentBytes);
  for (uint32_t n : {0u, 1u, 3u})
    InitInode(b, kFilesetFiles, n, 0, p, 0, kModeSpecialFile, 3, time);
  InitInode(b, kFilesetFiles, 2, 0, p, 256, kRootMode, 3, time);
  WritePageAt(p, b, kInodeExtentBytes);
  CreateInodeMapDefault(kFilesetFiles, p + kInodeExtentBytes, p, 4);

  // InitBlockMapControl counts from this bitmap while InitDmaps marks the maps from
  // firstDataBlock; both must describe the same range.
  usedBlocks.Init(blockCount);
  usedBlocks.SetRange(0, firstDataBlock, true);
  // 1,000,000 blocks give 123 + 0 + 5 = 128 pages. CreateAggregateMetadata repeats this sum for
  // the size of the block map's inode, so change both together.
  const uint64_t mapPages =
      (blockCount + 8191) / 8192 + (blockCount + 8191) / (uint64_t{1} << 23) + 5;
  RawBuffer map;
  map.Allocate(mapPages * kPageSize, ss);
  InitDmaps(map.Data(), mapPages);
  const uint32_t maxLevel = blockCount > (uint64_t{1} << 23) ? 1 : 0;
  // The topmost control page sits at page 3, or at page 2 on a volume above 2^23 blocks, where
  // page 3 then holds the first level 0 page. The first dmap lands on page 4 either way.
  uint64_t pageIndex = 3 - maxLevel;
  const int8_t root = InitDmapControl(map.Data(), maxLevel, 0, blockCount, &pageIndex);
  InitBlockMapControl(map.Data(), root);
  WritePageAt(kBlockMapPos, map.Data(), mapPages * kPageSize);
  progress.Advance(writtenSectors);

  Common::GetRandomBytes(volumeId, sizeof volumeId, false);
  InitSuperblock(b, time, logId);
  WritePageAt(kSuperblockPos, b, kPageSize);
  WritePageAt(kSecondarySuperblockPos, b, kPageSize);
  progress.Advance(writtenSectors);
  CheckSectorsCopied();
}

// Page 0 of the log is not written. Page 1 gets the log superblock, page 2 the first record and
// the rest become empty pages. Fills `logId`, which Format passes on to the superblocks.
void JFSProcessor::FormatLog(uint8_t* logId) {
  const uint64_t pages = uint64_t{sectorsPerBlock} * logLength / pageSectors / 4 * 4;
  const uint64_t logBytes = logAddress * BlockSize();
  RawBuffer buffer;
  buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* page = buffer.Data();
  std::memset(page, 0, kPageSize);
  Common::StoreLe32(page + 0, kLogMagic);
  Common::StoreLe32(page + 4, 1);
  Common::StoreLe32(page + 12, static_cast<uint32_t>(pages));
  Common::StoreLe32(page + 16, BlockSize());
  Common::StoreLe32(page + 20, Log2(BlockSize()));
  Common::StoreLe32(page + 24, kLogFlags);
  Common::StoreLe32(page + 28, 1);
  // The log's end: byte 44 of page 2, the same 44 that page's header and trailer hold below.
  Common::StoreLe32(page + 32, 2 * kPageSize + 44);
  Common::GetRandomBytes(logId, 16, false);
  std::memcpy(page + 36, logId, 16);
  LabelToUTF8(reinterpret_cast<char*>(page + 52), label, 16);
  WritePageAt(logBytes + kPageSize, page, kPageSize);

  std::memset(page, 0, kPageSize);
  for (size_t at : {size_t{0}, size_t{4088}}) {
    // Page 2 takes the highest number, pages - 3, and the pages after it count up from 0 to pages
    // - 4, so the log's newest page is the one holding the record.
    Common::StoreLe32(page + at, static_cast<uint32_t>(pages - 3));
    Common::StoreLe16(page + at + 6, 44);
  }
  Common::StoreLe16(page + 16, kLogSyncPoint);
  WritePageAt(logBytes + 2 * kPageSize, page, kPageSize);

  std::memset(page, 0, kPageSize);
  // Kept at 1 or more, since the loop divides by it; a log of fewer than 32 pages reports after
  // each page.
  const uint64_t step = pages / 32 != 0 ? pages / 32 : 1;
  for (uint64_t k = 3; k < pages; ++k) {
    for (size_t at : {size_t{0}, size_t{4088}}) {
      Common::StoreLe32(page + at, static_cast<uint32_t>(k - 3));
      Common::StoreLe16(page + at + 6, 8);
    }
    WritePageAt(logBytes + k * kPageSize, page, kPageSize);
    if (k % step == 0) progress.Advance(writtenSectors);
  }
  progress.Advance(writtenSectors);
}

// Lays down two copies of the aggregate inode map and table: one at fixed positions, one in the
// last 24576 bytes before the end of the metadata, map first. InitSuperblock records the second
// copy by the same offsets.
void JFSProcessor::CreateAggregateMetadata(uint32_t time) {
  const uint32_t bs = BlockSize();
  const uint64_t p = metadataBlocks * bs;
  const uint64_t mapBytes =
      ((blockCount + 8191) / 8192 + (blockCount + 8191) / (uint64_t{1} << 23) + 5) * kPageSize;
  CreateInodeMapDefault(kFilesetAggregate, kAggregateMapPos, kAggregateTablePos, 6);
  CreateInodeMapDefault(kFilesetAggregate, p - 24576, p - 16384, 6);
  RawBuffer buffer;
  buffer.Allocate(kInodeExtentBytes, static_cast<uint64_t>(sectorSize));
  uint8_t* table = buffer.Data();
  for (uint64_t at : {kAggregateTablePos, p - 16384}) {
    // Inode 1 of each table points to that table's own map copy, while inodes 2 and 16 of both
    // point to the one block map and the one fileset inode map.
    const uint64_t mapAt = at == kAggregateTablePos ? kAggregateMapPos : p - 24576;
    std::memset(table, 0, kInodeExtentBytes);
    // Inode 0 is in use in the map but gets no InitInode, so its link count is set by hand.
    Common::StoreLe32(table + kInoLinks, 1);
    InitInode(table, kFilesetAggregate, 1, mapAt, at, 8192, kModeSpecialFile, 1, time);
    InitInode(table, kFilesetAggregate, 2, kBlockMapPos, at, mapBytes, kModeSpecialFile, 1, time);
    InitInode(table, kFilesetAggregate, 3, 0, at, 0, kModeSpecialFile, 3, time);
    InitInode(table, kFilesetAggregate, 4, 0, at, 0, 0x38000, 3, time);
    InitInode(table, kFilesetAggregate, 16, p + kInodeExtentBytes, at, 8192, kModeSpecialFile, 1,
              time);
    WritePageAt(at, table, kInodeExtentBytes);
  }
  progress.Advance(writtenSectors);
}

// Stores single fields only, so the table must be zeroed first. `data` and `extent` are byte
// addresses, turned into blocks here; kinds 1 and 2 map one extent of `bytes`, kind 3 none, and
// any other kind throws.
void JFSProcessor::InitInode(uint8_t* table, uint32_t fileset, uint32_t n, uint64_t data,
                             uint64_t extent, uint64_t bytes, uint32_t mode, int kind,
                             uint32_t stamp) {
  const uint32_t bs = BlockSize();
  uint8_t* inode = table + (n % kInodesPerExtent) * kInodeSize;
  Common::StoreLe32(inode + kInoStamp, stamp);
  Common::StoreLe32(inode + kInoFileset, fileset);
  Common::StoreLe32(inode + kInoNumber, n);
  Common::StoreLe32(inode + kInoGeneration, 1);
  StoreExtent(inode + kInoExtent, kInodeExtentBytes / bs, extent / bs);
  Common::StoreLe64(inode + kInoSize, bytes);
  Common::StoreLe64(inode + kInoBlocks, bytes / bs);
  Common::StoreLe32(inode + kInoLinks, 1);
  Common::StoreLe32(inode + kInoNextIndex, 2);
  Common::StoreLe32(inode + kInoMode, mode);
  uint8_t* root = inode + kInoRoot;
  root[kXtFlag] = kBtRoot | kBtLeaf | kBtIndex;
  Common::StoreLe16(root + kXtMaxEntry, kXtRootEntries);
  if (kind == 1 || kind == 2) {
    Common::StoreLe16(root + kXtNextIndex, kXtFirstEntry + 1);
    StoreExtent(root + kXtFirstEntry * kXtEntryBytes + kXadExtent,
                static_cast<uint32_t>(bytes / bs), data / bs);
  } else if (kind == 3) {
    Common::StoreLe16(root + kXtNextIndex, kXtFirstEntry);
  } else {
    ThrowInternal("Internal error: unrecognized inode data type", OV_PLACE("InitInode"));
  }
  const uint32_t now = CurrentTime();
  for (size_t t = 0; t < 4; ++t) Common::StoreLe32(inode + kInoTimes + 8 * t, now);
  if (fileset == kFilesetAggregate && (n == 1 || n == 16))
    Common::StoreLe32(inode + kInoMapGeneration, 1);
  // The root directory replaces the extent-tree header written above with an empty directory node.
  // Its free list links slot 1 to slot 2 and on to the last, which ends with 0xFF; the free count
  // must equal the number of slots chained.
  if (fileset == kFilesetFiles && n == 2) {
    Common::StoreLe32(inode + kInoLinks, 2);
    root[kDtFlag] = kBtRoot | kBtLeaf | kBtIndex;
    root[kDtCount] = 0;
    root[kDtFreeCount] = 8;
    root[kDtFreeList] = 1;
    Common::StoreLe32(root + kDtParent, 2);
    for (uint32_t k = 1; k < kDtRootSlots; ++k) {
      uint8_t* slot = root + k * kDtSlotBytes;
      slot[0] = k + 1 < kDtRootSlots ? static_cast<uint8_t>(k + 1) : 0xFF;
      slot[1] = 1;
    }
  }
}

// Builds two pages at `control`, the map's control page and its first group page, describing the
// single inode extent at `extent`. `inUse` must equal the set bits of the fileset's map word.
void JFSProcessor::CreateInodeMapDefault(uint32_t fileset, uint64_t control, uint64_t extent,
                                         uint32_t inUse) {
  const uint32_t bs = BlockSize();
  RawBuffer buffer;
  buffer.Allocate(2 * kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* page = buffer.Data();
  std::memset(page, 0, 2 * kPageSize);
  Common::StoreLe32(page + kImFreeIag, 0xFFFFFFFF);
  Common::StoreLe32(page + kImIagCount, 1);
  Common::StoreLe32(page + kImInodes, kInodesPerExtent);
  Common::StoreLe32(page + kImFreeInodes, kInodesPerExtent - inUse);
  Common::StoreLe32(page + kImExtentBlocks, kInodeExtentBytes / bs);
  Common::StoreLe32(page + kImExtentShift, Log2(kInodeExtentBytes / bs));
  // With groups of 8192 blocks, an extent at block 20000 lies in group 2, whose first block 16384
  // goes into kIagGroupStart below.
  const uint64_t group = extent / bs / agSize;
  if (group >= kMaxGroups)
    ThrowInternal("Internal error: inode table location invalid",
                  OV_PLACE("CreateInodeMapDefault"));
  // The group holding the extent heads both its lists with map page 0; the others hold -1 and zero
  // counts.
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    uint8_t* entry = page + kImGroups + 16 * g;
    const bool ours = g == group;
    Common::StoreLe32(entry, ours ? 0 : 0xFFFFFFFF);
    Common::StoreLe32(entry + 4, ours ? 0 : 0xFFFFFFFF);
    Common::StoreLe32(entry + 8, ours ? kInodesPerExtent : 0);
    Common::StoreLe32(entry + 12, ours ? kInodesPerExtent - inUse : 0);
  }
  uint8_t* iag = page + kPageSize;
  Common::StoreLe64(iag + kIagGroupStart, extent / bs / agSize * agSize);
  for (size_t at = kIagInodeFree; at <= kIagFreeLink; at += 4) Common::StoreLe32(iag + at, ~0u);
  Common::StoreLe32(iag + kIagFreeInodes, kInodesPerExtent - inUse);
  Common::StoreLe32(iag + kIagFreeExtents, kExtentsPerIag - 1);
  const uint32_t word = fileset == kFilesetAggregate ? kAggregateInodesInUse : kFilesetInodesInUse;
  Common::StoreLe32(iag + kIagWorkMap, word);
  Common::StoreLe32(iag + kIagPersistMap, word);
  StoreExtent(iag + kIagExtents, kInodeExtentBytes / bs, extent / bs);
  // Slot 0 is backed and has free inodes; every other slot is neither.
  Common::StoreLe32(iag + kIagFullSummary, word == ~0u ? 0xFFFFFFFF : 0x7FFFFFFF);
  for (size_t w = 1; w < 4; ++w) Common::StoreLe32(iag + kIagFullSummary + 4 * w, 0xFFFFFFFF);
  Common::StoreLe32(iag + kIagBackedSummary, 0x80000000);
  WritePageAt(control, page, 2 * kPageSize);
  progress.Advance(writtenSectors);
}

void JFSProcessor::InitSuperblock(uint8_t* page, uint32_t time, const uint8_t* logId) {
  const uint32_t bs = BlockSize();
  std::memset(page, 0, kPageSize);
  std::memcpy(page + kSbMagic, "JFS1", 4);
  Common::StoreLe32(page + kSbVersion, 1);
  // The size counts 512-byte units on disks of every sector size, as
  // jfs_mkfs writes it; jfs_fsck refuses any other unit.
  Common::StoreLe64(page + kSbSize, uint64_t{bs / kSbUnit} * blockCount);
  Common::StoreLe32(page + kSbBlockSize, bs);
  Common::StoreLe16(page + kSbBlockShift, static_cast<uint16_t>(Log2(bs)));
  Common::StoreLe16(page + kSbBlockPerSectorShift, static_cast<uint16_t>(Log2(bs / kSbUnit)));
  Common::StoreLe32(page + kSbSectorSize, kSbUnit);
  Common::StoreLe16(page + kSbSectorShift, static_cast<uint16_t>(Log2(kSbUnit)));
  Common::StoreLe32(page + kSbAgSize, agSize);
  Common::StoreLe32(page + kSbFlags, kFormatFlags);
  Common::StoreLe32(page + kSbState, 0);
  // The table and map extents must stay where CreateAggregateMetadata writes the second copies.
  StoreExtent(page + kSbSecondaryTable, kInodeExtentBytes / bs,
              metadataBlocks - kInodeExtentBytes / bs);
  StoreExtent(page + kSbSecondaryMap, 8192 / bs, metadataBlocks - 24576 / bs);
  StoreExtent(page + kSbLogExtent, logLength, logAddress);
  StoreExtent(page + kSbFsckExtent, fsckLength, fsckAddress);
  Common::StoreLe32(page + kSbTime, time);
  Common::StoreLe32(page + kSbFsckLogLength, kFsckLogBytes / bs);
  // The label is kept in two fields with separate lengths; SetVolumeLabel rewrites the same two.
  LabelToUTF8(reinterpret_cast<char*>(page + kSbVolumeName), label, kSbVolumeNameBytes);
  LabelToUTF8(reinterpret_cast<char*>(page + kSbLabel), label, kSbLabelBytes);
  std::memcpy(page + kSbVolumeId, volumeId, sizeof volumeId);
  std::memcpy(page + kSbLogId, logId, 16);
}

// Both copies are checked before either is written, so a refusal leaves the disk and the label in
// memory as they were.
void JFSProcessor::SetVolumeLabel(TargetParameters* target) {
  if (target == nullptr || target->labelGiven == 0) return;
  ResetCancelFlag();
  RawBuffer buffer;
  buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* page = buffer.Data();
  // A volume not cleanly unmounted keeps its mark until its log is
  // replayed and its maps mended: jfs_fsck at boot goes by the mark, and
  // the superblock the check read through the log's replay says clean.
  // Both superblocks as read now must say clean too.
  for (uint64_t at : {kSuperblockPos, kSecondarySuperblockPos}) {
    ReadPageAt(at, page);
    if (state != 0 || Common::LoadLe32(page + kSbState) != 0) {
      const UnfinishedTransactions refusal(OV_PLACE("SetVolumeLabel"));
      const std::string detail =
          " The volume was not cleanly unmounted, and a new label would mark it clean before "
          "its log is replayed and its maps are mended: repair it first (jfs_fsck).";
      const WString text = refusal.Text() + WString(detail.begin(), detail.end());
      throw Common::Error(refusal.Code(), text.c_str(), refusal.Record()->Place());
    }
  }
  std::memcpy(label, target->label, sizeof label);
  for (uint64_t at : {kSuperblockPos, kSecondarySuperblockPos}) {
    // Read again for each copy because the buffer still holds the secondary one, and only the
    // label fields may change.
    ReadPageAt(at, page);
    LabelToUTF8(reinterpret_cast<char*>(page + kSbVolumeName), label, kSbVolumeNameBytes);
    LabelToUTF8(reinterpret_cast<char*>(page + kSbLabel), label, kSbLabelBytes);
    WritePageAt(at, page, kPageSize);
  }
}

}  // namespace resizer
