// The used-block bitmap a backup copies (thinned of the blocks a restore
// rebuilds), the file filter, and the volume label and needs-check state.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"

namespace resizer {

void Ext2fsProcessor::GetBitmap(Bitmap* used) {
  if (!bitmapFinal) {
    if (!metadataBuilt) {
      ReadGroupDescriptors();
      BuildMetadataBitmap();
      usedBlocks.Assign(metadataBitmap);
    }
    RecoverJournal();
    if (usedBlocks.Count() != blockCount) usedBlocks.Assign(metadataBitmap);
    ReadGroupBitmaps(false, [&](uint32_t g, const uint8_t* bitmap) {
      const uint64_t start = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
      for (uint64_t bit = 0; bit < blocksPerGroup; ++bit) {
        const uint64_t k = start + bit;
        const bool set = (bitmap[bit / 8] >> (bit % 8) & 1) != 0;
        if (set && k < blockCount) {
          usedBlocks.Set(k, true);
        } else if (!set && (k >= blockCount || usedBlocks.Get(k))) {
          throw CorruptBlockBitmap(OV_PLACE("GetBitmap"));
        }
      }
    });
    ExcludeUnneededBlocks();
  }
  usedBlocks.Swap(*used);
}

void Ext2fsProcessor::ExcludeUnneededBlocks() {
  if (structureBlocks.Count() != blockCount) structureBlocks.Init(blockCount);
  FreeInodeBlocks(0, true);
  FreeInodeBlocks(6, true);
  const uint64_t P = blockSize / GetDescriptorSize();
  for (uint32_t g = 1; g < groupCount; ++g) {
    const uint64_t D = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
    const uint64_t table = GetGroupInodeTableBegin(g);
    if (IsGroupInodesUninit(g)) {
      usedBlocks.Set(GetGroupInodeBitmap(g), false);
      usedBlocks.SetRange(table, table + inodeTableBlocks, false);
    } else {
      const uint64_t tail =
          std::min<uint64_t>(inodeTableBlocks, GetGroupItableUnusedCount(g) / inodesPerBlock);
      usedBlocks.SetRange(table + inodeTableBlocks - tail, table + inodeTableBlocks, false);
    }
    if (IsGroupBlocksUninit(g)) {
      usedBlocks.SetRange(D, std::min<uint64_t>(D + blocksPerGroup, blockCount), false);
      continue;
    }
    const bool backup = HasSuperblockBackup(g);
    if (g < P * descriptorBlocks) {
      if (backup)
        usedBlocks.SetRange(D, std::min<uint64_t>(D + descriptorBlocks + 1, blockCount), false);
    } else {
      const uint64_t s = backup ? 1 : 0;
      const uint64_t r = (g + 1) % P;
      usedBlocks.SetRange(D, std::min<uint64_t>(D + s + (r == 0 || r == 2 ? 1 : 0), blockCount),
                          false);
    }
  }
}

uint64_t Ext2fsProcessor::FreeInodeBlocks(uint32_t index, bool leavesOnly) {
  if (filterMode && !usedInodes.Get(index)) return 0;
  RawBuffer buffer;
  buffer.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  ReadBlocks(InodeTableBlockOf(index), 1, buffer.Data());
  uint8_t* inode = buffer.Data() + uint64_t{index % inodesPerBlock} * inodeSize;
  if (leavesOnly) {
    FreeLeafsInodeProcessor v(this, index, inode, 1);
    v.Process();
  } else {
    FreeBlocksInodeProcessor v(this, index, inode, 1);
    v.Process();
  }
  return GetBlocksCount(inode) - (GetExtAttrBlock(inode) != 0 ? 1 : 0);
}

void Ext2fsProcessor::FreeLeafsInodeProcessor::ProcessBlock(uint64_t block, const uint8_t* data) {
  Ext2fsProcessor& p = *processor;
  if (block >= p.usedBlocks.Count() || !p.usedBlocks.Get(block))
    throw CorruptBlockBitmap(OV_PLACE("ProcessBlock"));
  if (data == nullptr) p.usedBlocks.Set(block, false);
}

void Ext2fsProcessor::FreeBlocksInodeProcessor::ProcessBlock(uint64_t block, const uint8_t* data) {
  Ext2fsProcessor& p = *processor;
  if (block >= p.usedBlocks.Count() || block >= p.structureBlocks.Count()) InvalidBitmapIndex();
  const bool used = p.usedBlocks.Get(block), structure = p.structureBlocks.Get(block);
  if (data != nullptr && !used && structure) {
    p.structureBlocks.Set(block, false);
  } else if (data == nullptr && used && !structure) {
    p.usedBlocks.Set(block, false);
  } else {
    ThrowInternal("Internal error: invalid block", OV_PLACE("ProcessBlock"));
  }
}

// The filter is sized to the inode count: a shorter one keeps none of the
// inodes it does not reach.
void Ext2fsProcessor::SetFileFilterBitmap(const Bitmap* filter) {
  usedInodes.Init(inodeCount);
  const uint64_t n = std::min<uint64_t>(filter->Count(), inodeCount);
  std::memcpy(usedInodes.Bytes(), filter->Bytes(), n / 8);
  for (uint64_t i = n / 8 * 8; i < n; ++i) usedInodes.Set(i, filter->Get(i));
  // The reserved inodes (the journal, the resize inode, the root's
  // siblings) are the volume's own, never a user's file: every listing
  // keeps them, and a stored filter that leaves them out is not obeyed.
  usedInodes.SetRange(0, std::min<uint64_t>(reservedInodes, inodeCount), true);
  filterMode = true;
}

void Ext2fsProcessor::GetFilterBitmap(Bitmap* filter) {
  usedInodes.Swap(*filter);
}

// The superblock's state word and its bit "cleanly unmounted": with the bit
// clear, e2fsck checks the volume even when not forced ("was not cleanly
// unmounted, check forced"), and the kernel warns of an unchecked volume
// when mounting it (and keeps the state as it found it).
namespace {
constexpr size_t kStateOffset = 58;
constexpr uint16_t kStateValid = 0x1;
}  // namespace

// Writes the label and, when asked, marks the volume as not cleanly
// unmounted; both live in the primary superblock, written in one piece.
void Ext2fsProcessor::SetVolumeLabel(TargetParameters* target) {
  if (target == nullptr || (target->labelGiven == 0 && target->markDirty == 0)) return;
  ResetCancelFlag();
  // A journal that still logs the superblock writes it back when it is
  // replayed (by e2fsck or the kernel's mount), over what is written here:
  // the volume must be mounted or checked first.
  // (The superblock read back from the journal no longer says the journal
  // needs recovery, so a replay already made is asked first.)
  if ((Sb32(96) & 0x4) != 0 && !journalReplayed) {
    ReadGroupDescriptors();
    RecoverJournal();
  }
  // The refusal says why and what to do: the journal's own replay (the
  // replay request, a mount, e2fsck) is the operation that clears it.
  if (journalReplayed && JournalLogsSuperblock()) {
    const UnfinishedTransactions refusal(OV_PLACE("SetVolumeLabel"));
    const std::string detail =
        std::string(
            " The journal logs the superblock, and its replay (at the next mount or "
            "check) would write the logged copy back over the ") +
        (target->labelGiven != 0 ? "new label" : "needs-check mark") +
        ": replay the journal first.";
    const WString text = refusal.Text() + WString(detail.begin(), detail.end());
    throw Common::Error(refusal.Code(), text.c_str(), refusal.Record()->Place());
  }
  if (target->labelGiven != 0) {
    std::copy(std::begin(target->label), std::end(target->label), label);
    LabelToUTF8(reinterpret_cast<char*>(&superblock_[120]), label, 16);
  }
  if (target->markDirty != 0)
    Common::StoreLe16(&superblock_[kStateOffset],
                      static_cast<uint16_t>(Sb16(kStateOffset) & ~kStateValid));
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t first = 1024 / ss, count = 2047 / ss - first + 1;
  RawBuffer buffer;
  buffer.Allocate(count * ss, ss);
  if (count * ss > 1024) Read(first, count, buffer.Data());
  std::memcpy(buffer.Data() + 1024 % ss, superblock_.data(), 1024);
  Write(first, count, buffer.Data());
}

}  // namespace resizer
