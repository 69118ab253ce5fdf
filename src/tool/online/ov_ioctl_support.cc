// The "GVIN" answer of the image frame.
#include "tool/online/ov_ioctl_support.h"

#include "archive/archive_requests.h"
#include "file/file_error.h"

namespace Backup::Online {

OVIoctlSupport::OVIoctlSupport(std::unique_ptr<ri_file> frame) : RIFileDelegate(std::move(frame)) {
  // An error the frame already carries moves up here, where the InError check in IOCTL can see it;
  // a null frame is passed over.
  if (ri_file* inner = GetObject()) error = inner->TakeError();
}

OVIoctlSupport::~OVIoctlSupport() = default;

void OVIoctlSupport::IOCTL(IoctlRequest* request) {
  if (request == nullptr) {
    SetFileError(kFileInvalidUsage, OV_PLACE("IOCTL"));
    return;
  }
  if (request->code != IoctlCode::GVIN) {
    RIFileDelegate::IOCTL(request);
    return;
  }
  if (InError()) return;
  auto* volume = static_cast<backupmedia::VolumeInfoRequest*>(request);
  const int64_t size = Size();
  if (InError()) return;
  // Valid positions run from 0 to size - 1: with a size of 100, position 99 is answered and 100 is
  // refused, and an empty image refuses every position.
  if (volume->position < 0 || volume->position >= size) {
    SetFileError(kFileEndOfFile, OV_PLACE("IOCTL"));
    return;
  }
  volume->start = 0;
  volume->length = static_cast<uint64_t>(size);
  volume->index = 1;
}

}  // namespace Backup::Online
