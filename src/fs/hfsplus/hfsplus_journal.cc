// Journal collection, overlay reads and commit.
#include "fs/hfsplus/hfsplus_journal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/hfsplus/hfsplus_damage.h"
#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer {

using namespace hfsplus;

namespace {

// Journal data moves in chunks of at most this many bytes.
constexpr uint64_t kChunkBytes = 32768;

}  // namespace

// The circular buffer: byte positions on the volume from `start` to `end`
// (exclusive); reading past the end goes on at the start. Queued byte
// ranges are taken in chunks through one read buffer.
class HFSPlusJournal::Ring {
 public:
  Ring(FSProcessor& io, uint64_t start, uint64_t end, uint64_t position)
      : io_(io),
        ss_(static_cast<uint64_t>(io.sectorSize)),
        start_(start),
        end_(end),
        position_(position) {
    buffer_.Allocate(kChunkBytes, ss_);
  }

  uint64_t Size() const { return end_ - start_; }
  uint64_t Position() const { return position_; }
  bool Empty() const { return queue_.empty(); }

  // Queues the next n bytes and moves past them.
  void Queue(uint64_t n) {
    queue_.clear();
    if (n >= Size()) OV_HFS_DAMAGE(kBadJournalBuffer);
    const uint64_t head = std::min(n, end_ - position_);
    Add(position_, head);
    Add(start_, n - head);
    position_ = head < n ? start_ + (n - head) : position_ + n;
    if (position_ == end_) position_ = start_;
  }

  // Moves the position back by n bytes.
  void Back(uint64_t n) {
    queue_.clear();
    if (n > Size()) OV_HFS_DAMAGE(kBadJournalBuffer);
    const uint64_t before = position_ - start_;
    position_ = n <= before ? position_ - n : end_ - (n - before);
  }

  // Reads queued pieces into the buffer until it is full or nothing is
  // queued; an empty span when nothing was queued.
  Common::ByteSpan ReadChunk(uint64_t* firstSector) {
    uint64_t filled = 0;
    while (!queue_.empty() && filled < kChunkBytes) {
      Piece& p = queue_.front();
      CheckPiece(p);
      if (filled == 0) *firstSector = p.first / ss_;
      const uint64_t n = std::min(p.bytes, kChunkBytes - filled);
      io_.Read(p.first / ss_, n / ss_, buffer_.Data() + filled);
      filled += n;
      p.first += n;
      p.bytes -= n;
      if (p.bytes == 0) queue_.pop_front();
    }
    return Common::Bytes(buffer_.Data(), filled);
  }

  // Removes the first queued piece without reading it.
  bool TakePiece(uint64_t* firstSector, uint64_t* bytes) {
    if (queue_.empty()) return false;
    const Piece p = queue_.front();
    CheckPiece(p);
    queue_.pop_front();
    *firstSector = p.first / ss_;
    *bytes = p.bytes;
    return true;
  }

 private:
  struct Piece {
    uint64_t first = 0;  // volume byte offset
    uint64_t bytes = 0;
  };

  void Add(uint64_t first, uint64_t bytes) {
    for (uint64_t done = 0; done < bytes; done += kChunkBytes)
      queue_.push_back({first + done, std::min(kChunkBytes, bytes - done)});
  }
  void CheckPiece(const Piece& p) const {
    if (p.first % ss_ != 0 || p.bytes % ss_ != 0 || p.bytes > kChunkBytes)
      OV_HFS_DAMAGE(kBadJournalBuffer);
  }

  FSProcessor& io_;
  uint64_t ss_;
  uint64_t start_, end_, position_;
  std::deque<Piece> queue_;
  RawBuffer buffer_;
};

// One pass over the journal's transactions, oldest first: with commit their
// blocks are written home, without it their places go into the map.
class HFSPlusJournal::Pass {
 public:
  Pass(HFSPlusJournal& journal, bool commit, ReplayMap* map)
      : j_(journal),
        io_(journal.owner_),
        ss_(static_cast<uint64_t>(io_.sectorSize)),
        commit_(commit),
        map_(map),
        ring_(io_, journal.info_.offset + journal.header_.headerBytes,
              journal.info_.offset + journal.header_.size,
              journal.info_.offset + journal.header_.start) {
    const JournalHeader& h = journal.header_;
    remaining_ = h.end >= h.start ? h.end - h.start : (h.size - h.start) + (h.end - h.headerBytes);
  }

  // Processes transactions until the newest, or until one fails its block
  // checksums (it and every later one are left out).
  void Run() {
    while (remaining_ != 0) {
      if (!Transaction()) return;
    }
  }

