// ReiserFS journal replay: the journal is scanned once and every block with
// a newer copy there is entered in the processor's remap table, so that all
// metadata reads see the volume as a replay would leave it. The replay disk
// hands the same view out and, on commit, writes the copies home and marks
// them flushed in the journal header.
//
// Every position, length and home block a journal block names is checked
// against the journal and the volume before it is used, and the ring is
// walked at most once round.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/reiserfs/reiserfs_layout.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

using namespace reiserfs;

namespace {

// Records in a journal header that every transaction up to `lastId` is
// flushed and where the next one goes.
void MarkFlushed(uint8_t* header, uint32_t lastId, uint32_t nextOffset, uint32_t nextMount) {
  Common::StoreLe32(header + kJhLastFlushedId, lastId);
  Common::StoreLe32(header + kJhFirstUnflushed, nextOffset);
  Common::StoreLe32(header + kJhMountId, nextMount);
}

// The replay disk: the volume as replayed; Commit writes the journal copies
// home and records in the journal header that nothing is left to replay.
class ReiserFSReplayDisk : public BlockRemapDisk {
 public:
  ReiserFSReplayDisk(ReiserFSProcessor* p, uint64_t headerBlock)
      : BlockRemapDisk(p->disk, p->start, p->sectorsPerBlock, p->journalRemap, p->size),
        sectorsPerBlock_(p->sectorsPerBlock),
        blockSize_(p->BlockSize()),
        headerBlock_(headerBlock),
        nextOffset_(p->nextTransactionOffset),
        lastId_(p->lastTransactionId),
        nextMount_(p->nextMountId) {
    CopyShapeFrom(*p->disk);
    size = p->size;
  }

  Common::Error Commit() override {
    NewHandlerGuard guard;
    try {
      if (Common::Error e = BlockRemapDisk::Commit()) return e;
      RawBuffer block;
      block.Allocate(blockSize_, blockSize_ / sectorsPerBlock_);
      PerformIoOp(kRead, headerBlock_ * sectorsPerBlock_, sectorsPerBlock_, block.Data());
      MarkFlushed(block.Data(), lastId_, nextOffset_, nextMount_);
      PerformIoOp(kWrite, headerBlock_ * sectorsPerBlock_, sectorsPerBlock_, block.Data());
      FlushDisk();
    } catch (const Common::Error& e) {
      return e;
    }
    return Common::NoError();
  }

 private:
  uint32_t sectorsPerBlock_;
  uint32_t blockSize_;
  uint64_t headerBlock_;
  uint32_t nextOffset_, lastId_, nextMount_;
};

}  // namespace

void ReiserFSProcessor::ReadJournalHeader(uint8_t* block) {
  Read((journalEnd - 1) * sectorsPerBlock, sectorsPerBlock, block);
}

// Whether a complete transaction starts at block `d`: its description block
// in the first half of `buffer`, its commit block in the second.
bool ReiserFSProcessor::CheckTransaction(uint8_t* buffer, uint64_t d, uint32_t* bound,
                                         uint32_t smallestMount) {
  const uint32_t bs = BlockSize();
  const uint64_t first = superblockBlock + 2;
  Read(d * sectorsPerBlock, sectorsPerBlock, buffer);
  const uint32_t id = Common::LoadLe32(buffer + kJdTransId);
  const uint32_t n = Common::LoadLe32(buffer + kJdLength);
  if (n == 0 || std::memcmp(buffer + bs - kJournalTailBytes, kJournalDescMagic, 8) != 0)
    return false;
  // The home block numbers fit the description and commit blocks, and the
  // transaction fits the ring with its two bounding blocks.
  if (n > 2 * DescriptionSlots(bs) || uint64_t{n} + 2 > journalSize) return false;
  if ((*bound != 0 && *bound < id) || Common::LoadLe32(buffer + kJdMountId) < smallestMount ||
      n > transactionMax)
    return false;
  const uint64_t commit = first + (d - first + n + 1) % journalSize;
  Read(commit * sectorsPerBlock, sectorsPerBlock, buffer + bs);
  if (Common::LoadLe32(buffer + bs + kJdTransId) == id &&
      Common::LoadLe32(buffer + bs + kJdLength) == n)
    return true;
  *bound = id;
  return false;
}

