// Reading an entry's file-system flags through its "GUFL" IOCTL.
#include "file/file_flags.h"

#include <memory>

#include "file/posix_requests.h"

Common::Error GetFileSystemFlags(i_dir* dir, const char16_t* name, uint32_t& flags) {
  std::unique_ptr<i_file> file(dir->OpenI(name, true));
  if (!file) return dir->TakeError();
  FileFlagsRequest request;
  request.code = IoctlCode::GUFL;
  request.flags = 0;
  file->IOCTL(&request);
  flags = request.flags;
  return file->TakeError();
}
