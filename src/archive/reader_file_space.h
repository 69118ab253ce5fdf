// The directories an archive reader opens its volumes in: the caller's
// directory (reopened, through which every path is resolved) and the
// directory that holds the volumes, which a callback may move elsewhere.
#pragma once

#include <memory>

#include "file/dir.h"
#include "file/file_object.h"

namespace backupmedia {

class ReaderFileSpace : public file_object {
 public:
  // Takes `base` over; no volume directory until MoveTo succeeds.
  explicit ReaderFileSpace(std::unique_ptr<i_dir> base);
  ~ReaderFileSpace() override;

  // Opens the directory of `path` through the base directory (advancing
  // `path` to its last component) and makes it the volume directory, unless
  // it is the same directory as the current one. The base directory's error
  // (or none) moves into this object's slot. False when nothing opened.
  bool MoveTo(const char16_t*& path);

  std::unique_ptr<i_dir> baseDir;     // the caller's directory, opened again as "."
  std::unique_ptr<i_dir> volumesDir;  // where the volumes are opened; null before MoveTo
  MediaKind mediaKind = kMediaOther;  // of volumesDir
};

}  // namespace backupmedia
