// Formatting a new ReiserFS 3.6 volume (superblock, bitmap blocks, an empty
// journal and a root directory leaf) and setting the label of a 3.6 volume.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "common/random.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/shared_tables.h"
#include "fs/reiserfs/reiserfs_journal_params.h"
#include "fs/reiserfs/reiserfs_layout.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

using namespace reiserfs;

namespace {

// The root directory's leaf: its stat data and the entries "." and "..".
void BuildRootLeaf(uint8_t* leaf, uint32_t bs) {
  std::memset(leaf, 0, bs);
  Common::StoreLe16(leaf + kNodeLevel, kLeafLevel);
  Common::StoreLe16(leaf + kNodeItems, 2);
  Common::StoreLe16(leaf + kNodeFreeSpace, static_cast<uint16_t>(bs - 164));
  uint8_t* head = leaf + kBlockHeadBytes;
  // Item 0: the stat data of object (1, 2).
  Common::StoreLe32(head + kIhKey, 1);
  Common::StoreLe32(head + kIhKey + 4, 2);
  Common::StoreLe16(head + kIhLength, kStatData36Bytes);
  Common::StoreLe16(head + kIhLocation, static_cast<uint16_t>(bs - 44));
  Common::StoreLe16(head + kIhVersion, 1);
  uint8_t* sd = leaf + bs - 44;
  const uint32_t now = CurrentTime();
  Common::StoreLe16(sd, 040755);
  Common::StoreLe32(sd + 4, 3);
  Common::StoreLe64(sd + 8, 48);
  for (uint32_t at : {24u, 28u, 32u}) Common::StoreLe32(sd + at, now);
  Common::StoreLe32(sd + 36, 1);
  // Item 1: the directory item at offset 1.
  head += kItemHeadBytes;
  Common::StoreLe32(head + kIhKey, 1);
  Common::StoreLe32(head + kIhKey + 4, 2);
  Common::StoreLe64(head + kIhKey + 8, (uint64_t{3} << 60) | 1);
  Common::StoreLe16(head + kIhCount, 2);
  Common::StoreLe16(head + kIhLength, 48);
  Common::StoreLe16(head + kIhLocation, static_cast<uint16_t>(bs - 92));
  Common::StoreLe16(head + kIhVersion, 1);
  uint8_t* dir = leaf + bs - 92;
  const uint32_t entries[2][4] = {{1, 1, 2, 40}, {2, 0, 1, 32}};  // offset, dir id, object id, name
  for (int i = 0; i < 2; ++i) {
    uint8_t* e = dir + 16 * i;
    Common::StoreLe32(e, entries[i][0]);
    Common::StoreLe32(e + 4, entries[i][1]);
    Common::StoreLe32(e + 8, entries[i][2]);
    Common::StoreLe16(e + 12, static_cast<uint16_t>(entries[i][3]));
    Common::StoreLe16(e + 14, 4);
  }
  std::memcpy(dir + 32, "..", 2);
  std::memcpy(dir + 40, ".", 1);
}

}  // namespace

