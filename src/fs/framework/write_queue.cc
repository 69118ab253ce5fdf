// Write queue.
#include "fs/framework/write_queue.h"

namespace resizer {

namespace {

// Carries filled slots to the destination's WriteBlockList, either directly in Write or through a
// job queue whose jobs are pointers to the slots. The slots are used as a ring, so the caller
// alternates Current and Write and ends with Flush.
class WriteThread : public JobQueue::Thread {
 public:
  explicit WriteThread(FSProcessor* destination) : destination_(destination) {}
  void Process(void* job) override {
    auto* slot = static_cast<WriteQueue::Slot*>(job);
    destination_->WriteBlockList(slot->list, slot->count, slot->data);
  }
  // Nothing to free: a job points into the WriteQueue's own slots_ array.
  void ReleaseJob(void*) override {}

 private:
  FSProcessor* destination_;
};

}  // namespace

uint32_t WriteQueue::BuffersCount(FSProcessor* destination, Fdisk::SimpleDisk* sourceDisk) {
  return Fdisk::SameDisk(destination->disk, sourceDisk) ? 1 : kSlots;
}

WriteQueue::WriteQueue(uint64_t* blockList, uint64_t capacity, uint8_t* data,
                       FSProcessor* destination, Fdisk::SimpleDisk* sourceDisk, uint64_t stride)
    : destination_(destination) {
  if (BuffersCount(destination, sourceDisk) == 1) {
    slots_[0] = Slot{data, blockList, capacity, 0};
    return;
  }
  const uint64_t blockBytes =
      uint64_t{destination->sectorsPerBlock} * static_cast<uint64_t>(destination->sectorSize);
  uint64_t remaining = capacity;
  // Dividing what remains by the slots left uses the whole capacity: 10 blocks become slots of 2,
  // 2, 3 and 3.
  for (uint32_t n = kSlots; n >= 1; --n) {
    const uint64_t d = remaining / n;
    slots_[kSlots - n] = Slot{data, blockList, d, 0};
    data += d * blockBytes;
    blockList += d * stride;
    remaining -= d;
  }
  slotCount_ = kSlots;
  queue_ = std::make_unique<StandaloneJobQueue>(new WriteThread(destination), kSlots);
}

WriteQueue::~WriteQueue() = default;

WriteQueue::Slot& WriteQueue::Current() {
  // One free place is enough, because the slot at current_ is the one queued longest ago.
  if (queue_) queue_->GetController()->Wait(1);
  return slots_[current_];
}

void WriteQueue::Write(uint64_t n) {
  Slot& slot = slots_[current_];
  // Set before the slot is queued, as the worker reads it from there.
  slot.count = n;
  if (!queue_) {
    destination_->WriteBlockList(slot.list, n, slot.data);
    return;
  }
  queue_->NewJob(&slot);
  current_ = (current_ + 1) % kSlots;
}

void WriteQueue::Flush() {
  if (queue_) queue_->GetController()->Wait(kSlots);
}

}  // namespace resizer
