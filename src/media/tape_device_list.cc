// The cached list of tape drives.
#include "media/tape_device_list.h"

#include "media/tape_enumeration.h"

namespace backupmedia {

// Keeps the enumeration's records behind one mutex: callers arriving during the first enumeration
// wait for it and then copy its records, and a separate flag, not an empty vector, marks it as
// done.
TapeDeviceList::TapeDeviceList(Enumerate enumerate) : enumerate_(std::move(enumerate)) {}

void TapeDeviceList::Append(std::vector<MediaDeviceInfo>& out) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!listed_) {
    enumerate_(records_);
    listed_ = true;
  }
  out.insert(out.end(), records_.begin(), records_.end());
}

TapeDeviceList& ProcessTapeDeviceList() {
  static TapeDeviceList list([](std::vector<MediaDeviceInfo>& out) { EnumerateTapeDrives(out); });
  return list;
}

}  // namespace backupmedia
