// The ReiserFS processor: superblock, saved description, used-block bitmap
// hand-over and registration.
#include "fs/reiserfs/reiserfs_processor.h"

#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/shared_tables.h"
#include "fs/framework/signatures.h"
#include "fs/reiserfs/reiserfs_layout.h"

namespace resizer {

using namespace reiserfs;

namespace {

bool HasMagic(const uint8_t* sb, const char* magic) {
  return std::memcmp(sb + kSbMagic, magic, std::strlen(magic)) == 0;
}

}  // namespace

// Reads the sectors holding `bytes` bytes at byte `offset` of the volume;
// false when they do not start on a sector or reach past the volume.
bool ReiserFSProcessor::ReadArea(uint64_t offset, uint32_t bytes, RawBuffer* buffer) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t sectors = (bytes + ss - 1) / ss;
  if (offset % ss != 0 || size < offset / ss + sectors) return false;
  buffer->Allocate(sectors * ss, ss);
  Read(offset / ss, sectors, buffer->Data());
  return true;
}

void ReiserFSProcessor::ReadSuperblock() {
  RawBuffer buffer;
  if (!ReadArea(kSuperblockOffset, kSuperblockBytes, &buffer)) TryOldSuperBlock();
  const uint8_t* sb = buffer.Data();
  if (!HasMagic(sb, kMagic35) && !HasMagic(sb, kMagic36) && !HasMagic(sb, kMagicRelocated))
    TryOldSuperBlock();
  ParseSuperblock(sb, false);
}

// Checks the superblock's geometry. The first read sets the processor's
// geometry; a copy found in the journal must agree with it and only brings
// a newer root, tree height, free count, label and id.
void ReiserFSProcessor::ParseSuperblock(const uint8_t* sb, bool journalCopy) {
  // Past its magic the superblock names ReiserFS: one that fails a check
  // is a damaged volume, which reiserfsck mends, and detection ends there.
  // Going on to the next type would end in a copy of raw sectors that
  // carries the damage as success.
  const auto invalid = [journalCopy]() -> void {
    if (journalCopy) throw UnfinishedTransactions(OV_PLACE("RecoverJournal"));
    throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("ReiserFSProcessor::ReadSuperblock"));
  };
  const auto unsupported = [journalCopy]() -> void {
    if (journalCopy) throw UnfinishedTransactions(OV_PLACE("RecoverJournal"));
    throw ErrorInSuperblock(kErrUnsupportedFSVersion,
                            OV_PLACE("ReiserFSProcessor::ReadSuperblock"));
  };
  const uint16_t version = Common::LoadLe16(sb + kSbVersion);
  bool old = false;
  // "ReIsEr3Fs" names a journal of its own size and place: taken when it
  // lies on this device in the standard place (device 0, right after the
  // first bitmap), as mkreiserfs -s makes it; one on another device, or
  // elsewhere on this one, is not read here.
  const bool ownJournal = HasMagic(sb, kMagicRelocated);
  if (HasMagic(sb, kMagic35)) {
    if (version != 0) invalid();
    old = true;
  } else if (ownJournal) {
    if (Common::LoadLe32(sb + kSbJournalDevice) != 0 || (version != 0 && version != 2))
      unsupported();
    old = version == 0;
  } else if (HasMagic(sb, kMagic36)) {
    if (version != 0 && version != 2) unsupported();
  } else {
    if (journalCopy) invalid();
    throw InvalidFileSystem(OV_PLACE("ReiserFSProcessor::ReadSuperblock"));
  }
  const uint32_t bs = Common::LoadLe16(sb + kSbBlockSize);
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (bs != 512 && bs != 1024 && bs != 2048 && bs != 4096 && bs != 8192) invalid();
  // A sound volume of blocks smaller than this disk's sectors cannot be
  // read here; it is not taken for damage.
  if (bs % ss != 0) {
    if (journalCopy) invalid();
    throw InvalidFileSystem(OV_PLACE("ReiserFSProcessor::ReadSuperblock"));
  }
  if (journalCopy && (old != oldFormat || bs != BlockSize())) invalid();
  const uint64_t sbBlock = kSuperblockOffset / bs;
  const uint64_t bpb = uint64_t{bs} * 8;
  const uint64_t journalStart = Common::LoadLe32(sb + kSbJournalStart);
  const uint32_t oidMax = Common::LoadLe16(sb + kSbOidMaxSize);
  const uint32_t oidCurrent = Common::LoadLe16(sb + kSbOidCurrentSize);
  const uint32_t sbBytes = old ? kOldSuperblockBytes : kSuperblockBytes;
  if (ownJournal && journalStart != sbBlock + 2) unsupported();
  if (journalStart != sbBlock + 2 || oidMax > (bs - sbBytes) / 4 || oidMax < oidCurrent) invalid();
  const uint64_t blocks = Common::LoadLe32(sb + kSbBlockCount);
  const uint32_t jSize = Common::LoadLe32(sb + kSbJournalSize);
  if (journalStart >= blocks || jSize >= blocks - journalStart) invalid();
  const uint64_t bitmaps = (blocks - 1) / bpb + 1;
  if (Common::LoadLe16(sb + kSbBitmapCount) != bitmaps) invalid();
  const uint64_t jEnd = journalStart + jSize + 1;
  // A journal of its own size that leaves the first group is not one
  // mkreiserfs makes on this device.
  if (ownJournal && jEnd > bpb) unsupported();
  const uint64_t root = Common::LoadLe32(sb + kSbRoot);
  if (jEnd > bpb || root < jEnd || root >= blocks || root % bpb == 0) invalid();
  const uint64_t free = Common::LoadLe32(sb + kSbFreeBlocks);
  if (free >= blocks - bitmaps) invalid();
  if (journalCopy) {
    if (blocks != blockCount || jSize != journalSize) invalid();
  } else {
    sectorsPerBlock = static_cast<uint32_t>(bs / ss);
    superblockBlock = sbBlock;
    oldFormat = old;
    journalSize = jSize;
    journalEnd = jEnd;
    if (size / sectorsPerBlock < blocks)
      throw ErrorInSuperblock(kErrInvalidPartitionSize,
                              OV_PLACE("ReiserFSProcessor::ReadSuperblock"));
    blockCount = blocks;
    size = blockCount * sectorsPerBlock;
  }
  rootBlock = root;
  treeHeight = Common::LoadLe16(sb + kSbTreeHeight);
  freeBlocks = free;
  hashCode = Common::LoadLe32(sb + kSbHash);
  if (old) {
    std::memset(volumeId, 0, sizeof volumeId);
  } else {
    LabelFromUTF8(label, reinterpret_cast<const char*>(sb + kSbLabel), kSbLabelBytes);
    std::memcpy(volumeId, sb + kSbUuid, sizeof volumeId);
  }
}

