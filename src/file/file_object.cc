// The error slot and the default request channel of every file object.
#include "file/file_object.h"

#include <utility>

file_object::~file_object() = default;

void file_object::IOCTL(IoctlRequest* /*request*/) {
  if (InError()) return;
  SetFileError(kFileNotSupported, OV_PLACE("IOCTL"));
}

Common::Error file_object::TakeError() {
  Common::Error taken = std::move(error);
  error = Common::NoError();
  return taken;
}
