// The volume directories of an archive reader.
#include "archive/reader_file_space.h"

#include "file/file_error.h"

namespace backupmedia {

// Resolves volume paths through a base directory and keeps the directory last opened, with
// failures reported in this object's own error slot.
ReaderFileSpace::ReaderFileSpace(std::unique_ptr<i_dir> base) : baseDir(std::move(base)) {}

ReaderFileSpace::~ReaderFileSpace() {
  volumesDir.reset();
  baseDir.reset();
}

bool ReaderFileSpace::MoveTo(const char16_t*& path) {
  if (baseDir == nullptr) {
    SetFileError(kFileNotFound, OV_PLACE("MoveTo"));
    return false;
  }
  std::unique_ptr<i_dir> dir(baseDir->OpenDirOfFile(path));
  // Taken before the null test, so the reason for a failed open survives; kFileNotFound is set
  // only when there was none.
  error = baseDir->TakeError();
  if (dir == nullptr) {
    if (!InError()) SetFileError(kFileNotFound, OV_PLACE("MoveTo"));
    return false;
  }
  if (volumesDir != nullptr && volumesDir->CompareDir(dir.get()) == 0) return true;
  volumesDir = std::move(dir);
  mediaKind = volumesDir->GetMediaKind();
  return true;
}

}  // namespace backupmedia
