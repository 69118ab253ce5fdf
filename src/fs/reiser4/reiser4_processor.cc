// The Reiser4 processor: superblocks, bitmap, label, restore fix-up and
// registration. The journal is read and replayed by Reiser4LogReader.
#include "fs/reiser4/reiser4_processor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/shared_tables.h"
#include "fs/framework/signatures.h"
#include "fs/reiser4/reiser4_format.h"
#include "fs/reiser4/reiser4_log_reader.h"

namespace resizer {

using namespace reiser4;

namespace {

// Reads the first sector of `block` (4096-byte blocks) into `buffer`.
Common::ByteSpan ReadBlockStart(FSProcessor* p, uint64_t block, RawBuffer& buffer) {
  // The returned span points into `buffer`, so a second call with the same buffer overwrites what
  // the first returned; callers take their fields out before reading on. The block number is
  // scaled to sectors: with 512-byte sectors block 16 starts at sector 16 * 8 = 128.
  const uint64_t ss = static_cast<uint64_t>(p->sectorSize);
  if (buffer.Capacity() < ss) buffer.Allocate(ss, ss);
  p->Read(block * (kBlockBytes / ss), 1, buffer.Data());
  return Common::Bytes(buffer.Data(), ss);
}

}  // namespace

// Checks master, format and status blocks in turn. Until the last line `size` is the partition's
// length in sectors, which the block count and root are held against; only then is it narrowed to
// the volume.
void Reiser4Processor::ReadSuperblock() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // The format area must fit before any of it is read.
  if (ss > kBlockBytes || size < kFirstJournalBlock * (kBlockBytes / ss))
    throw InvalidFileSystem(OV_PLACE("Reiser4Processor::ReadSuperblock"));
  RawBuffer buffer;
  Common::ByteSpan b = ReadBlockStart(this, kMasterBlock, buffer);
  if (!HasMagic(b, 0, kMasterMagic) || Common::LoadLe16(b.data() + kMasterBlockSize) != kBlockBytes)
    throw InvalidFileSystem(OV_PLACE("Reiser4Processor::ReadSuperblock"));
  // At least 1, because sectors larger than a block were refused above; the divisions by it below
  // rely on that. 512-byte sectors give 8.
  sectorsPerBlock = static_cast<uint32_t>(kBlockBytes / ss);
  master_ = kMasterBlock;
  LabelFromUTF8(label, reinterpret_cast<const char*>(b.data() + kMasterLabel), kLabelBytes);
  std::memcpy(volumeId, b.data() + kMasterUuid, sizeof volumeId);

  // Reuses the buffer, so the label and UUID had to be copied out of the master first.
  b = ReadBlockStart(this, kFormatBlock, buffer);
  if (!HasMagic(b, kFormatMagicOffset, kFormatMagic))
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("Reiser4Processor::ReadSuperblock"));
  const uint64_t blocks = Common::LoadLe64(b.data() + kFormatBlockCount);
  if (blocks > size / sectorsPerBlock)
    throw ErrorInSuperblock(kErrInvalidPartitionSize, OV_PLACE("Reiser4Processor::ReadSuperblock"));
  blockCount = blocks;
  freeBlocks = Common::LoadLe64(b.data() + kFormatFreeBlocks);
  root_ = Common::LoadLe64(b.data() + kFormatRoot);
  // Only a coarse bound, against the partition; LoadBitmap later holds the root to the block count
  // and to the used bits.
  if (root_ <= kMasterBlock || root_ >= size / sectorsPerBlock ||
      !CountsPlausible(blockCount, freeBlocks))
    throw InvalidFileSystem(OV_PLACE("Reiser4Processor::ReadSuperblock"));

  b = ReadBlockStart(this, kStatusBlock, buffer);
  if (!HasMagic(b, 0, kStatusMagic))
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("Reiser4Processor::ReadSuperblock"));
  // Drops sectors beyond the last block of the format: 1000 blocks of 8 sectors leave 8000.
  size = uint64_t{sectorsPerBlock} * blockCount;
}

