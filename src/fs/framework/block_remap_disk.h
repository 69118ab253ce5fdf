// Reading a journaled volume as if its journal had been replayed.
//
// A journal replay records, per home block, where the journal holds its
// newest copy (RemapTable); BlockRemapDisk then serves every remapped block
// from the journal and every other block from the volume, and Commit writes
// the journal's copies home. Every transfer, including the journal locations
// and home blocks that Commit takes from the table, is checked against the
// volume (or the disk) before anything is read or written.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/framework/simple_disk.h"

namespace resizer {

class RemapTable {
 public:
  static constexpr uint64_t kRemoved = ~uint64_t{0};

  // Appends a pending entry; location kRemoved removes the block.
  void Add(uint64_t block, uint64_t location, bool escaped);
  // Folds the pending entries into the committed ones: the latest entry of
  // a block wins, and a removal in a batch beats every addition of that batch.
  void Merge();
  uint64_t Get(uint64_t i) const;
  uint64_t GetWhere(uint64_t i) const;
  bool GetEscaped(uint64_t i) const;
  uint64_t GetUncommited(uint64_t i) const;
  // The first committed entry whose block is not below `block`; false and
  // all ones when there is none.
  bool Find(uint64_t block, uint64_t* found, uint64_t* location, bool* escaped) const;
  // Index of that entry; CommittedCount() when there is none.
  size_t LowerBound(uint64_t block) const;

  uint32_t CommittedCount() const { return static_cast<uint32_t>(committed_.size()); }
  uint32_t PendingCount() const { return static_cast<uint32_t>(pending_.size()); }
  void Clear();

 private:
  struct Committed {
    uint64_t block, location;
    bool escaped;
  };
  struct Pending {
    uint64_t block, location;
    bool escaped;
    uint32_t sequence;
  };
  std::vector<Committed> committed_;
  std::vector<Pending> pending_;
};

class BlockRemapDisk : public Fdisk::JournalReplayDisk {
 public:
  // Takes the table over (the caller's is left empty). `partitionSectors`
  // bounds the volume; 0 lets it reach the end of the disk.
  BlockRemapDisk(Fdisk::SimpleDisk* disk, uint64_t partitionStart, uint32_t sectorsPerBlock,
                 RemapTable& table, uint64_t partitionSectors = 0);

  Common::Error IoOp(int32_t operation, uint64_t firstSector, void* buffer,
                     uint64_t count) override;
  Common::Error Commit() override;
  // Base: escaped journal blocks are not supported.
  void Unescape(void* block) override;

  // I/O on the underlying disk relative to the partition start; throws
  // ReadError or WriteError with the disk's error as cause.
  void PerformIoOp(int32_t operation, uint64_t sector, uint64_t count, void* buffer);
  // Flushes the underlying disk; throws WriteError with its error as cause.
  void FlushDisk();
  const RemapTable& Table() const { return table_; }

 private:
  void ReadRemapped(uint64_t relative, uint64_t count, uint8_t* out);
  void CheckInside(uint64_t sector, uint64_t count, const char* where);
  void CommitBatch(size_t first, size_t n, uint8_t* buffer);

  uint32_t sectorsPerBlock_;
  uint64_t partitionStart_;
  uint64_t partitionSectors_;  // the bound of every relative transfer
  Fdisk::SimpleDisk* disk_;
  RemapTable table_;
};

}  // namespace resizer
