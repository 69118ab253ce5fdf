// Formatting a new ext2, ext3 or ext4 volume after CalculateParameters has
// fixed its geometry: the superblock and descriptors, the fixed layout of
// bitmaps and inode tables, the root directory, lost+found and the journal,
// and the writer of superblock copies and descriptor blocks that the
// fix-up after restore shares.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/random.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"
#include "fs/framework/zero_write.h"

namespace resizer {

namespace {

// Builds an empty ext volume in memory first and then writes it out. Format has InitSuperblock
// fill superblock_ and descriptors_ and place the bitmaps and inode tables, then takes blocks for
// the journal and the two directories, and only after that starts writing. The free counts in the
// descriptors are the shared ledger, which the allocators check and lower. One block cursor runs
// through the AllocateBlocks calls, and what lies below it is marked used when the block bitmaps
// are written. FinishFormat must come last, because it reads the journal inode back from the
// volume and copies the finished superblock into the group heads.
constexpr uint64_t kChunkBytes = 0x1E000;
constexpr uint32_t kJbdMagic = 0xC03B3998u;

// Rounds up to the smallest r with 2^r >= v, so 4 gives 2, 5 gives 3, and both 0 and 1 give 0. A
// block size of 4096 is thus stored as 2 and one of 1024 as 0. v must not exceed 2^31, or the
// shift would leave the range of the type.
uint32_t Log2(uint32_t v) {
  uint32_t r = 0;
  while ((1u << r) < v) ++r;
  return r;
}

}  // namespace

// Works in memory only. The geometry members and the journal choice must be set beforehand. The
// free counts of all groups are entered before the first bitmap is placed, since placing one
// checks those counts and lowers them.
void Ext2fsProcessor::InitSuperblock() {
  std::fill(superblock_.begin(), superblock_.end(), 0);
  uint8_t* s = superblock_.data();
  Common::StoreLe16(s + 56, 0xEF53);
  Common::StoreLe32(s + 76, 1);
  // The feature words are gathered in locals and stored further down, because the choice of
  // journal still adds a bit to compat.
  uint32_t compat = 0, incompat = 0, ro = 0;
  if (features & kExtFileType) incompat |= 0x2;
  if (features & kExtExtents) incompat |= 0x40;
  if (features & kExt64Bit) incompat |= 0x80;
  if (features & kExtFlexBg) incompat |= 0x200, s[372] = 4;
  if (features & kExtSparseSuper) ro |= 0x1;
  if (features & kExtLargeFile) ro |= 0x2;
  if (features & kExtHugeFile) ro |= 0x8;
  if (features & kExtGdtCsum) ro |= 0x10;
  if (features & kExtDirNlink) ro |= 0x20;
  if (features & kExtExtraIsize) ro |= 0x40;
  if (features & kExtExtAttr) compat |= 0x8;
  if (features & kExtDirPrealloc) compat |= 0x1;
  if (features & kExtDirIndex) compat |= 0x20, Common::StoreLe32(s + 352, 0x1);
  // A new volume is not laid out with meta block groups or a resize inode, so either flag is
  // refused, and no descriptor blocks are reserved below.
  if (features & (kExtMetaBg | kExtResizeInode))
    ThrowInternal("Internal error: invalid options for destination fs", OV_PLACE("InitSuperblock"));
  Common::StoreLe32(s + 0, inodeCount);
  SetSuperblockBlocksCount(blockCount);
  Common::StoreLe32(s + 20, firstDataBlock);
  Common::StoreLe32(s + 24, Log2(blockSize / 1024));
  Common::StoreLe32(s + 28, Log2(blockSize / 1024));
  Common::StoreLe32(s + 32, blocksPerGroup);
  Common::StoreLe32(s + 36, blocksPerGroup);
  Common::StoreLe32(s + 40, inodesPerGroup);
  // Inode indexes in this code count from 0 while the numbers on disk count from 1. With 10
  // reserved inodes the first ordinary one is number 11. The journal inode is converted the same
  // way below.
  Common::StoreLe32(s + 84, reservedInodes + 1);
  Common::StoreLe16(s + 88, static_cast<uint16_t>(inodeSize));
  reservedDescriptorBlocks = 0;
  std::memcpy(s + 104, volumeId, 16);
  LabelToUTF8(reinterpret_cast<char*>(s + 120), label, 16);
  const uint32_t now = CurrentTime();
  Common::StoreLe32(s + 44, now);
  Common::StoreLe32(s + 48, now);
  Common::StoreLe32(s + 64, now);
  Common::StoreLe16(s + 58, 1);
  // An index of 0xFFFFFFFF means that the volume holds no journal of its own. An external journal
  // is named only in that case, so the two branches exclude each other.
  if (GetType() != 6 && journalInodeIndex != 0xFFFFFFFFu) {
    compat |= 0x4;
    Common::StoreLe32(s + 224, journalInodeIndex + 1);
  } else if (GetType() != 6 && externalJournal) {
    // A copy of a volume journalled on another device names that device.
    compat |= 0x4;
    std::memcpy(s + 208, externalJournalUuid, 16);
    Common::StoreLe32(s + 228, externalJournalDevice);
  }
  Common::StoreLe32(s + 92, compat);
  Common::StoreLe32(s + 96, incompat);
  Common::StoreLe32(s + 100, ro);

  const uint64_t ds = GetDescriptorSize();
  const uint64_t F = firstDataBlock, B = blocksPerGroup, N = blockCount, G = groupCount;
  descriptors_.Allocate(G * ds, std::max<uint64_t>(ds, 8));
  std::memset(descriptors_.Data(), 0, G * ds);
  for (uint32_t g = 0; g < G; ++g) {
    // The last group may be shorter than the rest. With 100000 blocks, 32768 per group and a first
    // data block of 0, group 3 spans 100000 - 98304 = 1696 blocks. Its head is taken off as well,
    // so the count starts as what is left for bitmaps, tables and data.
    const uint64_t span = std::min<uint64_t>(B, N - F - g * B);
    SetGroupFreeBlocksCount(g, static_cast<uint32_t>(span - GroupHeadBlocks(g)));
    SetGroupFreeInodesCount(g, inodesPerGroup);
  }
  const uint64_t X = GetFlexGroupSize();
  // Each flexible group gets its block bitmaps side by side, then its inode bitmaps, then its
  // tables. For 16 groups with a head of 2 blocks in the first and a first data block of 0, block
  // bitmaps take blocks 2 to 17, inode bitmaps 18 to 33, and tables begin at 34. A size of 1 keeps
  // the metadata of each group in that group.
  for (uint64_t j = 0; j < G; j += X) {
    // This is an exclusive group index and is passed on as the limit, so metadata that would spill
    // into the next flexible group raises an error instead of landing there.
    const uint64_t last = std::min(j + X, G);
    uint64_t cursor = j * B + F;
    for (uint64_t g = j; g < last; ++g)
      SetGroupBlockBitmap(static_cast<uint32_t>(g), AllocateContigousBlocks(&cursor, 1, last));
    for (uint64_t g = j; g < last; ++g)
      SetGroupInodeBitmap(static_cast<uint32_t>(g), AllocateContigousBlocks(&cursor, 1, last));
    for (uint64_t g = j; g < last; ++g)
      SetGroupInodeTableBegin(static_cast<uint32_t>(g),
                              AllocateContigousBlocks(&cursor, inodeTableBlocks, last));
  }
}

// Returns the first of n consecutive blocks at or after the cursor and leaves the cursor just past
// them. The run may cross group borders only where the groups entered are wholly free; otherwise
// it starts again behind the head of the group in the way, and the blocks skipped stay free. The
// limit is an exclusive group index, 0 standing for all groups. The ledger holds counts and not
// positions, so callers must keep moving the same cursor forward.
uint64_t Ext2fsProcessor::AllocateContigousBlocks(uint64_t* cursor, uint64_t n, uint64_t limit) {
  auto fail = [](const char* text) { ThrowInternal(text, OV_PLACE("AllocateContigousBlocks")); };
  const uint64_t F = firstDataBlock, B = blocksPerGroup, N = blockCount;
  if (*cursor >= N) fail("Internal error: out of range");
  if (n == 0) return *cursor;
  if (limit == 0) limit = groupCount;
  auto groupStart = [&](uint64_t g) { return F + g * B; };
  auto groupEnd = [&](uint64_t g) { return std::min(N, F + (g + 1) * B); };
  if (*cursor < F) *cursor = F;
  uint64_t i = (*cursor - F) / B;
  *cursor = std::max(*cursor, groupStart(i) + GroupHeadBlocks(i));
  while (true) {
    const uint64_t end = *cursor + n;
    // The second test catches a sum that wrapped around 64 bits.
    if (end > N || end < *cursor) fail("Internal error: allocation failed");
    // The run's last block is end - 1, so a run that stops exactly at a group border does not
    // count as entering the next group.
    const uint64_t last = (end - F - 1) / B;
    if (last >= limit) fail("Internal error: allocation failed due to group limitation");
    uint64_t busy = 0;
    // The starting group is left out of this check because it may be partly used already. Later
    // groups must have all their blocks free, so a group with a head, or a short last group,
    // counts as busy.
    for (uint64_t k = i + 1; k <= last && busy == 0; ++k)
      if (GetGroupFreeBlocksCount(static_cast<uint32_t>(k)) != B) busy = k;
    if (busy == 0) {
      for (uint64_t k = i; k <= last; ++k)
        AllocateGroupBlocks(static_cast<uint32_t>(k),
                            std::min(end, groupEnd(k)) - std::max(*cursor, groupStart(k)));
      const uint64_t first = *cursor;
      *cursor = end;
      return first;
    }
    // Restarting behind the head is valid only if the head is all that the group has used, which
    // holds when head and free blocks together fill the group. Each restart moves to a higher
    // group, so the loop comes to an end.
    const uint64_t headEnd = groupStart(busy) + GroupHeadBlocks(busy);
    if (headEnd + GetGroupFreeBlocksCount(static_cast<uint32_t>(busy)) != groupEnd(busy))
      fail("Internal error: allcation attempt on non-empty group");
    *cursor = headEnd;
    i = busy;
  }
}

// Collects n free blocks, not necessarily adjacent, into out. It finds them in bitmaps computed
// from the layout, which know nothing of blocks handed out by earlier calls. The cursor alone
// prevents giving a block out twice, so successive calls must share it. On failure it throws, with
// the blocks found so far already taken off the group counts.
void Ext2fsProcessor::AllocateBlocks(uint64_t* cursor, uint64_t* out, uint64_t n) {
  if (*cursor >= blockCount)
    ThrowInternal("Internal error: invalid start position", OV_PLACE("AllocateBlocks"));
  if (n == 0) return;
  if (*cursor < firstDataBlock) *cursor = firstDataBlock;
  RawBuffer bitmap;
  bitmap.Allocate(blockSize, 8);
  uint64_t found = 0;
  for (uint32_t g = static_cast<uint32_t>((*cursor - firstDataBlock) / blocksPerGroup);
       g < groupCount; ++g) {
    const uint64_t start = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
    const uint64_t limit = std::min<uint64_t>(blocksPerGroup, blockCount - start);
    BuildGroupBlockBitmap(g, bitmap.Data());
    const uint8_t* bits = bitmap.Data();
    for (uint64_t bit = *cursor > start ? *cursor - start : 0; bit < limit; ++bit) {
      // A full byte is skipped in one step: 7 is added here and 1 by the loop, so bit 16 goes on
      // to bit 24.
      if (bit % 8 == 0 && bits[bit / 8] == 0xFF) {
        bit += 7;
        continue;
      }
      if ((bits[bit / 8] >> (bit % 8) & 1) != 0) continue;
      out[found++] = start + bit;
      AllocateGroupBlocks(g, 1);
      if (found == n) {
        *cursor = start + bit + 1;
        return;
      }
    }
  }
  ThrowInternal("Internal error: unable to allocate blocks", OV_PLACE("AllocateBlocks"));
}

// Lowers the free count of one group and throws before changing it if the count would go below
// zero. It does not touch the freeBlocks total, which the callers keep correct themselves.
void Ext2fsProcessor::AllocateGroupBlocks(uint32_t g, uint64_t n) {
  const uint32_t free = GetGroupFreeBlocksCount(g);
  if (free < n)
    ThrowInternal("Internal error: not enough free blocks in group",
                  OV_PLACE("AllocateGroupBlocks"));
  SetGroupFreeBlocksCount(g, static_cast<uint32_t>(free - n));
}

void Ext2fsProcessor::AllocateGroupInodes(uint32_t g, uint32_t n) {
  const uint32_t free = GetGroupFreeInodesCount(g);
  if (free < n)
    ThrowInternal("Internal error: not enough free inodes in group",
                  OV_PLACE("AllocateGroupInodes"));
  SetGroupFreeInodesCount(g, free - n);
}

namespace {

// The journal's data blocks as an extent list, logical 0 upwards.
ExtentList JournalDataList(const std::vector<uint64_t>& blocks, uint64_t dataBlocks) {
  // The index in the vector is the logical block number, so blocks must hold the data blocks first
  // and in file order.
  ExtentList list;
  for (uint64_t l = 0; l < dataBlocks; ++l) list.AppendBlock(l, blocks[l]);
  return list;
}

}  // namespace

// Fills one inode record in the caller's buffer. journalBlocks_ must still be filled: its first
// journalDataBlocks entries are the log itself, and the entries after them are handed to
// BuildIndirects for the mapping.
void Ext2fsProcessor::InitJournalInode(uint8_t* inode) {
  if (journalBlocks_.empty())
    ThrowInternal("Internal error: journal block list is not initialized",
                  OV_PLACE("InitJournalInode"));
  std::memset(inode, 0, inodeSize);
  const uint32_t time = Sb32(64);
  Common::StoreLe16(inode, 0x8180);
  Common::StoreLe32(inode + 4, journalDataBlocks * blockSize);
  Common::StoreLe32(inode + 8, time);
  Common::StoreLe32(inode + 12, time);
  Common::StoreLe32(inode + 16, time);
  Common::StoreLe16(inode + 26, 1);
  // The count is in units of 512 bytes and includes the mapping blocks, whereas the size above
  // covers the data blocks only. With 4096-byte blocks each block adds 8.
  Common::StoreLe32(inode + 28, blockSize / 512 * journalTotalBlocks);
  if (features & kExtExtents) Common::StoreLe32(inode + 32, 0x80000);
  const ExtentList list = JournalDataList(journalBlocks_, journalDataBlocks);
  BuildIndirects(inode, list, journalBlocks_.data() + journalDataBlocks,
                 journalTotalBlocks - journalDataBlocks, true);
}

void Ext2fsProcessor::GetJournalInode(uint8_t* inode) {
  ReadInode(journalInodeIndex, inode);
}

// The index counts from 0. With 16 inodes of 256 bytes to a block, index 18 is read from the
// second block of the table at offset 2 * 256 = 512. A whole block is read even for a single
// record.
void Ext2fsProcessor::ReadInode(uint32_t index, uint8_t* inode) {
  RawBuffer buffer;
  buffer.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  ReadBlocks(InodeTableBlockOf(index), 1, buffer.Data());
  std::memcpy(inode, buffer.Data() + uint64_t{index % inodesPerBlock} * inodeSize, inodeSize);
}

// Writes the blocks GroupHeadBlocks counts at the start of a group: a superblock copy, descriptor
// blocks, both or nothing. The buffer must hold descriptorBlocks + 1 blocks. superblock_ and the
// descriptors have to be final by now, since each copy is taken from memory as it stands.
void Ext2fsProcessor::WriteGroupHead(uint32_t g, uint8_t* buffer) {
  const uint64_t P = blockSize / GetDescriptorSize(), D = descriptorBlocks;
  const uint64_t first = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
  const bool copy = HasSuperblockBackup(g);
  uint64_t blocks = 0;
  if (copy) {
    std::memset(buffer, 0, blockSize);
    uint64_t at = 0;
    // With a first data block of 0, the first block holds the boot area in its first 1024 bytes,
    // so the superblock goes behind it. Copies in other groups start at the beginning of their
    // block.
    if (g == 0 && firstDataBlock == 0) {
      std::memcpy(buffer, bootArea_.data(), 1024);
      at = 1024;
    }
    std::memcpy(buffer + at, superblock_.data(), 1024);
    Common::StoreLe16(buffer + at + 90, static_cast<uint16_t>(g));
    blocks = 1;
  }
  if (g < D * P) {
    if (!copy) return;
    // The checksums are brought up to date before the descriptors are copied, so that the copies
    // carry the current ones.
    UpdateGroupChecksums();
    const uint64_t bytes =
        std::min<uint64_t>(D * blockSize, uint64_t{groupCount} * GetDescriptorSize());
    std::memset(buffer + blockSize, 0, D * blockSize);
    std::memcpy(buffer + blockSize, descriptors_.Data(), bytes);
    blocks += D;
  } else {
    // Past the contiguous descriptors, each set of P groups keeps its own descriptor block in its
    // first, second and last group. With P = 128 and one contiguous block, groups 128, 129 and 255
    // each hold the descriptors of groups 128 to 255, or fewer if the volume ends earlier.
    const uint64_t r = (g + 1) % P;
    if (r == 1 || r == 2 || r == 0) {
      UpdateGroupChecksums();
      const uint64_t m = g / P;
      const uint64_t count = std::min<uint64_t>(P, groupCount - m * P);
      uint8_t* block = buffer + blocks * blockSize;
      std::memset(block, 0, blockSize);
      std::memcpy(block, descriptors_.Data() + m * P * GetDescriptorSize(),
                  count * GetDescriptorSize());
      ++blocks;
    }
  }
  if (blocks == 0) return;
  const uint64_t at = g == 0 && firstDataBlock == 0 ? 0 : first;
  Write(at * sectorsPerBlock, blocks * sectorsPerBlock, buffer);
}

// Completes the volume from the state in memory. All changes to superblock_ come before the loop
// over the groups, as that loop writes the copies. A non-empty journalBlocks_ means that a journal
// still has to be set up, and its inode must already be in the inode table.
uint64_t Ext2fsProcessor::FinishFormat() {
  if (!journalBlocks_.empty()) {
    std::vector<uint8_t> inode(std::max<uint32_t>(inodeSize, 128));
    GetJournalInode(inode.data());
    superblock_[253] = 1;
    // The superblock keeps a second copy of the journal inode's block map, taken from the inode as
    // it stands on the volume.
    std::memcpy(&superblock_[268], inode.data() + 40, 60);
    Common::StoreLe32(&superblock_[328], 0);
    // The backup's size covers no more than the log's blocks, whatever
    // size a copied journal inode keeps.
    Common::StoreLe32(&superblock_[332],
                      std::min(Common::LoadLe32(inode.data() + 4), journalDataBlocks * blockSize));
    const ExtentList list = JournalDataList(journalBlocks_, journalDataBlocks);
    BuildIndirects(inode.data(), list, journalBlocks_.data() + journalDataBlocks,
                   journalTotalBlocks - journalDataBlocks, false);
    RawBuffer header;
    header.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
    std::memset(header.Data(), 0, blockSize);
    // The journal stores its integers in big-endian order, unlike the rest of the file system.
    // Fields not set here stay zero, among them the start of the log, which marks the log as
    // empty.
    uint8_t* j = header.Data();
    Common::StoreBe32(j, kJbdMagic);
    Common::StoreBe32(j + 4, 4);
    Common::StoreBe32(j + 12, blockSize);
    Common::StoreBe32(j + 16, journalDataBlocks);
    Common::StoreBe32(j + 20, 1);
    Common::StoreBe32(j + 24, 1);
    std::memcpy(j + 48, volumeId, 16);
    Common::StoreBe32(j + 64, 1);
    WriteBlockList(journalBlocks_.data(), 1, j);
    // The rest of the log is cleared one physically contiguous run at a time. For blocks 100, 101,
    // 102 and 200, the header is in 100, then 101 and 102 are cleared together and 200 by itself.
    for (uint64_t at = 1; at < journalDataBlocks;) {
      uint64_t n = 1;
      while (at + n < journalDataBlocks && journalBlocks_[at + n] == journalBlocks_[at] + n) ++n;
      WriteZeroSectors(*this, journalBlocks_[at] * sectorsPerBlock, n * sectorsPerBlock);
      at += n;
    }
    // Emptying the list also ensures that another call does not set up the journal again.
    journalBlocks_.clear();
    journalBlocks_.shrink_to_fit();
  }
  // The journal UUID names a journal device; a journal inside the volume
  // has none.
  if (!externalJournal) std::memset(&superblock_[208], 0, 16);
  SetSuperblockFreeBlocksCount(freeBlocks);
  Common::StoreLe32(&superblock_[16], freeInodes);
  RawBuffer buffer;
  buffer.Allocate(uint64_t{descriptorBlocks + 1} * blockSize, static_cast<uint64_t>(sectorSize));
  // With a first data block of 1, block 0 belongs to no group, so the loop below would leave the
  // boot area unwritten.
  if (firstDataBlock == 1) {
    std::memset(buffer.Data(), 0, blockSize);
    std::memcpy(buffer.Data(), bootArea_.data(), 1024);
    Write(0, sectorsPerBlock, buffer.Data());
  }
  for (uint32_t g = 0; g < groupCount; ++g) {
    WriteGroupHead(g, buffer.Data());
    progress.Advance(writtenSectors);
  }
  return CheckSectorsCopied();
}

namespace {

// A directory block of "." and ".." and, for the root, "lost+found".
void PutEntry(uint8_t* at, uint32_t inode, uint16_t length, const char* name, uint8_t type) {
  // The name is stored with its length and without a terminator. The length argument is the
  // distance to the next entry, so the last entry of a block must reach the block's end: after two
  // entries of 12 bytes in a 4096-byte block that is 4072.
  const size_t n = std::strlen(name);
  Common::StoreLe32(at, inode);
  Common::StoreLe16(at + 4, length);
  at[6] = static_cast<uint8_t>(n);
  at[7] = type;
  std::memcpy(at + 8, name, n);
}

void PutDirectoryInode(uint8_t* inode, uint16_t mode, uint32_t time, uint16_t links,
                       uint32_t blockSize, uint64_t block) {
  // Only the fields set here are touched, so the record must be zeroed beforehand. The directory
  // has a single block, named directly in the first slot of the block map.
  Common::StoreLe16(inode, mode);
  Common::StoreLe32(inode + 4, blockSize);
  Common::StoreLe32(inode + 8, time);
  Common::StoreLe32(inode + 12, time);
  Common::StoreLe32(inode + 16, time);
  Common::StoreLe16(inode + 26, links);
  Common::StoreLe32(inode + 28, blockSize / 512);
  Common::StoreLe32(inode + 40, static_cast<uint32_t>(block));
}

}  // namespace

// Needs the geometry and the free and used totals to be worked out already. The order is fixed:
// allocate, set the group flags, compute the progress total, then write.
void Ext2fsProcessor::Format() {
  InitSuperblock();
  uint8_t* s = superblock_.data();
  Common::StoreLe16(s + 54, 20);
  Common::StoreLe16(s + 60, 1);
  Common::StoreLe32(s + 68, 15552000);
  // Reserves a twentieth of the blocks, 5 percent, counting both free and used data blocks.
  SetSuperblockReservedBlocksCount((freeBlocks + static_cast<uint64_t>(usedDataBlocks)) / 20);
  s[252] = 1;
  Common::GetRandomBytes(s + 236, 16, false);
  Common::StoreLe32(s + 264, Sb32(48));

  uint64_t cursor = 0;
  const bool journal = GetType() != 6 && journalInodeIndex != 0xFFFFFFFFu;
  if (journal) {
    journalBlocks_.assign(journalDataBlocks, 0);
    AllocateBlocks(&cursor, journalBlocks_.data(), journalDataBlocks);
    // How many mapping blocks the journal needs depends on how scattered its data blocks are, so
    // it is known only now. If 8200 blocks were planned and 8193 suffice, the 7 spare ones go back
    // to the free total. Needing more than planned is an error.
    const uint64_t c = TotalBlockCount(JournalDataList(journalBlocks_, journalDataBlocks));
    if (c > journalTotalBlocks)
      ThrowInternal("Internal error: journal size was incorrectly calculated", OV_PLACE("Format"));
    const uint64_t spare = journalTotalBlocks - c;
    usedDataBlocks -= static_cast<int64_t>(spare);
    freeBlocks += spare;
    journalTotalBlocks = static_cast<uint32_t>(c);
    journalBlocks_.resize(c);
    AllocateBlocks(&cursor, journalBlocks_.data() + journalDataBlocks, c - journalDataBlocks);
  }
  uint64_t directoryBlocks[2] = {};
  AllocateBlocks(&cursor, directoryBlocks, 2);
  // As an index from 0 this is the inode right after the reserved ones. The loop below includes
  // it, so 10 reserved inodes make 11 allocations.
  const uint32_t lostFound = reservedInodes;
  for (uint32_t i = 0; i <= reservedInodes; ++i) AllocateGroupInodes(i / inodesPerGroup, 1);
  for (uint32_t i : {1u, lostFound}) {
    const uint32_t g = i / inodesPerGroup;
    SetGroupUsedDirsCount(g, GetGroupUsedDirsCount(g) + 1);
  }
  // The flags are set only after the allocations, because BuildGroupBlockBitmap treats a group
  // flagged as uninitialised differently: in a flexible layout it leaves out the bitmaps and
  // tables, whose blocks would then look free.
  InitGroupFlags();

  // The progress total starts from the used blocks and leaves out what is not written for
  // uninitialised groups. One with an inode table of 512 blocks takes off 513, the table and its
  // bitmap.
  uint64_t written = blockCount - freeBlocks;
  for (uint32_t g = 0; g < groupCount; ++g) {
    if (IsGroupBlocksUninit(g)) written -= 1;
    if (IsGroupInodesUninit(g)) written -= uint64_t{inodeTableBlocks} + 1;
  }
  countedSectors = written * sectorsPerBlock;
  progress.Start(countedSectors, sectorSize);

  const uint8_t dirType = (features & kExtFileType) ? 2 : 0;
  // At a block size of 4096 this is 122880 / 4096 = 30 blocks. The buffer holds at least two
  // because both directory blocks are built side by side in it.
  const uint64_t chunk = std::max<uint64_t>(1, kChunkBytes / blockSize);
  RawBuffer buffer;
  buffer.Allocate(std::max<uint64_t>(chunk, 2) * blockSize, static_cast<uint64_t>(sectorSize));
  uint8_t* b = buffer.Data();
  std::memset(b, 0, 2 * blockSize);
  const uint16_t bs = static_cast<uint16_t>(blockSize);
  PutEntry(b, 2, 12, ".", dirType);
  PutEntry(b + 12, 2, 12, "..", dirType);
  PutEntry(b + 24, lostFound + 1, static_cast<uint16_t>(bs - 24), "lost+found", dirType);
  PutEntry(b + blockSize, lostFound + 1, 12, ".", dirType);
  PutEntry(b + blockSize + 12, 2, static_cast<uint16_t>(bs - 12), "..", dirType);
  WriteBlockList(directoryBlocks, 2, b);

  const uint32_t time = Sb32(64);
  const uint64_t usedInodes = uint64_t{inodeCount} - freeInodes;
  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint64_t start = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
    if (!IsGroupBlocksUninit(g)) {
      BuildGroupBlockBitmap(g, b);
      // The allocations began at block 0 and took each free block in turn, so everything below the
      // cursor is in use and can be marked without a list of blocks.
      for (uint64_t k = start; k < cursor && k - start < blocksPerGroup; ++k)
        b[(k - start) / 8] |= static_cast<uint8_t>(1u << ((k - start) % 8));
      uint64_t where = GetGroupBlockBitmap(g);
      WriteBlockList(&where, 1, b);
    }
    if (IsGroupInodesUninit(g)) continue;
    // Starting from all ones keeps the bits past the group's last inode set. Then the unused
    // inodes are cleared: with 11 used inodes, group 0 keeps bits 0 to 10 and loses those from 11
    // up to inodesPerGroup.
    std::memset(b, 0xFF, blockSize);
    const uint64_t base = uint64_t{g} * inodesPerGroup;
    for (uint64_t bit = usedInodes > base ? usedInodes - base : 0; bit < inodesPerGroup; ++bit)
      b[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
    uint64_t where = GetGroupInodeBitmap(g);
    WriteBlockList(&where, 1, b);
    // The inode table: the reserved inodes the format fills, zeros elsewhere.
    std::memset(b, 0, chunk * blockSize);
    const uint64_t table = GetGroupInodeTableBegin(g);
    bool lostFoundHere = false;
    // Gives the place of an inode record in the buffer, or null if the inode belongs to another
    // group or lies beyond the first chunk of the table. With 256-byte inodes, index 10 is at
    // offset 2560.
    auto slot = [&](uint32_t index) -> uint8_t* {
      if (index / inodesPerGroup != g) return nullptr;
      const uint64_t offset = uint64_t{index % inodesPerGroup} * inodeSize;
      return offset < chunk * blockSize ? b + offset : nullptr;
    };
    bool filled = false;
    if (uint8_t* root = slot(1)) {
      // Three links: the root's own "." and "..", and the ".." of lost+found. The latter has two,
      // its entry in the root and its own ".".
      PutDirectoryInode(root, 0x41ED, time, 3, blockSize, directoryBlocks[0]);
      filled = true;
    }
    if (uint8_t* lf = slot(lostFound)) {
      PutDirectoryInode(lf, 0x41C0, time, 2, blockSize, directoryBlocks[1]);
      lostFoundHere = filled = true;
    }
    if (journal)
      if (uint8_t* j = slot(journalInodeIndex)) {
        InitJournalInode(j);
        filled = true;
      }
    // The chunk with the new inodes is written from the buffer, the rest of
    // the table cleared.
    uint64_t from = 0;
    if (filled) {
      // A table shorter than the chunk must limit the write, or it would run over the blocks
      // behind the table.
      from = std::min<uint64_t>(chunk, inodeTableBlocks);
      std::vector<uint64_t> where(from);
      for (uint64_t k = 0; k < from; ++k) where[k] = table + k;
      WriteBlockList(where.data(), from, b);
    }
    if (from < inodeTableBlocks)
      WriteZeroSectors(*this, (table + from) * sectorsPerBlock,
                       (inodeTableBlocks - from) * sectorsPerBlock);
    if (lostFoundHere) cursor = std::max(cursor, table + inodeTableBlocks);
  }
  FinishFormat();
}

}  // namespace resizer
