// Moving blocks to new places in batches, guarded against overwriting
// source blocks not read yet. Shared by the relocating resizes (ReiserFS,
// NTFS); each names its own refusal text.
//
// The blocks are taken in a fixed order (a split rank: ranks below it from
// the highest down, then the rest upwards), read and updated a batch at a
// time, and held until writing them overwrites no source block still to be
// read. When source and destination share a disk, a plan is first played
// through without reading or writing (Plan), so that an order that cannot
// complete is refused before the first write; Run checks every write again.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

struct MoveGeometry {
  uint64_t sourceStart = 0;       // sectors on the disk
  uint64_t destinationStart = 0;  // sectors on the disk
  uint64_t sectorsPerBlock = 1;
  uint64_t sourceBlocks = 0;
  // Source and destination share the disk and overlap: guard every write.
  bool guarded = false;
};

class BlockMover {
 public:
  // The source block of a rank.
  using BlockOfRank = std::function<uint64_t(uint64_t rank)>;
  // Destination block of a source block.
  using Map = std::function<uint64_t(uint64_t block)>;
  // Reads source blocks, updates them and turns the list into destination
  // blocks.
  using ReadUpdate = std::function<void(uint64_t* blocks, uint64_t n, uint8_t* data)>;
  using WriteList = std::function<void(const uint64_t* blocks, uint64_t n, uint8_t* data)>;

  // `unread`: the source blocks to move (copied); `capacity`: blocks held
  // at most; `refusal`: the internal error's text when the order cannot
  // complete.
  BlockMover(const MoveGeometry& geometry, const Bitmap& unread, uint64_t capacity,
             uint32_t blockBytes, uint32_t alignment, const char* refusal);

  // Plays the order through and keeps the smallest batch (from 1 MiB of
  // blocks, doubling up to the capacity) with which it completes; throws
  // the remap error when even the capacity cannot.
  void Plan(uint64_t count, uint64_t split, const BlockOfRank& blockOf, const Map& map);
  // Moves the blocks with the batch the plan chose (without a plan, the
  // first try's); the batch's memory is freed on return.
  void Run(uint64_t count, uint64_t split, const BlockOfRank& blockOf, const ReadUpdate& read,
           const WriteList& write);
  // Blocks one batch holds.
  uint64_t Capacity() const { return capacity_; }

 private:
  bool Walk(uint64_t count, uint64_t split, const BlockOfRank& blockOf);
  bool Take(uint64_t block);
  void Process();
  bool Blocked(uint64_t destination) const;
  uint64_t WriteReady();
  [[noreturn]] void Refuse() const;

  MoveGeometry g_;
  uint64_t most_;
  uint64_t capacity_;
  uint32_t blockBytes_;
  uint32_t alignment_;
  const char* refusal_;
  bool dryRun_ = true;
  const Map* map_ = nullptr;
  const ReadUpdate* read_ = nullptr;
  const WriteList* write_ = nullptr;
  uint64_t held_ = 0;    // read and updated, not yet written
  uint64_t filled_ = 0;  // taken, not yet read
  RawBuffer data_;
  std::vector<uint64_t> list_;
  Bitmap initial_;
  Bitmap pending_;  // source blocks not read yet
};

}  // namespace resizer