// A 3.5 volume of the oldest layout keeps its superblock at 8 KiB; it is
// named as unsupported so that detection does not take it for something else.
void ReiserFSProcessor::TryOldSuperBlock() {
  RawBuffer buffer;
  if (!ReadArea(kOldSuperblockOffset, kOldSuperblockBytes, &buffer))
    throw InvalidFileSystem(OV_PLACE("TryOldSuperBlock"));
  const uint8_t* sb = buffer.Data();
  if (std::memcmp(sb + 52, kMagic35, 8) == 0 || std::memcmp(sb + 20, kMagic35, 8) == 0)
    throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("TryOldSuperBlock"));
  throw InvalidFileSystem(OV_PLACE("TryOldSuperBlock"));
}

void ReiserFSProcessor::ReadControlStructures(int32_t checkMode,
                                              const PartitionInformation* savedInfo) {
  if ((checkMode & 1) != 0) {
    LoadBitmap();
    return;
  }
  if (savedInfo == nullptr) {
    PerformFullCheck();
    return;
  }
  freeBlocks = savedInfo->freeBlocks;
  fileCount = savedInfo->fileCount;
  directoryCount = savedInfo->directoryCount;
  totalFileBytes = savedInfo->totalFileBytes;
  LoadCounts(savedInfo->processorWords2);
}

// The statistics and the used area's end from the words SaveInformation
// stores.
void ReiserFSProcessor::LoadCounts(const uint64_t* w) {
  statistics = {w[0], w[1], w[2], w[3], w[4], w[5]};
  usedEnd = w[7] / sectorsPerBlock;
}

void ReiserFSProcessor::SaveInformation(PartitionInformation* out) {
  FSProcessor::SaveInformation(out);
  const uint64_t words[] = {statistics.extraLinks,
                            statistics.symlinks,
                            statistics.blockDevices,
                            statistics.charDevices,
                            statistics.sockets,
                            statistics.fifos,
                            journalSize,
                            usedEnd * sectorsPerBlock,
                            oldFormat ? 512u : 0u};
  static_assert(sizeof words <= sizeof out->processorWords2);
  std::memcpy(out->processorWords2, words, sizeof words);
}

void ReiserFSProcessor::LoadInformation(const PartitionInformation* in) {
  FSProcessor::LoadInformation(in);
  const uint64_t* w = in->processorWords2;
  LoadCounts(w);
  journalSize = static_cast<uint32_t>(w[6]);
  oldFormat = (w[8] & 512) != 0;
  superblockBlock = kSuperblockOffset / BlockSize();
  journalEnd = superblockBlock + 3 + journalSize;
}

void ReiserFSProcessor::GetBitmap(Bitmap* used) {
  LoadBitmap();
  MarkReservedBlocks(true);
  diskBitmap.Swap(*used);
  // The bitmap is handed away: a later request reads it again.
  usedRank.reset();
  loadState = 1;
}

namespace {

FSProcessor* CreateReiserFS() {
  return new ReiserFSProcessor();
}

bool ProbeReiserFS(Common::ByteSpan window, int32_t sectorSize) {
  return TestSignature(kFsReiserFS, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterReiserFSProcessor() {
  SetCreator(kFsReiserFS, &CreateReiserFS, &ProbeReiserFS);
}

}  // namespace resizer
