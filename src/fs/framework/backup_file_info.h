// One entry of a processor's file listing and the caller's listing sink.
#pragma once

#include <cstdint>

#include "file/dir_iterator.h"

class BackupFileInfo : public i_dir::iterator {
 public:
  // The listing tag the request passed to TraverseDirectoryTree.
  virtual int32_t GetTag() = 0;
  // The entry's name as the processor holds it.
  virtual const void* GetNameData() = 0;
};

namespace resizer {

// What the sink wants done with an entry; any other value cancels the listing.
enum FilterDecision : int32_t {
  IncludeFile = 0,
  IncludeAndEnter = 1,
  IncludeTree = 2,
  Exclude = 3,
  EnterOnly = 4,
};

class FileFilterCallback {
 public:
  virtual ~FileFilterCallback() = default;
  virtual int32_t OnFile(BackupFileInfo& entry) = 0;
};

}  // namespace resizer
