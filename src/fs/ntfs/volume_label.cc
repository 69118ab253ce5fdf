// The volume label ($VOLUME_NAME of $Volume) and the dirty flag
// ($VOLUME_INFORMATION of $Volume).
#include <cstring>

#include "common/byte_order.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

// The longest label written to the volume, in UTF-16 units.
constexpr uint32_t kLabelVolumeUnits = 32;

// Returns bytes, not units: a label of 4 units gives 8. Text without a zero in its first 32 units
// is cut there, so it needs no terminator.
uint32_t NTFSProcessor::LabelLength(const char16_t* label) {
  for (uint32_t i = 0; i < kLabelVolumeUnits; ++i)
    if (label[i] == 0) return 2 * i;
  return 2 * kLabelVolumeUnits;
}

void NTFSProcessor::SetVolumeLabel(TargetParameters* target) {
  MinimalReadControlStructures();
  ResetCancelFlag();
  if (target->labelGiven) {
    if (!SetLabelInVolumeRecord(target->label))
      throw UnableToSetVolumeLabel(OV_PLACE("SetVolumeLabel"));
    // Copied only once the record is saved, so a failure leaves the old label in memory.
    std::memcpy(label, target->label, sizeof label);
  }
  if (target->markDirty) MarkVolumeDirty();
}

bool NTFSProcessor::SetLabelInVolumeRecord(const char16_t* text) {
  FileRecord record(*this, false);
  record.Load(kRecordVolume);
  File file(record);
  FileRecord* holder = nullptr;
  uint8_t* a = file.FindAttr(&holder, kAttrVolumeName, 0, nullptr, 0);
  if (a == nullptr || AttrNonResident(a)) return false;
  const uint32_t n = LabelLength(text);
  try {
    // Growing the value may find no room in the record; the caller then gets false and nothing is
    // saved.
    a = holder->ResizeAttribute(a, AttrValueOffset(a) + n, false);
  } catch (const FullCopyingRequired&) {
    return false;
  }
  // The resize is given the attribute's total length, so the value's own length is set here.
  Common::StoreLe32(a + 0x10, n);
  uint8_t* value = AttrValue(a);
  for (uint32_t i = 0; i < n / 2; ++i) Common::StoreLe16(value + 2 * i, text[i]);
  holder->Save();
  return true;
}

void NTFSProcessor::MarkVolumeDirty() {
  FileRecord record(*this, false);
  record.Load(kRecordVolume);
  File file(record);
  FileRecord* holder = nullptr;
  uint8_t* a = file.FindAttr(&holder, kAttrVolumeInformation, 0, nullptr, 0);
  if (a == nullptr || AttrNonResident(a) || AttrValueLength(a) <= 11) return;
  // Bit 0 of the flags is the dirty bit; the others are kept. A missing or short attribute is
  // passed over silently above.
  AttrValue(a)[10] |= 1;
  holder->Save();
}

}  // namespace resizer
