// JBD journal replay: the log is read into the processor's remap table, so
// that every metadata read sees the volume as it will be after replay; the
// replay disk hands the same view out and commits it on request.
//
// The journal is big-endian. Every block number a tag or a revoke record
// names is checked against the volume and the journal itself before it is
// remembered, and a damaged log is read at most once round its ring.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/ext/ext_checksums.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

constexpr uint32_t kJbdMagic = 0xC03B3998u;
constexpr uint32_t kDescriptor = 1, kCommit = 2, kSuperV1 = 3, kSuperV2 = 4, kRevoke = 5;
constexpr uint32_t kMinJournalBlocks = 1024;
constexpr uint32_t kFlagEscaped = 0x1, kFlagSameUuid = 0x2, kFlagLast = 0x8;
constexpr uint32_t kIncompat64 = 0x2, kIncompatAsync = 0x4;
constexpr uint32_t kCompatChecksum = 0x1;
constexpr uint64_t kNone = ~uint64_t{0};

// The replay disk: serves remapped blocks from the journal and commits them.
class Ext3BlockRemapDisk : public BlockRemapDisk {
 public:
  Ext3BlockRemapDisk(FSProcessor* p, RemapTable& table, uint64_t superblockBlock, bool known,
                     uint32_t nextSequence)
      : BlockRemapDisk(p->disk, p->start, p->sectorsPerBlock, table, p->size),
        sectorSize_(static_cast<uint32_t>(p->sectorSize)),
        sectorsPerBlock_(p->sectorsPerBlock),
        superblockBlock_(superblockBlock),
        known_(known),
        nextSequence_(nextSequence) {
    CopyShapeFrom(*p->disk);
    size = p->size;
  }

  void Unescape(void* block) override { Common::StoreBe32(block, kJbdMagic); }

  Common::Error Commit() override {
    NewHandlerGuard guard;
    try {
      if (Common::Error e = BlockRemapDisk::Commit()) return e;
      RawBuffer sector;
      sector.Allocate(std::max<uint32_t>(sectorSize_, 2048), sectorSize_);
      if (known_) {
        PerformIoOp(kRead, superblockBlock_ * sectorsPerBlock_, 1, sector.Data());
        const uint32_t type = Common::LoadBe32(sector.Data() + 4);
        if (Common::LoadBe32(sector.Data()) != kJbdMagic || (type != kSuperV1 && type != kSuperV2))
          ThrowInternal("Internal error: journal superblock got corrupted", OV_PLACE("Commit"));
        Common::StoreBe32(sector.Data() + 28, 0);
        Common::StoreBe32(sector.Data() + 24, nextSequence_);
        PerformIoOp(kWrite, superblockBlock_ * sectorsPerBlock_, 1, sector.Data());
      }
      const uint64_t n = 2047 / sectorSize_ + 1;
      PerformIoOp(kRead, 0, n, sector.Data());
      if (Common::LoadLe16(sector.Data() + 1080) != 0xEF53)
        ThrowInternal("Internal error: superblock got corrupted", OV_PLACE("Commit"));
      sector.Data()[1120] &= static_cast<uint8_t>(~0x4u);
      PerformIoOp(kWrite, 0, n, sector.Data());
      FlushDisk();
    } catch (const Common::Error& e) {
      return e;
    }
    return Common::NoError();
  }

 private:
  uint32_t sectorSize_;
  uint32_t sectorsPerBlock_;
  uint64_t superblockBlock_;
  bool known_;
  uint32_t nextSequence_;
};

// The journal superblock fields the replay uses.
struct JournalHeader {
  uint32_t maxLength = 0, first = 0, sequence = 0, start = 0;
  uint32_t compat = 0, incompat = 0;
};

}  // namespace

void Ext2fsProcessor::GetJournalLocation(ExtentList* list) {
  GetJournalLocation(journalInodeIndex, list);
}

