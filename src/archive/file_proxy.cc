// The forwarding base of the volume-file limiters.
#include "archive/file_proxy.h"

#include "file/file_error.h"

namespace backupmedia {

// Forwards Flush and IOCTL to the owned file and copes with a null one: Flush then stores
// kFileNotSupported, while IOCTL falls back to the base class's own handling.
FileProxy::FileProxy(std::unique_ptr<o_file> inner) : inner_(std::move(inner)) {}

FileProxy::~FileProxy() = default;

void FileProxy::Flush() {
  if (InError()) return;
  if (inner_ == nullptr) {
    SetFileError(kFileNotSupported, OV_PLACE("Flush"));
    return;
  }
  inner_->Flush();
  MoveInnerError();
}

void FileProxy::IOCTL(IoctlRequest* request) {
  if (inner_ == nullptr) {
    file_object::IOCTL(request);
    return;
  }
  inner_->IOCTL(request);
}

}  // namespace backupmedia