 private:
  bool Transaction();
  void ReadBlockList();
  uint64_t CheckEntries();
  bool CheckBlocks(uint64_t dataBytes);
  void ApplyBlocks();

  HFSPlusJournal& j_;
  FSProcessor& io_;
  uint64_t ss_;
  bool commit_;
  ReplayMap* map_;
  Ring ring_;
  uint64_t remaining_ = 0;  // bytes from the position to the end of the newest transaction
  BlockListHeader list_;
  std::vector<uint8_t> entries_;  // the used part of the block list header
};

void HFSPlusJournal::Pass::ReadBlockList() {
  const uint32_t headerBytes = j_.header_.blockListBytes;
  ring_.Queue(headerBytes);
  uint64_t sector = 0;
  Common::ByteSpan chunk = ring_.ReadChunk(&sector);
  if (chunk.size() < kBlockListChecksumBytes || !DecodeBlockListHeader(chunk, &list_) ||
      JournalChecksum(chunk.first(kBlockListChecksumBytes), kBlockListChecksum) != list_.checksum)
    OV_HFS_DAMAGE(kBadJournalBuffer);
  // A header that claims more entries than its own size could hold is refused
  // rather than read past its buffer.
  if (list_.UsedBytes() > headerBytes) OV_HFS_DAMAGE(kBadJournalBuffer);
  entries_.clear();
  for (;;) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(chunk.size(), list_.UsedBytes() - entries_.size()));
    entries_.insert(entries_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    if (entries_.size() == list_.UsedBytes()) return;
    chunk = ring_.ReadChunk(&sector);
    if (chunk.empty()) OV_HFS_DAMAGE(kBadJournalBuffer);
  }
}

// Checks every entry against the volume and the journal's remaining bytes;
// returns the bytes of block data that follow the header.
uint64_t HFSPlusJournal::Pass::CheckEntries() {
  uint64_t data = 0;
  for (uint32_t i = 1; i < list_.blockCount; ++i) {
    BlockListEntry e;
    if (!DecodeBlockListEntry(entries_, i, &e)) OV_HFS_DAMAGE(kBadJournalBuffer);
    data += e.bytes;
    if (e.sector == kKilledBlock) continue;
    if (e.bytes % ss_ != 0 || e.sector > io_.size || e.bytes / ss_ > io_.size - e.sector)
      OV_HFS_DAMAGE(kBadJournalBuffer);
  }
  // A transaction must end at or before the newest one's end: otherwise it
  // would run over the ring's free part, or round the ring forever.
  if (data > remaining_ || j_.header_.blockListBytes > remaining_ - data)
    OV_HFS_DAMAGE(kBadJournalBuffer);
  return data;
}

bool HFSPlusJournal::Pass::CheckBlocks(uint64_t dataBytes) {
  for (uint32_t i = 1; i < list_.blockCount; ++i) {
    BlockListEntry e;
    DecodeBlockListEntry(entries_, i, &e);
    ring_.Queue(e.bytes);
    if (e.sector == kKilledBlock) continue;
    uint64_t sector = 0;
    Common::ByteSpan chunk = ring_.ReadChunk(&sector);
    if (chunk.size() != e.bytes || !ring_.Empty()) OV_HFS_DAMAGE(kBadJournalBuffer);
    if (JournalChecksum(chunk) != e.checksum) return false;
  }
  ring_.Back(dataBytes);
  return true;
}

void HFSPlusJournal::Pass::ApplyBlocks() {
  for (uint32_t i = 1; i < list_.blockCount; ++i) {
    BlockListEntry e;
    DecodeBlockListEntry(entries_, i, &e);
    ring_.Queue(e.bytes);
    if (e.sector == kKilledBlock) continue;
    uint64_t done = 0;  // sectors
    while (!ring_.Empty()) {
      uint64_t from = 0, bytes = 0;
      if (commit_) {
        Common::ByteSpan chunk = ring_.ReadChunk(&from);
        bytes = chunk.size();
        io_.Write(e.sector + done, bytes / ss_, const_cast<uint8_t*>(chunk.data()));
      } else {
        ring_.TakePiece(&from, &bytes);
        if (bytes != 0) map_->Insert(e.sector + done, bytes / ss_, from);
      }
      done += bytes / ss_;
    }
  }
}

bool HFSPlusJournal::Pass::Transaction() {
  ReadBlockList();
  const uint64_t data = CheckEntries();
  remaining_ -= j_.header_.blockListBytes + data;
  if ((list_.flags & kBlockListFlagChecksums) && !CheckBlocks(data)) return false;
  ApplyBlocks();
  return true;
}

