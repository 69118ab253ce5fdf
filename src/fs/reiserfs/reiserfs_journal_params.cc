// The journal parameters every writer of a ReiserFS volume puts in both
// the superblock and the journal header, held to the kernel driver's rules.
#include "fs/reiserfs/reiserfs_journal_params.h"

#include <cstring>

#include "common/byte_order.h"
#include "fs/reiserfs/reiserfs_layout.h"

namespace resizer::reiserfs {

namespace {

// Offsets within the 32 bytes of parameters (superblock byte 12 on).
constexpr uint32_t kJpSize = kSbJournalSize - kSbJournalStart;
constexpr uint32_t kJpTransMax = kSbJournalTransMax - kSbJournalStart;
constexpr uint32_t kJpMaxBatch = kSbJournalMaxBatch - kSbJournalStart;
constexpr uint32_t kJpCommitAge = kSbJournalCommitAge - kSbJournalStart;
constexpr uint32_t kJpTransAge = kSbJournalTransAge - kSbJournalStart;
// The limits: the transaction limit, the magic, the batch and the two ages.
constexpr uint32_t kJpLimits = kJpTransMax;
constexpr uint32_t kJpLimitBytes = kSbJournalParamBytes - kJpLimits;

// The driver's bounds are set for 4 KiB blocks and divided down for
// smaller ones.
constexpr uint32_t kStandardBlock = 4096;
constexpr uint32_t kTransMaxDefault = 1024;
constexpr uint32_t kTransMinDefault = 256;
constexpr uint32_t kMaxBatchDefault = 900;
constexpr uint32_t kMinRatio = 2;  // journal blocks per transaction, at least
constexpr uint32_t kMaxCommitAge = 30;

uint32_t Ratio(uint32_t blockSize) {
  return blockSize < kStandardBlock ? kStandardBlock / blockSize : 1;
}

}  // namespace

bool KernelAcceptsJournalParams(const uint8_t* params, uint32_t blockSize, uint32_t journalBlocks) {
  const uint32_t max = Common::LoadLe32(params + kJpTransMax);
  if (max == 0) return blockSize == kStandardBlock;
  const uint32_t ratio = Ratio(blockSize);
  if (max > kTransMaxDefault / ratio || max < kTransMinDefault / ratio ||
      journalBlocks / max < kMinRatio)
    return false;
  return Common::LoadLe32(params + kJpMaxBatch) ==
         uint64_t{max} * kMaxBatchDefault / kTransMaxDefault;
}

void StoreDefaultJournalLimits(uint8_t* params, uint32_t blockSize, uint32_t journalBlocks) {
  uint32_t max = kTransMaxDefault / Ratio(blockSize);
  // A journal too small for the default limit gets the largest limit it
  // holds twice (a journal below the lower bound has none the driver takes;
  // the writers never make one).
  if (journalBlocks / max < kMinRatio) max = journalBlocks / kMinRatio;
  Common::StoreLe32(params + kJpTransMax, max);
  Common::StoreLe32(params + kJpMaxBatch, max * kMaxBatchDefault / kTransMaxDefault);
  Common::StoreLe32(params + kJpCommitAge, kMaxCommitAge);
  // The driver keeps a transaction age of its own; mkreiserfs writes none.
  Common::StoreLe32(params + kJpTransAge, 0);
}

void SettleJournalParams(uint8_t* superblockParams, const uint8_t* headerParams,
                         uint32_t blockSize) {
  const uint32_t journalBlocks = Common::LoadLe32(superblockParams + kJpSize);
  if (KernelAcceptsJournalParams(headerParams, blockSize, journalBlocks)) {
    std::memcpy(superblockParams + kJpLimits, headerParams + kJpLimits, kJpLimitBytes);
  } else if (!KernelAcceptsJournalParams(superblockParams, blockSize, journalBlocks)) {
    StoreDefaultJournalLimits(superblockParams, blockSize, journalBlocks);
  }
}

}  // namespace resizer::reiserfs