void Ext2fsProcessor::GetJournalLocation(uint32_t index, ExtentList* list) {
  auto fail = [] { throw CorruptInode(OV_PLACE("GetJournalLocation")); };
  if (index >= inodeCount) fail();
  std::vector<uint8_t> record(std::max<uint32_t>(inodeSize, 128));
  ReadInode(index, record.data());
  const uint8_t* inode = record.data();
  if ((Common::LoadLe16(inode) & 0xF000) != 0x8000 || Common::LoadLe16(inode + 26) == 0) fail();
  const uint64_t bytes =
      uint64_t{Common::LoadLe32(inode + 108)} << 32 | Common::LoadLe32(inode + 4);
  // A size past the blocks is read as e2fsck reads it: it compares the blocks
  // against the size's low half taken as a signed 32-bit number, so a size
  // whose low half is within the blocks (or reads as negative) is one it
  // and the kernel take, the log then as long as its blocks. Any other
  // size past a block map is one e2fsck replaces by the superblock's backup
  // of the map and size: taken when that backup names the same blocks with
  // a size they cover (the kernel reads no further than the log does). An
  // extent-mapped journal has no such fallback in e2fsck.
  const bool extents =
      (Common::LoadLe32(inode + 32) & 0x80000) != 0 && (features & kExtExtents) != 0;
  if (bytes == 0) fail();
  ExtentList all;
  LocateInodeBlocks(&all, inode);
  if (!all.Dense()) fail();
  const uint64_t covered = all.LogicalEnd() * blockSize;
  // A size the blocks cover ends the log at the last whole block it covers,
  // which the journal superblock's length must not pass.
  uint64_t n = bytes / blockSize;
  if (bytes > covered) {
    if (static_cast<int32_t>(static_cast<uint32_t>(bytes)) <= static_cast<int64_t>(covered)) {
      n = all.LogicalEnd();
    } else {
      const uint64_t backup = uint64_t{Sb32(328)} << 32 | Sb32(332);
      if (extents || superblock_[253] != 1 || std::memcmp(&superblock_[268], inode + 40, 60) != 0 ||
          backup > covered)
        fail();
      n = backup / blockSize;
    }
  }
  if (n == 0 || all.LogicalEnd() < n) fail();
  if (all.LogicalEnd() == n) {
    *list = all;
    return;
  }
  list->Clear();
  for (uint64_t l = 0; l < n; ++l) list->AppendBlock(l, all[l]);
}

void Ext2fsProcessor::ReadJournalBlock(uint64_t b, uint8_t* buffer) {
  if (b >= blockCount || (metadataBuilt && metadataBitmap.Get(b)))
    throw InvalidBlockList(OV_PLACE("ReadJournalBlock"));
  Read(b * sectorsPerBlock, sectorsPerBlock, buffer);
  if (trackedBlocks.Count() > b) trackedBlocks.Set(b, true);
}

namespace {

JournalHeader ParseJournalSuperblock(const uint8_t* b, uint32_t blockSize, uint64_t fileBlocks) {
  auto fail = [] { throw UnfinishedTransactions(OV_PLACE("RecoverJournal")); };
  JournalHeader h;
  const uint32_t type = Common::LoadBe32(b + 4);
  if (Common::LoadBe32(b) != kJbdMagic || (type != kSuperV1 && type != kSuperV2)) fail();
  if (type == kSuperV2) {
    h.compat = Common::LoadBe32(b + 36);
    h.incompat = Common::LoadBe32(b + 40);
    if (Common::LoadBe32(b + 44) != 0 || Common::LoadBe32(b + 64) > 1) fail();
  }
  if ((h.incompat & ~0x7u) != 0) fail();
  h.maxLength = Common::LoadBe32(b + 16);
  h.first = Common::LoadBe32(b + 20);
  h.sequence = Common::LoadBe32(b + 24);
  h.start = Common::LoadBe32(b + 28);
  if (Common::LoadBe32(b + 12) != blockSize || h.first == 0 || h.first >= h.maxLength ||
      fileBlocks < h.maxLength)
    fail();
  return h;
}

}  // namespace

