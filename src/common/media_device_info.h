// The record of one removable-media device (an optical drive or recorder, a
// tape drive, the backup server). The archive's target resolution reads it,
// the Linux disk support fills it for optical drives and the removable-media
// writers for tapes; it lives here, below all three.
#pragma once

#include <cstdint>
#include <string>

#include "common/wstring.h"

namespace backupmedia {

// One removable-media device.
struct MediaDeviceInfo {
  uint32_t kind = 0;           // 128 backup server, 133 and 134 optical, 135 tape
  std::string devicePath;      // "-dev=" + generic node (optical), the node (tape)
  WString displayName;         // compared with a directory's path
  bool noNameCompare = false;  // the display name takes no part in matching
  std::string vendor;
  std::string product;
  std::string revision;
};

}  // namespace backupmedia
