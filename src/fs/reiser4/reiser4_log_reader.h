// The wandering-log journal of a Reiser4 volume: the committed but
// unflushed transactions between the journal footer and header, their
// validation, and their replay.
//
// A transaction is a header block and a chain of log records; each record
// lists (home, wandered) pairs, the wandered block holding the new contents
// of the home block. Validation runs from the newest transaction to the
// oldest; a transaction that fails is dropped together with every newer
// one, because a newer transaction was written on top of the failed one's
// state. Replay copies each wandered block home, the newest copy of a home
// block winning, and then updates the bitmap blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "fs/framework/block_cache.h"
#include "fs/reiser4/reiser4_processor.h"

namespace resizer {

class Reiser4LogReader {
 public:
  enum class Mode { kAccounting, kWriting };

  explicit Reiser4LogReader(Reiser4Processor* processor) : processor_(processor) {}

  // Loads and validates the transactions, then applies them: in accounting
  // mode to the processor's bitmap only, in writing mode to the volume.
  void ReplayTransactions(Mode mode);

  // What a block is inside the transactions searched by FindTxBlock.
  enum Kind { kNone = 0, kHeader = 1, kRecord = 2, kWandered = 3, kHome = 4 };

 private:
  struct Transaction {
    uint64_t header = 0;
    uint32_t records = 0;
    uint64_t firstRecord = 0;
    uint64_t freeBlocks = 0, fileCount = 0, nextOid = 0;
  };
  struct Role {
    Kind kind = kNone;
    uint64_t partner = 0;
  };
  using RoleMap = std::unordered_map<uint64_t, Role>;

  void LoadTxList();
  void ValidateTransactions();
  // Checks transaction t; throws UnfinishedTransactions on the first fault.
  void ValidateTransaction(const Transaction& t, RoleMap& roles);
  void CheckTxRecords(const Transaction& t, RoleMap& roles, std::vector<uint64_t>* records);
  void CheckEntry(uint64_t home, uint64_t wandered, RoleMap& roles);
  // The role of `block` among the transaction under validation (`roles`)
  // and the validated ones.
  Role FindTxBlock(uint64_t block, const RoleMap& roles) const;
  // The record blocks of a validated transaction, oldest first.
  std::vector<uint64_t> RecordBlocks(const Transaction& t);
  void Account();
  void Write();
  void UpdateBitmapBlock(BlockCache& cache, uint64_t block, bool used);
  void UpdateCounts(BlockCache& cache);
  bool InJournalArea(uint64_t block) const;
  bool InVolume(uint64_t block) const;

  Reiser4Processor* processor_;
  std::vector<Transaction> list_;  // oldest first
  std::vector<uint64_t> chain_;    // every header block walked, dropped ones too
  RoleMap validated_;              // blocks of the transactions that passed
  std::unique_ptr<BlockCache> cache_;
};

}  // namespace resizer