// The journal superblock read by the layout its version gives it: a
// version 1 superblock ends before the feature words and the user count of
// version 2, so those must be zero (the native checker names such a
// superblock as one with version 2 fields); neither version knows a
// read-only feature, and an internal journal has one user at most. The
// journal the superblock describes fits in its inode.
void Ext2fsProcessor::CheckJournalSuperblock(uint32_t index) {
  auto fail = [] { throw CorruptInode(OV_PLACE("CheckJournalSuperblock")); };
  ExtentList location;
  GetJournalLocation(index, &location);
  RawBuffer buffer;
  buffer.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  const uint8_t* b = buffer.Data();
  ReadBlocks(location[0], 1, buffer.Data());
  const uint32_t type = Common::LoadBe32(b + 4);
  if (Common::LoadBe32(b) != kJbdMagic || (type != kSuperV1 && type != kSuperV2)) fail();
  // The kernel loads no log shorter than 1024 blocks ("journal file too
  // short"), though e2fsck passes one.
  const uint32_t length = Common::LoadBe32(b + 16);
  if (Common::LoadBe32(b + 12) != blockSize || length > location.LogicalEnd() ||
      length < kMinJournalBlocks)
    fail();
  const uint32_t compat = Common::LoadBe32(b + 36), incompat = Common::LoadBe32(b + 40),
                 readOnly = Common::LoadBe32(b + 44), users = Common::LoadBe32(b + 64);
  if (type == kSuperV1 && (compat != 0 || incompat != 0 || readOnly != 0 || users != 0)) fail();
  if (type == kSuperV2 && (readOnly != 0 || users > 1)) fail();
  // Revocation, 64-bit block numbers and asynchronous commits are the
  // incompatible features a journal of a volume without metadata checksums
  // has; the checksum versions and anything else are damage to e2fsck.
  if ((incompat & ~0x7u) != 0) fail();
  // An error the journal recorded when the kernel aborted it: the kernel
  // marks the volume as having errors at its next mount, e2fsck moves the
  // error into the superblock before it checks anything (under -n it
  // cannot), and a copy would carry the record on. The volume needs the
  // native tools first.
  if (Common::LoadBe32(b + 32) != 0)
    throw UnfinishedTransactions(OV_PLACE("CheckJournalSuperblock"));
  // A log that starts somewhere while the superblock says nothing needs
  // recovery: e2fsck asks whether to run the journal all the same, and the
  // kernel discards it at mount. Which of the two the volume's owner wants
  // is not ours to choose, and a copy would carry the question on. (With
  // the flag set, the replay has read the log.)
  if (Common::LoadBe32(b + 28) != 0 && !journalReplayed)
    throw UnfinishedTransactions(OV_PLACE("CheckJournalSuperblock"));
}

