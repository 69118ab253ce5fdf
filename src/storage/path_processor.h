// Path processors: the translation between the slash-separated paths of the
// storage directories and the flat store of the gateway.
//
// The gateway has no directories. It keeps each file under a storage name
// and a suffix (UTF-8 strings) and lists files by a prefix of its listing
// keys. A path processor answers, for one path, whether the path means
// anything in the storage, which name and suffix a file path stands for,
// which prefix lists a directory path and which directory entry a listed key
// yields there. The layout depends on the certificate's owner: the
// administrator layout (full names), the enterprise layout (a brand) and the
// consumer layout (everyone else). In the enterprise and consumer layouts a
// path has at most two levels: the root, a box below it, and files in a box.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/wstring.h"
#include "storage/client_settings.h"
#include "storage/serialize.h"

namespace QStorage::File {

// The description of one directory entry, as the storage directory and its
// iterators hand it out.
struct DirEntry {
  uint32_t type = 137;           // 0 file, 128 directory, 137 nothing reported
  int64_t size = -1;             // logical size in bytes; -1 not reported
  int64_t allocatedSize = -1;    // physical size in bytes; -1 not reported
  int64_t modificationTime = 0;  // the gateway's last change time, unchanged
  bool operator==(const DirEntry&) const = default;
};

inline constexpr uint32_t kEntryTypeFile = 0;
inline constexpr uint32_t kEntryTypeDirectory = 128;
inline constexpr uint32_t kEntryTypeUnknown = 137;

// {137, -1, -1, 0}: an entry about which nothing is known.
DirEntry BlankDirEntry();
// {128, 0, 0, 0}: the entry of the storage's top "/".
DirEntry TopDirEntry();
// The file entry of a listing record; sizes above 2^63-1 read as 2^63-1.
DirEntry FileDirEntry(const FileInfoData& info);
// {128, 0, 0, 0}: a directory entry found in a listing.
DirEntry DirectoryDirEntry();

class PathProcessor {
 public:
  virtual ~PathProcessor() = default;
  // The path denotes something in the storage.
  virtual bool IsValidPath() = 0;
  // The listing prefix of the path; false when the path is no directory.
  virtual bool GetFileListPrefix(std::string& prefix) = 0;
  // The entry that one listed key gives in this path's directory; false
  // when it gives none.
  virtual bool ExtractDirEntry(const std::pair<const std::string, FileInfoData>& listed,
                               WString& entry_name, DirEntry& entry) = 0;
  // The storage name and suffix of the path.
  virtual void GetNameAndSuffix(std::string& name, std::string& suffix) = 0;
};

// The processor of `path` for the layout of `info`. Throws 0x4000E (kFileNotSupported) "The
// operation is not supported." for a brand that is not a number 1 to 9999.
std::unique_ptr<PathProcessor> Make(const ClientInfo& info, const WString& path);

// Empties both outputs; when the path denotes something in the storage,
// fills them with its name and suffix. Returns whether it does.
bool PathToStorageName(const ClientInfo& info, const WString& path, std::string& name,
                       std::string& suffix);

// Type 0 gives the file entry of `info`; any other type an entry of that
// type with sizes and time 0.
DirEntry MakeDirEntry(uint32_t type, const FileInfoData& info);

// UTF-16 to UTF-8 up to the first zero unit; 0x4000D (kFileCorrupted) "The file is
// corrupted." when it cannot be converted.
std::string ConvertToQstorage(const WString& text);
// UTF-8 to UTF-16, the whole text; 0x4000D (kFileCorrupted) when it is not valid UTF-8 or
// holds a zero byte (a name is never cut short).
WString ConvertFromQstorage(const std::string& text);

// The components of a path: empty ones and "." vanish, ".." drops the one
// before it (nothing at the top).
std::vector<WString> SplitStoragePath(const WString& path);

}  // namespace QStorage::File
