// The tape drives of the machine as removable-media device records (kind
// 135): every no-rewind node of the SCSI and OnStream tape drivers under
// /dev/tapes (or /devfs/tapes) and /dev/nst0 to /dev/nst8, each drive once,
// with the vendor, product and revision of its SCSI INQUIRY data.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "common/media_device_info.h"

namespace backupmedia {

// What the enumeration looks at; tests answer from a table.
struct TapeEnumerationSetup {
  std::string root;  // prefix of "/dev" and "/devfs"
  // stat(2) of a candidate node; false when it cannot be looked at.
  std::function<bool(const std::string& path, struct stat& out)> stat;
  // The 36 bytes of a standard INQUIRY of the device; false when it does not answer.
  std::function<bool(const std::string& path, unsigned char* data)> inquiry;
};

// The machine's own nodes and INQUIRY through the disk support.
TapeEnumerationSetup SystemTapeEnumeration();

// Appends one record per drive found, in the order of discovery. A node
// that cannot be looked at, is no tape node or does not answer is skipped.
void EnumerateTapeDrives(std::vector<MediaDeviceInfo>& list,
                         const TapeEnumerationSetup& setup = SystemTapeEnumeration());

}  // namespace backupmedia
