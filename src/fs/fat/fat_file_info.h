// One entry of a FAT listing as the listing sink sees it: the directory
// entry with its position on the volume, its allocated size and its path.
#pragma once

#include <cstdint>

#include "common/wstring.h"
#include "fs/framework/backup_file_info.h"

namespace resizer {

class FATFileInfo : public BackupFileInfo {
 public:
  FATFileInfo(int32_t tag, const uint8_t* entry, uint64_t position, uint64_t allocated,
              WString path, size_t nameStart, WString shortName);

  void Next() override;
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return path_.c_str() + nameStart_; }
  const char16_t* GetShortName() override;
  uint64_t Size() override;
  uint64_t GetAllocatedSize() override { return allocated_; }
  FileType GetFileType() override;
  int64_t GetModificationTime() override;
  int64_t GetCreationTime() override;
  int64_t GetAccessTime() override;
  int32_t GetDOSAttributes() override { return entry_[11]; }
  bool IsHidden() override { return (entry_[11] & 0x02) != 0; }
  uint64_t GetFileId() override { return position_; }
  int32_t GetTag() override { return tag_; }
  const void* GetNameData() override { return path_.c_str(); }

 private:
  int32_t tag_;
  uint8_t entry_[32];
  uint64_t position_;
  uint64_t allocated_;
  WString path_;
  size_t nameStart_;
  WString shortName_;
};

}  // namespace resizer
