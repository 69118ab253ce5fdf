// i_dir::iterator: the cursor over the entries of a directory and, at the
// same time, the description of the entry it stands on.
//
// A new iterator already stands on the first entry. While it holds no error
// the caller reads the entry and calls Next; after the last entry Next stores
// 0x40002 (kFileEndOfFile) "The end of the file has been reached.", which callers take as the
// normal end (any other code is a failure of the listing). Next on an
// iterator in error does nothing. Texts returned by the getters stay valid
// until the iterator moves or is destroyed. None of the defaults stores an
// error; an iterator in error answers with the defaults, and Size and
// GetFileType with 0.
#pragma once

#include <cstdint>

#include "file/dir.h"
#include "file/dir_types.h"

class i_dir::iterator : public virtual file_object {
 public:
  ~iterator() override;
  // Moves to the following entry; 0x40002 (kFileEndOfFile) after the last.
  virtual void Next() = 0;
  // A new identifier of the entry, owned by the caller; null when it has none.
  virtual file_identifier* GetIdentifier() = 0;
  virtual const char16_t* GetName() = 0;
  // The 8.3 name where the file system keeps one. Default: null.
  virtual const char16_t* GetShortName();
  // Default: GetName.
  virtual const char16_t* GetLongName();
  // Size in bytes.
  virtual uint64_t Size() = 0;
  // Bytes allocated on the medium. Default: Size.
  virtual uint64_t GetAllocatedSize();
  virtual FileType GetFileType() = 0;
  // Times in milliseconds since 1970-01-01 UTC; 0 = unknown (the default).
  virtual int64_t GetModificationTime();
  virtual int64_t GetChangeTime();
  virtual int64_t GetCreationTime();
  virtual int64_t GetAccessTime();
  // Attribute bits; -1 = unknown (the default).
  virtual int32_t GetDOSAttributes();
  // The full POSIX mode (type and permission bits); -1 = unknown (the default).
  virtual int32_t GetUnixPermissions();
  // Default: false.
  virtual bool IsHidden();
  // -1 = unknown (the default).
  virtual int32_t GetUnixUser();
  virtual int32_t GetUnixGroup();
  // Default: 1.
  virtual uint32_t GetLinkCount();
  // Default: 0.
  virtual uint32_t GetDeviceMajor();
  virtual uint32_t GetDeviceMinor();
  // Inode or file-record number. Default: 0.
  virtual uint64_t GetFileId();
  // The target text of a symbolic link; null when the entry is no link (the default).
  virtual const char16_t* GetSymLinkTarget();
};