bool ReiserFSProcessor::ReplayTransaction(uint8_t* buffer, uint64_t d, uint32_t smallestId,
                                          uint32_t mountId) {
  uint32_t bound = 0;
  if (!CheckTransaction(buffer, d, &bound, mountId)) return false;
  const uint32_t id = Common::LoadLe32(buffer + kJdTransId);
  if (id < smallestId || Common::LoadLe32(buffer + kJdMountId) != mountId) return false;
  const uint32_t bs = BlockSize();
  const uint32_t slots = DescriptionSlots(bs);
  const uint32_t n = Common::LoadLe32(buffer + kJdLength);
  const uint64_t first = superblockBlock + 2;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t home = i < slots
                              ? Common::LoadLe32(buffer + kJdRealBlocks + 4 * i)
                              : Common::LoadLe32(buffer + bs + kJcRealBlocks + 4 * (i - slots));
    if (home >= blockCount || (home >= first && home <= first + journalSize))
      throw UnfinishedTransactions(OV_PLACE("ReplayTransaction"));
    journalRemap.Add(home, first + (d - first + 1 + i) % journalSize, false);
  }
  nextTransactionOffset = static_cast<uint32_t>((d - first + n + 2) % journalSize);
  lastTransactionId = id;
  return true;
}

// Scans the whole ring for complete transactions: the one with the smallest
// id starts the replay, and only the newest mount's transactions count.
void ReiserFSProcessor::ScanJournal(uint32_t* start, uint32_t* smallestId, uint32_t* mount,
                                    bool* found) {
  RawBuffer buffer;
  buffer.Allocate(2 * uint64_t{BlockSize()}, static_cast<uint64_t>(sectorSize));
  const uint64_t first = superblockBlock + 2;
  uint32_t bound = 0;
  *mount = kFirstScannedMountId;
  for (uint64_t p = 0; p < journalSize;) {
    if (!CheckTransaction(buffer.Data(), first + p, &bound, *mount)) {
      ++p;
      continue;
    }
    const uint32_t id = Common::LoadLe32(buffer.Data() + kJdTransId);
    const uint32_t m = Common::LoadLe32(buffer.Data() + kJdMountId);
    if (!*found || id < *smallestId) {
      *start = static_cast<uint32_t>(p);
      *smallestId = id;
    }
    *found = true;
    *mount = std::max(*mount, m);
    p += uint64_t{Common::LoadLe32(buffer.Data() + kJdLength)} + 2;
  }
}

