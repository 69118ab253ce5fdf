// The image frame as the upload sees it: a frame file that answers the
// volume query "GVIN" as if the whole image were volume 1, starting at 0.
// Every other request, and every other operation, goes to the frame file
// (and from there to the archive reader beneath, in content positions).
#pragma once

#include <memory>

#include "file/guarded_delegate.h"

namespace Backup::Online {

class OVIoctlSupport
    : public FileManagement::RIFileDelegate<FileManagement::Traits::Reference<ri_file, 0>> {
 public:
  // Takes over the image's frame file; its pending error moves in.
  explicit OVIoctlSupport(std::unique_ptr<ri_file> frame);
  ~OVIoctlSupport() override;

  // "GVIN": start 0, length Size, volume 1 for a position inside the image,
  // else 0x40002 (kFileEndOfFile) "The end of the file has been reached.". Other codes are
  // forwarded.
  void IOCTL(IoctlRequest* request) override;
};

}  // namespace Backup::Online
