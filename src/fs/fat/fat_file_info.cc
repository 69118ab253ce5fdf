// Listing entries of the FAT processors.
#include "fs/fat/fat_file_info.h"

#include <cstring>

#include "common/byte_order.h"
#include "file/file_error.h"
#include "fs/fat/fat_entry.h"

namespace resizer {

// Answers a listing sink's questions about a single entry from its own 32-byte copy of the
// directory entry, decoding sizes, type and times on each call. Position, allocated size and names
// are handed in by the creator and returned as they are. An object stands for one entry only, so
// Next reports an error instead of moving on.
FATFileInfo::FATFileInfo(int32_t tag, const uint8_t* entry, uint64_t position, uint64_t allocated,
                         WString path, size_t nameStart, WString shortName)
    : tag_(tag),
      position_(position),
      allocated_(allocated),
      path_(std::move(path)),
      nameStart_(nameStart),
      shortName_(std::move(shortName)) {
  std::memcpy(entry_, entry, sizeof entry_);
}

void FATFileInfo::Next() {
  // An error already set is kept, so the first cause survives.
  if (!InError()) SetFileError(kFileNotSupported, OV_PLACE("FATFileInfo::Next"));
}

const char16_t* FATFileInfo::GetShortName() {
  return shortName_.empty() ? nullptr : shortName_.c_str();
}

uint64_t FATFileInfo::Size() {
  return Common::LoadLe32(entry_ + kEntryFileSize);
}

FileType FATFileInfo::GetFileType() {
  return (entry_[kEntryAttributes] & kAttrDirectory) ? kFileTypeDirectory : kFileTypeRegular;
}

int64_t FATFileInfo::GetModificationTime() {
  const uint16_t date = Common::LoadLe16(entry_ + kEntryModifyDate);
  const uint16_t time = Common::LoadLe16(entry_ + kEntryModifyTime);
  // Date and time both 0 mean that no time was recorded, and decoding them would yield a false
  // date.
  return date == 0 && time == 0 ? 0 : DosTimeToMs(date, time, 0);
}

int64_t FATFileInfo::GetCreationTime() {
  const uint16_t date = Common::LoadLe16(entry_ + kEntryCreateDate);
  const uint16_t time = Common::LoadLe16(entry_ + kEntryCreateTime);
  return date == 0 && time == 0 ? 0 : DosTimeToMs(date, time, entry_[kEntryCreateHundredths]);
}

int64_t FATFileInfo::GetAccessTime() {
  const uint16_t date = Common::LoadLe16(entry_ + kEntryAccessDate);
  // The entry holds no access time, only a date, so the result is local midnight.
  return date == 0 ? 0 : DosTimeToMs(date, 0, 0);
}

}  // namespace resizer