void ReiserFSProcessor::RecoverJournal() {
  if (loadState >= 1) return;
  const uint32_t bs = BlockSize();
  RawBuffer buffer;
  buffer.Allocate(2 * uint64_t{bs}, static_cast<uint64_t>(sectorSize));
  ReadJournalHeader(buffer.Data());
  transactionMax = Common::LoadLe32(buffer.Data() + kJhTransMax);
  if (transactionMax == 0) transactionMax = kDefaultTransMax;
  const uint32_t lastFlushed = Common::LoadLe32(buffer.Data() + kJhLastFlushedId);
  const uint32_t firstUnflushed = Common::LoadLe32(buffer.Data() + kJhFirstUnflushed);
  uint32_t mount = Common::LoadLe32(buffer.Data() + kJhMountId);
  const uint64_t first = superblockBlock + 2;
  uint32_t startPos = 0, smallestId = 0;
  bool replay = false;
  journalRemap.Clear();
  if (firstUnflushed != 0 && firstUnflushed < journalSize && lastFlushed != 0) {
    // The header names where replay starts; the first transaction's own
    // check decides whether there is anything to replay.
    nextTransactionOffset = firstUnflushed;
    lastTransactionId = lastFlushed;
    startPos = firstUnflushed;
    smallestId = lastFlushed + 1;
    replay = true;
  } else {
    ScanJournal(&startPos, &smallestId, &mount, &replay);
  }
  if (replay) {
    // Each transaction moves on by at least two blocks: one turn of the ring
    // is the most a replay can cover.
    uint64_t covered = 0;
    uint64_t d = first + startPos;
    while (covered < journalSize && ReplayTransaction(buffer.Data(), d, smallestId, mount)) {
      const uint64_t next = first + nextTransactionOffset;
      covered += (next + journalSize - d) % journalSize;
      if (next == first + startPos) break;
      d = next;
    }
  }
  nextMountId = mount + 1;
  journalRemap.Merge();
  uint64_t found = 0, location = 0;
  bool escaped = false;
  if (journalRemap.Find(superblockBlock, &found, &location, &escaped) && found == superblockBlock) {
    Read(location * sectorsPerBlock, sectorsPerBlock, buffer.Data());
    ParseSuperblock(buffer.Data(), true);
  }
  loadState = 1;
}

void ReiserFSProcessor::ReadRemappedBlocks(uint64_t a, uint64_t n, uint8_t* buffer) {
  const uint64_t bs = BlockSize();
  const uint64_t end = a + n;
  while (a < end) {
    uint64_t b = 0, location = 0;
    bool escaped = false;
    if (!journalRemap.Find(a, &b, &location, &escaped) || b >= end) b = end;
    if (a < b) {
      Read(a * sectorsPerBlock, (b - a) * sectorsPerBlock, buffer);
      buffer += (b - a) * bs;
    }
    if (b == end) return;
    Read(location * sectorsPerBlock, sectorsPerBlock, buffer);
    buffer += bs;
    a = b + 1;
  }
}

void ReiserFSProcessor::ReadRemappedBlockList(const uint64_t* blocks, uint64_t n, uint8_t* buffer) {
  for (uint64_t i = 0; i < n;) {
    uint64_t j = i + 1;
    while (j < n && blocks[j] == blocks[j - 1] + 1) ++j;
    ReadRemappedBlocks(blocks[i], j - i, buffer + i * BlockSize());
    i = j;
  }
}

Fdisk::JournalReplayDisk* ReiserFSProcessor::CreateJournalReplayDisk() {
  RecoverJournal();
  if (journalRemap.CommittedCount() == 0) return nullptr;
  return new ReiserFSReplayDisk(this, journalEnd - 1);
}

void ReiserFSProcessor::WriteJournalHome() {
  const uint64_t bs = BlockSize();
  const uint64_t entries = journalRemap.CommittedCount();
  if (entries == 0) return;
  // Runs of up to 1 MiB: the journal's copies go home before a resize takes
  // its own buffers.
  const uint64_t batch = std::max<uint64_t>(1, std::min((uint64_t{1} << 20) / bs, entries));
  RawBuffer data;
  data.Allocate(batch * bs, static_cast<uint64_t>(sectorSize));
  std::vector<uint64_t> list(batch);
  for (uint64_t i = 0; i < entries; i += batch) {
    const uint64_t n = std::min(batch, entries - i);
    for (uint64_t k = 0; k < n; ++k) list[k] = journalRemap.Get(i + k);
    ReadRemappedBlockList(list.data(), n, data.Data());
    WriteBlockList(list.data(), n, data.Data());
  }
  journalRemap.Clear();
  ReadJournalHeader(data.Data());
  MarkFlushed(data.Data(), lastTransactionId, nextTransactionOffset, nextMountId);
  Write((journalEnd - 1) * sectorsPerBlock, sectorsPerBlock, data.Data());
}

}  // namespace resizer
