// The tape drives as the archive target resolution sees them: enumerated
// once, on first use, and handed out as copies from then on. Drives
// attached later are not seen until the process starts again.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "common/media_device_info.h"

namespace backupmedia {

class TapeDeviceList {
 public:
  using Enumerate = std::function<void(std::vector<MediaDeviceInfo>&)>;
  explicit TapeDeviceList(Enumerate enumerate);
  TapeDeviceList(const TapeDeviceList&) = delete;
  TapeDeviceList& operator=(const TapeDeviceList&) = delete;

  // Appends copies of the cached records to `out`, enumerating first when
  // this is the first call (also when that enumeration found nothing).
  void Append(std::vector<MediaDeviceInfo>& out);

 private:
  std::mutex mutex_;  // held for a whole call, the first enumeration included
  Enumerate enumerate_;
  bool listed_ = false;
  std::vector<MediaDeviceInfo> records_;
};

// The process's list over the machine's tape drives.
TapeDeviceList& ProcessTapeDeviceList();

}  // namespace backupmedia
