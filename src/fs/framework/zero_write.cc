// Zeroing a range of a processor's partition.
#include "fs/framework/zero_write.h"

#include "fs/framework/fs_errors.h"

namespace resizer {

// Checks the range, has the disk zero it, then does the processor's write accounting; a cancel is
// noticed only after the sectors are zeroed and counted.
void WriteZeroSectors(FSProcessor& p, uint64_t firstSector, uint64_t count) {
  // Testing count first keeps the subtraction from wrapping: with size 100 and count 8, first
  // sector 92 passes and 93 throws.
  if (count > p.size || firstSector > p.size - count)
    ThrowInternal("Internal error: attempt to write outside partition",
                  OV_PLACE("WriteZeroSectors"));
  if (p.disk == nullptr)
    ThrowInternal("Internal error: processor is not placed on a disk",
                  OV_PLACE("WriteZeroSectors"));
  ++p.attemptedWrites;
  if (Common::Error result = p.disk->ZeroSectors(p.start + firstSector, count)) {
    Common::Error error = WriteError(OV_PLACE("WriteZeroSectors"));
    error.SetCause(result);
    throw error;
  }
  p.writtenSectors += count;
  if (p.CancelRequested()) throw Canceled(OV_PLACE("WriteZeroSectors"));
  p.progress.Advance(p.writtenSectors);
}

}  // namespace resizer