HFSPlusJournal::HFSPlusJournal(FSProcessor& owner, const uint32_t& attributes,
                               const uint32_t& journalInfoBlock)
    : owner_(owner), attributes_(attributes), journalInfoBlock_(journalInfoBlock) {}

uint64_t HFSPlusJournal::BlockBytes() const {
  return uint64_t{owner_.sectorsPerBlock} * static_cast<uint64_t>(owner_.sectorSize);
}

void HFSPlusJournal::ReadJournalInfoBlock() {
  // Only the first 180 bytes of the block are used: read the sector(s)
  // holding them.
  const uint64_t ss = static_cast<uint64_t>(owner_.sectorSize);
  const uint64_t sectors = (kJournalInfoBytes + ss - 1) / ss;
  RawBuffer block;
  block.Allocate(sectors * ss, ss);
  owner_.Read(uint64_t{journalInfoBlock_} * owner_.sectorsPerBlock, sectors, block.Data());
  DecodeJournalInfo(Common::Bytes(block.Data(), sectors * ss), &info_);
}

void HFSPlusJournal::ReadJournalHeader() {
  const uint64_t ss = static_cast<uint64_t>(owner_.sectorSize);
  RawBuffer sector;
  sector.Allocate(ss, ss);
  owner_.Read(info_.offset / ss, 1, sector.Data());
  std::memcpy(headerRaw_, sector.Data(), kJournalHeaderBytes);
  DecodeJournalHeader(Common::Bytes(headerRaw_, kJournalHeaderBytes), &header_);
}

void HFSPlusJournal::WriteJournalHeader() {
  header_.start = header_.end;
  Common::StoreLe64(headerRaw_ + kJhStart, header_.start);
  Common::StoreLe32(headerRaw_ + kJhChecksum, 0);
  header_.checksum = JournalChecksum(Common::Bytes(headerRaw_, kJournalHeaderBytes));
  Common::StoreLe32(headerRaw_ + kJhChecksum, header_.checksum);
  const uint64_t ss = static_cast<uint64_t>(owner_.sectorSize);
  RawBuffer block;
  block.Allocate(BlockBytes(), ss);
  std::memset(block.Data(), 0, BlockBytes());
  std::memcpy(block.Data(), headerRaw_, kJournalHeaderBytes);
  owner_.Write(info_.offset / ss, owner_.sectorsPerBlock, block.Data());
}

bool HFSPlusJournal::Load() {
  ReadJournalInfoBlock();
  if (info_.flags & kJibOnOtherDevice)
    // A journal kept on another device is a layout this processor does not
    // take, not damage: the volume cannot be read without that device.
    throw UnsupportedFSVersion(OV_PLACE("HFSPlusJournal::Replay"));
  if (info_.flags & kJibNeedsInit) return false;
  if (!(info_.flags & kJibInFileSystem)) OV_HFS_DAMAGE(kBadJournalInfo);
  const uint64_t block = BlockBytes();
  const uint64_t usable = owner_.blockCount > 2 ? block * (owner_.blockCount - 2) : 0;
  if (info_.offset < block || info_.offset >= usable) OV_HFS_DAMAGE(kJournalOutside);
  if (info_.size < kMinJournalBytes || info_.size > kMaxJournalBytes ||
      info_.size >= block * owner_.blockCount || info_.size >= usable - info_.offset)
    OV_HFS_DAMAGE(kBadJournalSize);
  ReadJournalHeader();
  if (CheckJournalHeader(header_, Common::Bytes(headerRaw_, kJournalHeaderBytes), info_.size,
                         static_cast<uint32_t>(owner_.sectorSize)) != nullptr)
    OV_HFS_DAMAGE(kBadJournalHeader);
  return header_.start != header_.end;
}

bool HFSPlusJournal::Replay(bool commit) {
  if (!(attributes_ & kAttrJournaled) || journalInfoBlock_ == 0 || (!commit && !map_.Empty()))
    return false;
  if (!Load()) return false;
  if (commit) {
    // The whole journal is checked before the first block is written.
    ReplayMap scratch;
    Pass(*this, false, &scratch).Run();
    Pass(*this, true, nullptr).Run();
    WriteJournalHeader();
  } else {
    Pass(*this, false, &map_).Run();
  }
  return true;
}

void HFSPlusJournal::ReadSectors(uint64_t first, uint64_t count, void* buffer) {
  owner_.Read(first, count, buffer);
  const uint64_t ss = static_cast<uint64_t>(owner_.sectorSize);
  map_.ForEachOverlap(first, count, [&](uint64_t sector, uint64_t journal, uint64_t n) {
    owner_.Read(journal, n, static_cast<uint8_t*>(buffer) + (sector - first) * ss);
  });
}

}  // namespace resizer