void Ext2fsProcessor::RecoverJournal() {
  if ((Sb32(96) & 0x4) == 0 || journalReplayed) return;
  auto fail = [] { throw UnfinishedTransactions(OV_PLACE("RecoverJournal")); };
  journalRemap.Clear();
  ExtentList location;
  GetJournalLocation(&location);
  RawBuffer buffer;
  buffer.Allocate(uint64_t{blockSize} * 2, static_cast<uint64_t>(sectorSize));
  uint8_t* block = buffer.Data();
  uint8_t* other = buffer.Data() + blockSize;
  auto volumeBlock = [&](uint64_t p) { return location[p]; };
  ReadJournalBlock(volumeBlock(0), block);
  const JournalHeader h = ParseJournalSuperblock(block, blockSize, location.LogicalEnd());
  if (h.start < h.first || h.start >= h.maxLength) {
    superblock_[96] &= static_cast<uint8_t>(~0x4u);
    return;
  }
  const bool wide = (h.incompat & kIncompat64) != 0;
  const uint32_t tagSize = wide ? 12 : 8, revokeSize = wide ? 8 : 4;
  const bool async = (h.incompat & kIncompatAsync) != 0;
  const bool checksums = (h.compat & kCompatChecksum) != 0;
  // Journal blocks are checked for place: never past the volume, never on
  // the journal's own blocks (a tag there would overwrite the log).
  std::vector<std::pair<uint64_t, uint64_t>> journalRuns;
  for (const Extent& e : location.Entries())
    journalRuns.emplace_back(e.physical, e.physical + e.length);
  auto insideJournal = [&](uint64_t b) {
    for (const auto& r : journalRuns)
      if (b >= r.first && b < r.second) return true;
    return false;
  };
  uint64_t p = h.start, q = h.sequence;
  const uint64_t ring = h.maxLength - h.first;
  uint64_t readCount = 0;
  bool failedChecksum = false;
  auto advance = [&] { p = p + 1 == h.maxLength ? h.first : p + 1; };
  while (true) {
    // A log whose blocks keep passing the magic and sequence tests is read
    // at most once round its ring; more is a damaged log.
    if (++readCount > ring + 1) fail();
    const uint64_t here = volumeBlock(p);
    ReadJournalBlock(here, block);
    if (Common::LoadBe32(block) != kJbdMagic || Common::LoadBe32(block + 8) != q) break;
    advance();
    const uint32_t type = Common::LoadBe32(block + 4);
    if (type == kDescriptor) {
      journalRemap.Add(kNone, here, false);
      uint32_t at = 12;
      while (at + tagSize <= blockSize) {
        const uint32_t flags = Common::LoadBe32(block + at + 4);
        uint64_t target = Common::LoadBe32(block + at);
        if (wide) target |= uint64_t{Common::LoadBe32(block + at + 8)} << 32;
        if ((flags & kFlagSameUuid) == 0 && at + tagSize + 16 > blockSize) break;
        if (target == kNone || target >= blockCount || insideJournal(target)) fail();
        if (++readCount > ring + 1) fail();
        journalRemap.Add(target, volumeBlock(p), (flags & kFlagEscaped) != 0);
        advance();
        at += tagSize + ((flags & kFlagSameUuid) ? 0 : 16);
        if ((flags & kFlagLast) != 0) break;
      }
    } else if (type == kRevoke) {
      const uint32_t used = std::min<uint32_t>(blockSize, Common::LoadBe32(block + 12));
      for (uint32_t at = 16; at + revokeSize <= used; at += revokeSize) {
        const uint64_t target = wide ? Common::LoadBe64(block + at) : Common::LoadBe32(block + at);
        if (target < blockCount) journalRemap.Add(target, RemapTable::kRemoved, false);
      }
    } else if (type == kCommit) {
      if (failedChecksum && async) fail();
      bool ok = true;
      if (checksums) {
        const uint8_t kind = block[12], length = block[13];
        if (!((kind == 0 && length == 0) || (kind == 1 && length == 4))) fail();
        if (kind == 1) {
          uint32_t crc = 0xFFFFFFFFu;
          for (uint32_t i = 0; i < journalRemap.PendingCount(); ++i) {
            const uint64_t where = journalRemap.GetUncommited(i);
            if (where == RemapTable::kRemoved) continue;
            ReadJournalBlock(where, other);
            crc = Crc32BeUpdate(crc, other, blockSize);
          }
          ok = crc == Common::LoadBe32(block + 16);
        }
      }
      if (!ok && !async) fail();
      if (!ok) {
        failedChecksum = true;
        ++q;
        continue;
      }
      journalRemap.Merge();
      ++q;
      readCount = 0;
    } else {
      break;
    }
  }
  journalSuperblockBlock = volumeBlock(0);
  journalSuperblockKnown = true;
  journalNextSequence = static_cast<uint32_t>(q + 1);
  if (journalRemap.CommittedCount() != 0) {
    if (JournalLogsSuperblock()) RereadSuperblock();
    RereadRemappedGroupDescriptors();
    if (metadataBuilt) BuildMetadataBitmap();
  }
  journalReplayed = true;
}

bool Ext2fsProcessor::JournalLogsSuperblock() {
  uint64_t found = 0, where = 0;
  bool escaped = false;
  const uint64_t sbBlock = 1024 / blockSize;
  return journalRemap.Find(sbBlock, &found, &where, &escaped) && found == sbBlock;
}

Fdisk::JournalReplayDisk* Ext2fsProcessor::CreateJournalReplayDisk() {
  if (!journalReplayed) {
    ReadGroupDescriptors();
    RecoverJournal();
  }
  return new Ext3BlockRemapDisk(this, journalRemap, journalSuperblockBlock, journalSuperblockKnown,
                                journalNextSequence);
}

}  // namespace resizer
