// Used-block copies of processors that cannot resize.
#include "fs/framework/no_resize_fs_processor.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/write_queue.h"

namespace resizer {

// Copies the used blocks of a volume to a destination of the same type, each block keeping its
// number. CalculateParameters has to run before Resize: it checks the source and loads the
// description that sets the copy's block size. Resize then scans the source's bitmap, sizes one
// buffer for data and block numbers, and picks the direction in which an overlapping copy does not
// overwrite blocks still to be read.
void NoResizeFSProcessor::SaveInformation(PartitionInformation* out) {
  FSProcessor::SaveInformation(out);
  out->fsSize = out->declaredSize = uint64_t{sectorsPerBlock} * blockCount;
}

void NoResizeFSProcessor::Format() {
  throw FormatImpossible(OV_PLACE("NoResizeFSProcessor::Format"));
}

bool NoResizeFSProcessor::UsableOnSectorSize(const FSProcessor&, int32_t) const {
  return true;
}

void NoResizeFSProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  if (source == nullptr)
    throw FormatImpossible(OV_PLACE("NoResizeFSProcessor::CalculateParameters"));
  if (source->GetType() != GetType())
    throw ResizeImpossible(OV_PLACE("NoResizeFSProcessor::CalculateParameters"));
  // The checks and conversions work on this scratch description, so a refusal comes before
  // anything is loaded into this processor.
  PartitionInformation scratch;
  source->SaveInformation(&scratch);
  if (scratch.sectorSize != sectorSize) {
    if (!UsableOnSectorSize(*source, sectorSize))
      throw SectorSizeMismatch(OV_PLACE("NoResizeFSProcessor::CalculateParameters"));
    const uint64_t blockBytes =
        uint64_t{scratch.sectorsPerBlock} * static_cast<uint64_t>(scratch.sectorSize);
    if (blockBytes % static_cast<uint64_t>(sectorSize) != 0)
      throw ResizeImpossible(OV_PLACE("NoResizeFSProcessor::CalculateParameters"));
    // A block keeps its bytes and changes its sector count: 8 sectors of 512 bytes become 1 of
    // 4096, while a 1024-byte block was refused above.
    scratch.sectorsPerBlock = static_cast<uint32_t>(blockBytes / static_cast<uint64_t>(sectorSize));
    scratch.sectorSize = sectorSize;
    scratch.fsSize = scratch.declaredSize = scratch.size =
        scratch.blockCount * scratch.sectorsPerBlock;
    scratch.disk = nullptr;
    scratch.start = 0;
  }
  if ((target != nullptr && target->sectorsPerBlock != 0 &&
       static_cast<uint32_t>(target->sectorsPerBlock) != scratch.sectorsPerBlock) ||
      size < scratch.fsSize)
    throw ResizeImpossible(OV_PLACE("NoResizeFSProcessor::CalculateParameters"));
  LoadInformation(&scratch);
}

void NoResizeFSProcessor::CopyAscending(FSProcessor* source, const Bitmap& used, uint64_t last,
                                        uint8_t* buffer, uint64_t* list, uint64_t capacity) {
  WriteQueue queue(list, capacity, buffer, this, source->disk, 1);
  uint64_t next = 0;
  while (next <= last) {
    WriteQueue::Slot& slot = queue.Current();
    uint64_t n = 0;
    for (; next <= last && n < slot.capacity; ++next) {
      if (used.Get(next)) slot.list[n++] = next;
    }
    if (n == 0) break;
    source->ReadBlockList(slot.list, n, slot.data);
    queue.Write(n);
  }
  queue.Flush();
}

// Serves a destination that starts inside the source's used range: going down, each write lands on
// blocks already read or on none. The list is filled from its end, so a batch is still in
// ascending order: with capacity 4, used blocks 9, 7 and 4 go to places 3, 2 and 1, and the batch
// starts at place 1. A batch is read whole before it is written.
void NoResizeFSProcessor::CopyDescending(FSProcessor* source, const Bitmap& used, uint64_t last,
                                         uint8_t* buffer, uint64_t* list, uint64_t capacity) {
  uint64_t next = last + 1;  // blocks below `next` are still to copy
  while (next > 0) {
    uint64_t n = 0;
    while (next > 0 && n < capacity) {
      --next;
      if (used.Get(next)) list[capacity - 1 - n++] = next;
    }
    if (n == 0) break;
    uint64_t* batch = list + (capacity - n);
    source->ReadBlockList(batch, n, buffer);
    WriteBlockList(batch, n, buffer);
  }
}

void NoResizeFSProcessor::Resize(FSProcessor* source) {
  PartitionInformation info;
  source->SaveInformation(&info);
  const bool sameDisk = Fdisk::SameDisk(source->disk, disk);
  if (sameDisk && source->start == start) return;
  Bitmap used;
  source->GetBitmap(&used);
  uint64_t last = 0, count = 0;
  bool any = false;
  for (uint64_t i = 0; i < used.Count(); ++i) {
    if (used.Get(i)) last = i, ++count, any = true;
  }
  countedSectors = count * sectorsPerBlock;
  progress.Start(countedSectors, sectorSize);
  if (!any) {
    CheckSectorsCopied();
    return;
  }
  // Each block costs its data plus 8 bytes for its list entry, so 4096-byte blocks give at most
  // 4088 per buffer.
  const uint64_t blockBytes = uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
  // At most the used blocks: a small copy takes a small buffer.
  const uint64_t capacity =
      std::max<uint64_t>(std::min(16 * 1024 * 1024 / (blockBytes + 8), count), 4);
  const uint64_t alignment = static_cast<uint64_t>(std::max(source->sectorSize, sectorSize));
  RawBuffer buffer;  // declared before the queue, which joins its worker first
  buffer.Allocate(capacity * blockBytes + capacity * 8, alignment);
  auto* list = reinterpret_cast<uint64_t*>(buffer.Data() + capacity * blockBytes);
  // The end is exclusive: a source at 100 with last used block 9 and 8 sectors per block ends at
  // 180. A destination at 150 on the same disk is copied downwards, one at 180 upwards.
  const uint64_t sourceEnd = source->start + (last + 1) * source->sectorsPerBlock;
  if (!sameDisk || source->start >= start || start >= sourceEnd)
    CopyAscending(source, used, last, buffer.Data(), list, capacity);
  else
    CopyDescending(source, used, last, buffer.Data(), list, capacity);
  CheckSectorsCopied();
}

}  // namespace resizer