void Reiser4Processor::ReadControlStructures(int32_t checkMode,
                                             const PartitionInformation* savedInfo) {
  // With bit 0 set nothing is loaded here, and the bitmap is read on the first GetBitmap.
  if ((checkMode & 1) != 0) return;
  if (savedInfo != nullptr) {
    freeBlocks = savedInfo->freeBlocks;
    fileCount = savedInfo->fileCount;
    directoryCount = savedInfo->directoryCount;
    totalFileBytes = savedInfo->totalFileBytes;
    std::copy(savedInfo->processorWords2, savedInfo->processorWords2 + kCarriedWords - 1, carried_);
    return;
  }
  // Replaces the superblock's free count with one counted from the bitmap and adjusted for pending
  // transactions.
  LoadBitmap();
  fileCount = directoryCount = totalFileBytes = 0;
  std::fill(carried_, carried_ + kCarriedWords - 1, 0);
}

// The superblock comes first because IsJournalClean finds its blocks relative to `master_`. That
// call in turn fills the two transaction numbers the log reader obtains through the accessors.
void Reiser4Processor::FixAfterRestore(TargetParameters*) {
  ReadSuperblock();
  if (!IsJournalClean())
    Reiser4LogReader(this).ReplayTransactions(Reiser4LogReader::Mode::kWriting);
}

void Reiser4Processor::SaveInformation(PartitionInformation* out) {
  NoResizeFSProcessor::SaveInformation(out);
  std::copy(carried_, carried_ + kCarriedWords, out->processorWords2);
  out->freeBlocks = freeBlocks;
}

void Reiser4Processor::LoadInformation(const PartitionInformation* in) {
  NoResizeFSProcessor::LoadInformation(in);
  std::copy(in->processorWords2, in->processorWords2 + kCarriedWords, carried_);
  freeBlocks = in->freeBlocks;
  // Byte 65536 as a block number, 65536 / 8 / 512 = 16, worked out without reading the volume;
  // `sectorsPerBlock` must already be nonzero.
  master_ = 65536 / sectorsPerBlock / static_cast<uint32_t>(sectorSize);
  root_ = headerTx_ = footerTx_ = 0;
}

// The label is written to the master superblock and to every backup copy of
// it: a backup that disagrees is reported by the checker as a damaged
// volume. Backups sit right after the format area and one block after some
// bitmap blocks; a block there counts as a backup only when it carries the
// master's magic and UUID and the format magic, so nothing else is touched.
void Reiser4Processor::SetVolumeLabel(TargetParameters* target) {
  if (target == nullptr || target->labelGiven == 0) return;
  ResetCancelFlag();
  std::memcpy(label, target->label, sizeof label);
  char field[kLabelBytes];
  // `field` may be filled to its last byte with no terminating zero, hence the bounded length
  // below.
  LabelToUTF8(field, label, kLabelBytes);
  // The label reported is the one stored: cut to its 16 bytes.
  LabelFromUTF8(label, field, strnlen(field, kLabelBytes));
  RawBuffer block;
  block.Allocate(kBlockBytes, static_cast<uint64_t>(sectorSize));
  Read(master_ * sectorsPerBlock, sectorsPerBlock, block.Data());
  uint8_t master[kBackupMasterBytes];
  std::memcpy(master, block.Data(), sizeof master);
  std::vector<uint64_t> backups;
  // With B bits per bitmap block the candidates after the first are B + 1, 2B + 1 and so on: from
  // B + 1 the division gives 1, so the next is 2B + 1. The search finishes before the first write,
  // so an exception in it leaves the volume unchanged.
  for (uint64_t candidate = kFirstJournalBlock; candidate < blockCount;
       candidate = (candidate / kBitsPerBitmapBlock + 1) * kBitsPerBitmapBlock + 1) {
    Read(candidate * sectorsPerBlock, sectorsPerBlock, block.Data());
    if (IsBackupOf(Common::Bytes(block.Data(), kBlockBytes), master)) backups.push_back(candidate);
  }
  // The search has overwritten the buffer, so the master is read again and only its label bytes
  // change.
  Read(master_ * sectorsPerBlock, sectorsPerBlock, block.Data());
  std::memcpy(block.Data() + kMasterLabel, field, kLabelBytes);
  Write(master_ * sectorsPerBlock, sectorsPerBlock, block.Data());
  for (uint64_t b : backups) {
    Read(b * sectorsPerBlock, sectorsPerBlock, block.Data());
    std::memcpy(block.Data() + kBackupMaster + kMasterLabel, field, kLabelBytes);
    Write(b * sectorsPerBlock, sectorsPerBlock, block.Data());
  }
}

