// Update sequences of MFT records and index buffers.
#include "fs/ntfs/update_sequence.h"

#include "common/byte_order.h"
#include "fs/ntfs/ntfs_layout.h"

namespace resizer::ntfs {

// Swaps the last two bytes of each stride with an array in the record's head. UnpatchRecord checks
// and restores a record after reading; PatchRecord does the reverse before writing and uses the
// header's offset and count unchecked, so the record must have passed UnpatchRecord first.
bool UnpatchRecord(uint8_t* record, uint32_t minimumOffset, uint32_t size) {
  const uint32_t strides = size / kUsaStride;
  if (strides == 0) return false;
  const uint32_t offset = Common::LoadLe16(record + kRecUsaOffset);
  const uint32_t count = Common::LoadLe16(record + kRecUsaCount);
  if (count != strides + 1) return false;
  // The array (count entries) must end before the first stride's last two bytes.
  if (offset < minimumOffset || 2 * strides > 508 || offset > 508 - 2 * strides) return false;
  const uint16_t sequence = Common::LoadLe16(record + offset);
  for (uint32_t k = 0; k < strides; ++k) {
    uint8_t* tail = record + (k + 1) * kUsaStride - 2;
    if (Common::LoadLe16(tail) != sequence) return false;
    // Entry 0 is the sequence number, so stride k's true bytes are in entry k + 1.
    Common::StoreLe16(tail, Common::LoadLe16(record + offset + 2 * (k + 1)));
  }
  return true;
}

void PatchRecord(uint8_t* record) {
  const uint32_t offset = Common::LoadLe16(record + kRecUsaOffset);
  const uint32_t count = Common::LoadLe16(record + kRecUsaCount);
  uint16_t sequence = static_cast<uint16_t>(Common::LoadLe16(record + offset) + 1);
  if (sequence == 0) sequence = 1;
  Common::StoreLe16(record + offset, sequence);
  // The count includes the sequence number: 3 means two strides, with tails at 510 and 1022.
  for (uint32_t k = 0; k + 1 < count; ++k) {
    uint8_t* tail = record + (k + 1) * kUsaStride - 2;
    Common::StoreLe16(record + offset + 2 * (k + 1), Common::LoadLe16(tail));
    Common::StoreLe16(tail, sequence);
  }
}

}  // namespace resizer::ntfs