void ReiserFSProcessor::Format() {
  const uint32_t bs = BlockSize();
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t bpb = BitsPerBitmap();
  const uint64_t c = superblockBlock;
  countedSectors = (blockCount - freeBlocks) * sectorsPerBlock;
  progress.Start(countedSectors, sectorSize);
  RawBuffer area;
  const uint64_t areaBlocks = c;  // 64 KiB
  area.Allocate(areaBlocks * bs, ss);
  std::memset(area.Data(), 0, areaBlocks * bs);
  Write(0, c * sectorsPerBlock, area.Data());
  rootBlock = journalEnd == bpb ? bpb + 1 : journalEnd;

  // Superblock and first bitmap block at the front of the area.
  uint8_t* sb = area.Data();
  Common::StoreLe32(sb + kSbBlockCount, static_cast<uint32_t>(blockCount));
  Common::StoreLe32(sb + kSbFreeBlocks, static_cast<uint32_t>(freeBlocks));
  Common::StoreLe32(sb + kSbRoot, static_cast<uint32_t>(rootBlock));
  Common::StoreLe32(sb + kSbJournalStart, static_cast<uint32_t>(c + 2));
  Common::StoreLe32(sb + kSbJournalSize, journalSize);
  uint32_t magic = 0;
  Common::GetRandomBytes(&magic, sizeof magic, false);
  Common::StoreLe32(sb + kSbJournalMagic, magic);
  // No transaction limits (the driver then takes its defaults) on 4 KiB
  // blocks; the driver refuses a volume of other blocks without them, so
  // those get mkreiserfs's.
  if (bs != 4096) StoreDefaultJournalLimits(sb + kSbJournalStart, bs, journalSize);
  Common::StoreLe16(sb + kSbBlockSize, static_cast<uint16_t>(bs));
  Common::StoreLe16(sb + kSbOidMaxSize, static_cast<uint16_t>(2 * ((bs - kSuperblockBytes) / 8)));
  Common::StoreLe16(sb + kSbOidCurrentSize, 2);
  Common::StoreLe16(sb + kSbUmountState, 1);
  std::memcpy(sb + kSbMagic, kMagic36, 9);
  Common::StoreLe32(sb + kSbHash, 3);
  Common::StoreLe16(sb + kSbTreeHeight, 2);
  Common::StoreLe16(sb + kSbBitmapCount, static_cast<uint16_t>(BitmapCount(blockCount)));
  Common::StoreLe16(sb + kSbVersion, 2);
  std::memcpy(sb + kSbUuid, volumeId, sizeof volumeId);
  LabelToUTF8(reinterpret_cast<char*>(sb + kSbLabel), label, kSbLabelBytes);
  Common::StoreLe32(sb + kSbObjectIdMap, 1);
  Common::StoreLe32(sb + kSbObjectIdMap + 4, 3);
  uint8_t journalParams[kSbJournalParamBytes];
  std::memcpy(journalParams, sb + kSbJournalStart, sizeof journalParams);

  uint8_t* bitmap = area.Data() + bs;
  std::memset(bitmap, 0xFF, bs);
  {
    Bitmap bits;
    bits.Init(bpb);
    bits.SetRange(0, bpb, true);
    bits.SetRange(rootBlock + 1, std::min(blockCount, bpb), false);
    std::memcpy(bitmap, bits.Bytes(), bs);
  }
  // The superblock, the first bitmap block and the journal's first blocks,
  // then the rest of the journal in runs of the area's size.
  const uint64_t firstRun = std::min(journalEnd - 1, c + areaBlocks) - c;
  Write(c * sectorsPerBlock, firstRun * sectorsPerBlock, area.Data());
  std::memset(area.Data(), 0, areaBlocks * bs);
  ZeroJournal(c + firstRun, area.Data());

  // Journal header and root leaf; when the journal ends a group, the second
  // bitmap block lies between them.
  uint8_t* header = area.Data();
  std::memcpy(header + kJhParams, journalParams, sizeof journalParams);
  uint64_t n = 2;
  if (rootBlock != journalEnd) {
    Bitmap bits;
    bits.Init(bpb);
    bits.SetRange(0, 2, true);
    if (blockCount < 2 * bpb) bits.SetRange(blockCount - bpb, bpb, true);
    std::memcpy(area.Data() + bs, bits.Bytes(), bs);
    n = 3;
  }
  BuildRootLeaf(area.Data() + (n - 1) * bs, bs);
  Write((journalEnd - 1) * sectorsPerBlock, n * sectorsPerBlock, area.Data());

  // Every further bitmap block marks itself and, in the last group, the
  // blocks past the volume's end.
  for (uint64_t k = n == 3 ? 2 : 1; k * bpb < blockCount; ++k) {
    Bitmap bits;
    bits.Init(bpb);
    WriteBitmapBlock(k, &bits, area.Data());
  }
  progress.Advance(writtenSectors);
  CheckSectorsCopied();
}

void ReiserFSProcessor::SetVolumeLabel(TargetParameters* target) {
  if (target == nullptr || target->labelGiven == 0) return;
  // The 3.5 superblock has no label field: saying the label was set would
  // be false.
  if (oldFormat)
    throw Common::Error(kErrUnableToSetVolumeLabel,
                        "Cannot set volume label: a ReiserFS 3.5 volume's superblock has no "
                        "label field (labels came with the 3.6 format).",
                        OV_PLACE("ReiserFSProcessor::SetVolumeLabel"));
  ResetCancelFlag();
  RecoverJournal();
  // A journal that still logs the superblock writes it back when it is
  // replayed (by reiserfsck or the kernel's mount), over the label written
  // here: the volume must be mounted or checked first. The refusal says why
  // and what to do: the journal's own replay (the replay request, a mount,
  // reiserfsck) is the operation that clears it.
  uint64_t found = 0, location = 0;
  bool escaped = false;
  if (journalRemap.Find(superblockBlock, &found, &location, &escaped) && found == superblockBlock) {
    const UnfinishedTransactions refusal(OV_PLACE("ReiserFSProcessor::SetVolumeLabel"));
    const std::string detail =
        " The journal logs the superblock, and its replay (at the next mount or check) would "
        "write the logged copy back over the new label: replay the journal first.";
    const WString text = refusal.Text() + WString(detail.begin(), detail.end());
    throw Common::Error(refusal.Code(), text.c_str(), refusal.Record()->Place());
  }
  std::copy(std::begin(target->label), std::end(target->label), label);
  RawBuffer block;
  block.Allocate(BlockSize(), static_cast<uint64_t>(sectorSize));
  ReadRemappedBlocks(superblockBlock, 1, block.Data());
  LabelToUTF8(reinterpret_cast<char*>(block.Data() + kSbLabel), label, kSbLabelBytes);
  Write(superblockBlock * sectorsPerBlock, sectorsPerBlock, block.Data());
}

}  // namespace resizer
