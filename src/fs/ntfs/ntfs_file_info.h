// One entry of an NTFS file listing as the listing sink sees it: the
// directory index entry (its $FILE_NAME key) and the path it was found
// under. The short name and the link count are read from the file's record
// only when the sink asks for them. Lives for one sink call.
#pragma once

#include <cstdint>

#include "fs/framework/backup_file_info.h"

namespace resizer {
class NTFSProcessor;
}

namespace resizer::ntfs {

class FileRecord;

class FileInfo : public BackupFileInfo {
 public:
  // `key` is the entry's $FILE_NAME key; `dosKey` the key of the same
  // record's DOS-name entry in the same buffer, or null. `record` is the
  // walk's spare record object, into which the lookups load the file.
  FileInfo(uint64_t reference, const char16_t* path, const char16_t* name, const uint8_t* key,
           const uint8_t* dosKey, bool win32Name, FileRecord& record, int32_t tag);

  void Next() override;
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return name_; }
  const char16_t* GetShortName() override;
  uint64_t Size() override;
  uint64_t GetAllocatedSize() override;
  FileType GetFileType() override;
  int64_t GetModificationTime() override;
  int64_t GetCreationTime() override;
  int64_t GetAccessTime() override;
  int32_t GetDOSAttributes() override;
  bool IsHidden() override;
  uint32_t GetLinkCount() override;
  uint64_t GetFileId() override { return reference_; }
  int32_t GetTag() override { return tag_; }
  const void* GetNameData() override { return path_; }

  // NTFS time (100 ns units since 1601) to seconds since 1970, unsigned.
  static int64_t ToUnixSeconds(uint64_t ntfsTime);

 private:
  // Loads the entry's record into the walk's record object.
  void LoadRecord();
  // The first resident DOS name of the loaded record (or, for a file with
  // several names, of its attribute list) under this entry's parent.
  void FindShortName();
  // Takes `key`'s name as the short name when it is a DOS name under the
  // same parent; true when taken.
  bool TakeShortName(const uint8_t* key, uint32_t keyLength);

  uint64_t reference_;
  const char16_t* path_;
  const char16_t* name_;
  const uint8_t* key_;
  char16_t shortName_[16] = {};
  bool shortNamePending_ = false;
  int64_t linkCount_ = -1;
  FileRecord& record_;
  int32_t tag_;
};

}  // namespace resizer::ntfs
