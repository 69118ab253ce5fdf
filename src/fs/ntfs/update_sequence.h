// Update sequences of multi-sector records (MFT records and index buffers):
// on disk the last two bytes of every 512-byte stride hold the sequence
// number and the update array at the record's head keeps their true
// contents, so a torn write shows as a mismatch.
#pragma once

#include <cstdint>

namespace resizer::ntfs {

// Checks and removes the update sequence of a record of `size` bytes whose
// update array lies at an offset of at least `minimumOffset`. False when the
// count or offset is wrong or a stride does not end in the sequence number
// (strides before the failing one stay restored).
bool UnpatchRecord(uint8_t* record, uint32_t minimumOffset, uint32_t size);

// Applies a new update sequence (the number incremented, 0 skipped) before
// the record is written. The header must have passed UnpatchRecord.
void PatchRecord(uint8_t* record);

}  // namespace resizer::ntfs
