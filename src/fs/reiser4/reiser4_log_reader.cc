// Loading, validation and replay of Reiser4 journal transactions.
#include "fs/reiser4/reiser4_log_reader.h"

#include <algorithm>
#include <unordered_set>

#include "fs/framework/fs_errors.h"
#include "fs/reiser4/reiser4_format.h"

namespace resizer {

using namespace reiser4;

namespace {

constexpr uint32_t kCacheBlocks = 128;

[[noreturn]] void InvalidLog() {
  ThrowInternal("Internal error: Log replay: invalid log format",
                OV_PLACE("Reiser4LogReader::LoadTxList"));
}

[[noreturn]] void Unfinished() {
  throw UnfinishedTransactions(OV_PLACE("Reiser4LogReader::ValidateTransaction"));
}

// One (home, wandered) pair of a log record; a wandered block 0 ends the list.
struct LogEntry {
  uint64_t home, wandered;
};

LogEntry EntryAt(const uint8_t* record, size_t i) {
  const uint8_t* e = record + kLogEntries + i * kLogEntryBytes;
  return {Common::LoadLe64(e), Common::LoadLe64(e + 8)};
}

}  // namespace

bool Reiser4LogReader::InJournalArea(uint64_t block) const {
  return block >= processor_->MasterBlock() + 6 && block < processor_->blockCount;
}

bool Reiser4LogReader::InVolume(uint64_t block) const {
  return block >= processor_->MasterBlock() && block < processor_->blockCount;
}

void Reiser4LogReader::ReplayTransactions(Mode mode) {
  cache_ = std::make_unique<BlockCache>(processor_, kCacheBlocks);
  LoadTxList();
  ValidateTransactions();
  if (mode == Mode::kAccounting)
    Account();
  else
    Write();
}

// Walks from the newest committed transaction back to the last flushed one.
void Reiser4LogReader::LoadTxList() {
  std::unordered_set<uint64_t> seen;
  uint64_t tx = processor_->JournalHeaderTx();
  do {
    if (!InJournalArea(tx) || !seen.insert(tx).second) InvalidLog();
    const uint8_t* h = cache_->GetBlock(tx, BlockCache::kClean);
    if (!HasMagic(Common::Bytes(h, kBlockBytes), 0, kTxMagic)) InvalidLog();
    Transaction t;
    t.header = tx;
    t.records = Common::LoadLe32(h + kTxRecordCount);
    t.firstRecord = Common::LoadLe64(h + kTxFirstRecord);
    t.freeBlocks = Common::LoadLe64(h + kTxFreeBlocks);
    t.fileCount = Common::LoadLe64(h + kTxFileCount);
    t.nextOid = Common::LoadLe64(h + kTxNextOid);
    list_.push_back(t);
    chain_.push_back(tx);
    tx = Common::LoadLe64(h + kTxPrevious);
  } while (tx != processor_->JournalFooterTx());
  std::reverse(list_.begin(), list_.end());
}

// Newest first. A failed transaction is dropped with every newer one: they
// were written on top of its state, so replaying them alone would leave a
// volume that never existed.
void Reiser4LogReader::ValidateTransactions() {
  size_t keep = list_.size();
  for (size_t i = list_.size(); i-- > 0;) {
    RoleMap roles;
    try {
      ValidateTransaction(list_[i], roles);
      for (const auto& [block, role] : roles) validated_[block] = role;
    } catch (const UnfinishedTransactions&) {
      keep = i;
      validated_.clear();
    }
  }
  list_.resize(keep);
}

void Reiser4LogReader::ValidateTransaction(const Transaction& t, RoleMap& roles) {
  std::vector<uint64_t> records;
  CheckTxRecords(t, roles, &records);
  for (uint64_t r : records) {
    const uint8_t* record = cache_->GetBlock(r, BlockCache::kClean);
    cache_->PinBlock(r, true);
    for (size_t i = 0; i < kLogEntryCount; ++i) {
      const LogEntry e = EntryAt(record, i);
      if (e.wandered == 0) break;
      try {
        CheckEntry(e.home, e.wandered, roles);
      } catch (...) {
        cache_->PinBlock(r, false);
        throw;
      }
    }
    cache_->PinBlock(r, false);
  }
}

// The record chain: at most the counted records, each in the journal area,
// new to every transaction seen and carrying its magic; it may end early by
// pointing back at its transaction's header.
void Reiser4LogReader::CheckTxRecords(const Transaction& t, RoleMap& roles,
                                      std::vector<uint64_t>* records) {
  uint64_t block = t.firstRecord;
  for (uint32_t n = 0; n < t.records; ++n) {
    if (!InJournalArea(block) || roles.count(block) != 0 || validated_.count(block) != 0)
      Unfinished();
    const uint8_t* r = cache_->GetBlock(block, BlockCache::kClean);
    if (!HasMagic(Common::Bytes(r, kBlockBytes), 0, kLogMagic)) Unfinished();
    roles[block] = {kRecord, 0};
    records->push_back(block);
    block = Common::LoadLe64(r + kLogNext);
    if (block == t.header) return;
  }
}

// A wandered block already seen must be the same block's copy for the same
// home; a home block already seen must be a home (newer transactions may
// write it again, with copies of their own).
void Reiser4LogReader::CheckEntry(uint64_t home, uint64_t wandered, RoleMap& roles) {
  if (!InJournalArea(wandered)) Unfinished();
  const Role w = FindTxBlock(wandered, roles);
  if (w.kind != kNone && (w.kind != kWandered || w.partner != home)) Unfinished();
  if (!InVolume(home)) Unfinished();
  const auto own = roles.find(home);
  if (own != roles.end() && (own->second.kind != kHome || own->second.partner != wandered))
    Unfinished();
  const auto newer = validated_.find(home);
  if (newer != validated_.end() && newer->second.kind != kHome) Unfinished();
  roles.emplace(wandered, Role{kWandered, home});
  roles.emplace(home, Role{kHome, wandered});
}

Reiser4LogReader::Role Reiser4LogReader::FindTxBlock(uint64_t block, const RoleMap& roles) const {
  if (auto it = roles.find(block); it != roles.end()) return it->second;
  if (auto it = validated_.find(block); it != validated_.end()) return it->second;
  return {};
}

std::vector<uint64_t> Reiser4LogReader::RecordBlocks(const Transaction& t) {
  std::vector<uint64_t> records;
  uint64_t block = t.firstRecord;
  for (uint32_t n = 0; n < t.records; ++n) {
    records.push_back(block);
    block = Common::LoadLe64(cache_->GetBlock(block, BlockCache::kClean) + kLogNext);
    if (block == t.header) break;
  }
  return records;
}

// The used-block map of a volume whose journal is still to be replayed: the
// journal's blocks are used and the home blocks, which the replay will
// overwrite, are free. The header blocks of dropped transactions count as
// used too: a copy without them would break the chain that leads the replay
// to the older transactions that passed.
void Reiser4LogReader::Account() {
  for (uint64_t header : chain_) processor_->MarkBlock(header, true);
  for (size_t i = list_.size(); i-- > 0;) {
    const Transaction& t = list_[i];
    processor_->MarkBlock(t.header, true);
    for (uint64_t r : RecordBlocks(t)) {
      processor_->MarkBlock(r, true);
      const uint8_t* record = cache_->GetBlock(r, BlockCache::kClean);
      cache_->PinBlock(r, true);
      for (size_t k = 0; k < kLogEntryCount; ++k) {
        const LogEntry e = EntryAt(record, k);
        if (e.wandered == 0) break;
        processor_->MarkBlock(e.wandered, true);
        processor_->MarkBlock(e.home, false);
      }
      cache_->PinBlock(r, false);
    }
  }
}

// Three passes, each written out before the next begins: the home blocks
// (newest copy of each), then the bitmap blocks (which may themselves have
// been among the home blocks), then the footer and superblock counts, so
// that the journal reads as flushed only once everything else is on disk.
void Reiser4LogReader::Write() {
  std::vector<LogEntry> entries;
  std::vector<uint64_t> journalBlocks;
  std::unordered_set<uint64_t> written;
  for (size_t i = list_.size(); i-- > 0;) {
    const Transaction& t = list_[i];
    for (uint64_t r : RecordBlocks(t)) {
      const uint8_t* record = cache_->GetBlock(r, BlockCache::kClean);
      cache_->PinBlock(r, true);
      for (size_t k = 0; k < kLogEntryCount; ++k) {
        const LogEntry e = EntryAt(record, k);
        if (e.wandered == 0) break;
        entries.push_back(e);
        if (written.insert(e.home).second) cache_->GetBlock(e.wandered, e.home);
      }
      cache_->PinBlock(r, false);
      journalBlocks.push_back(r);
    }
    journalBlocks.push_back(t.header);
  }
  cache_->Flush();

  cache_ = std::make_unique<BlockCache>(processor_, kCacheBlocks);
  for (const LogEntry& e : entries) {
    UpdateBitmapBlock(*cache_, e.home, true);
    UpdateBitmapBlock(*cache_, e.wandered, false);
  }
  for (uint64_t b : journalBlocks) UpdateBitmapBlock(*cache_, b, false);
  cache_->Flush();

  cache_ = std::make_unique<BlockCache>(processor_, kCacheBlocks);
  UpdateCounts(*cache_);
  cache_->Flush();
}

void Reiser4LogReader::UpdateBitmapBlock(BlockCache& cache, uint64_t block, bool used) {
  if (block >= processor_->blockCount) return;
  const uint64_t index = block / kBitsPerBitmapBlock;
  const uint64_t location = BitmapBlockLocation(index);
  uint8_t* bitmap = cache.GetBlock(location, location);
  const uint64_t bit = block % kBitsPerBitmapBlock;
  uint8_t& byte = bitmap[4 + bit / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  byte = used ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
  Common::StoreLe32(bitmap, BitmapChecksum(bitmap));
}

// The footer names the newest committed transaction, so the journal reads
// as flushed; the counts come from the newest transaction replayed. When
// every transaction was dropped the counts on disk are kept.
void Reiser4LogReader::UpdateCounts(BlockCache& cache) {
  const uint64_t footerBlock = processor_->MasterBlock() + 4;
  uint8_t* footer = cache.GetBlock(footerBlock, footerBlock);
  Common::StoreLe64(footer + kFooterTx, processor_->JournalHeaderTx());
  if (list_.empty()) return;
  const Transaction& t = list_.back();
  Common::StoreLe64(footer + kFooterFreeBlocks, t.freeBlocks);
  Common::StoreLe64(footer + kFooterFileCount, t.fileCount);
  Common::StoreLe64(footer + kFooterNextOid, t.nextOid);
  processor_->freeBlocks = t.freeBlocks;
  if (!CountsPlausible(processor_->blockCount, t.freeBlocks)) return;
  const uint64_t formatBlock = processor_->MasterBlock() + 1;
  uint8_t* format = cache.GetBlock(formatBlock, formatBlock);
  Common::StoreLe64(format + kFormatFreeBlocks, t.freeBlocks);
  Common::StoreLe64(format + kFormatFileCount, t.fileCount);
  Common::StoreLe64(format + kFormatNextOid, t.nextOid);
}

}  // namespace resizer