// Hands the bitmap over by swapping, so `used_` is no longer valid afterwards and the next call
// loads it again. The reserved bits set here were already taken off the free count in
// LoadBitmapRegion.
void Reiser4Processor::GetBitmap(Bitmap* used) {
  if (!loaded_) LoadBitmap();
  used_.SetRange(0, std::min<uint64_t>(kFirstJournalBlock, blockCount), true);
  for (uint64_t i = 1; i * kBitsPerBitmapBlock < blockCount; ++i)
    used_.Set(i * kBitsPerBitmapBlock, true);
  used_.Swap(*used);
  loaded_ = false;
}

// Also refreshes `headerTx_` and `footerTx_`, so it must run before a replay that uses them.
bool Reiser4Processor::IsJournalClean() {
  RawBuffer buffer;
  headerTx_ = Common::LoadLe64(ReadBlockStart(this, master_ + 3, buffer).data());
  footerTx_ = Common::LoadLe64(ReadBlockStart(this, master_ + 4, buffer).data());
  return headerTx_ == footerTx_;
}

void Reiser4Processor::MarkBlock(uint64_t block, bool used) {
  if (block >= used_.Count()) {
    if (used) InvalidBitmapIndex();
    return;
  }
  // A block already in the wanted state changes nothing, so one marked used twice lowers the free
  // count once.
  if (used_.Get(block) == used) return;
  used_.Set(block, used);
  if (used && freeBlocks > 0) --freeBlocks;
  if (!used) ++freeBlocks;
}

void Reiser4Processor::LoadBitmap() {
  // Starts with every block free; each region then subtracts its used blocks.
  freeBlocks = blockCount;
  used_.Init(blockCount);
  RawBuffer block;
  block.Allocate(kBlockBytes, static_cast<uint64_t>(sectorSize));
  for (uint64_t i = 0; i < BitmapBlockCount(blockCount); ++i) {
    Read(BitmapBlockLocation(i) * sectorsPerBlock, sectorsPerBlock, block.Data());
    if (Common::LoadLe32(block.Data()) != BitmapChecksum(block.Data()))
      throw CorruptBlockBitmap(OV_PLACE("Reiser4Processor::LoadBitmap"));
    LoadBitmapRegion(i, block.Data());
  }
  // Reserved bits are clear by now, so a root inside the format area or on a bitmap block fails
  // too.
  if (root_ >= blockCount || !used_.Get(root_))
    throw CorruptBlockBitmap(OV_PLACE("Reiser4Processor::LoadBitmap"));
  loaded_ = true;
  // Comes last because accounting marks blocks in the loaded bitmap and adjusts its free count.
  if (!IsJournalClean())
    Reiser4LogReader(this).ReplayTransactions(Reiser4LogReader::Mode::kAccounting);
}

// Copies one bitmap block's bits below the block count. The format area and
// the bitmap block itself must be marked; they count as used but stay clear
// here (GetBitmap sets them).
void Reiser4Processor::LoadBitmapRegion(uint64_t index, const uint8_t* block) {
  const uint64_t first = index * kBitsPerBitmapBlock;
  const uint64_t bits = std::min(kBitsPerBitmapBlock, blockCount - first);
  uint8_t* to = used_.Bytes() + first / 8;
  std::memcpy(to, block + 4, (bits + 7) / 8);
  // Clears bits past the volume's end: for 13 bits two bytes are copied and the second is masked
  // with 0x1F.
  if (bits % 8 != 0) to[bits / 8] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
  const uint64_t reserved = index == 0 ? kFirstJournalBlock : 1;
  if (CountSetBits(used_.Bytes(), first, first + reserved) != reserved)
    throw CorruptBlockBitmap(OV_PLACE("Reiser4Processor::LoadBitmap"));
  used_.SetRange(first, first + reserved, false);
  // The reserved bits were cleared just before, so they are subtracted once: one reserved and 10
  // other used blocks take off 11.
  freeBlocks -= reserved + CountSetBits(used_.Bytes(), first, first + bits);
}

namespace {

FSProcessor* CreateReiser4() {
  return new Reiser4Processor();
}

bool ProbeReiser4(Common::ByteSpan window, int32_t sectorSize) {
  // Any verdict but absent is accepted; ReadSuperblock makes the closer checks.
  return TestSignature(kFsReiser4, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterReiser4Processor() {
  SetCreator(kFsReiser4, &CreateReiser4, &ProbeReiser4);
}

}  // namespace resizer
