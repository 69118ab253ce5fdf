// Overlapped writing of a copy: the caller's copy buffer and block-number
// array are cut into slots; each filled slot is written to the destination
// with WriteBlockList, at once when source and destination are one disk
// (no seeking between concurrent reads and writes), else on the worker of a
// four-place job queue while the caller reads the next slot.
//
// Producer protocol: Current() (which waits for the slot to be free), fill
// its data and list, Write(n); at the end Flush().
#pragma once

#include <cstdint>
#include <memory>

#include "fs/framework/fs_processor.h"
#include "fs/framework/job_queue.h"

namespace resizer {

class WriteQueue {
 public:
  struct Slot {
    uint8_t* data = nullptr;
    uint64_t* list = nullptr;
    uint64_t capacity = 0;  // blocks
    uint64_t count = 0;
  };

  WriteQueue(uint64_t* blockList, uint64_t capacity, uint8_t* data, FSProcessor* destination,
             Fdisk::SimpleDisk* sourceDisk, uint64_t stride);
  // Stops the writer after the write in hand.
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  static uint32_t BuffersCount(FSProcessor* destination, Fdisk::SimpleDisk* sourceDisk);

  // The slot to fill next, once its previous write is done.
  Slot& Current();
  // Writes the current slot's first n blocks and moves to the next slot.
  void Write(uint64_t n);
  // Waits until every queued write is done; throws the first write error.
  void Flush();
  bool Queued() const { return queue_ != nullptr; }
  uint32_t SlotCount() const { return slotCount_; }
  const Slot& SlotAt(uint32_t i) const { return slots_[i]; }

 private:
  static constexpr uint32_t kSlots = 4;
  FSProcessor* destination_;
  std::unique_ptr<StandaloneJobQueue> queue_;
  Slot slots_[kSlots];
  uint32_t slotCount_ = 1;
  uint32_t current_ = 0;
};

}  // namespace resizer
