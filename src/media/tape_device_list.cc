// The cached list of tape drives.
#include "media/tape_device_list.h"

#include "media/tape_enumeration.h"

namespace backupmedia {

TapeDeviceList::TapeDeviceList(Enumerate enumerate) : enumerate_(std::move(enumerate)) {}

void TapeDeviceList::Append(std::vector<MediaDeviceInfo>& out) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!listed_) {
    enumerate_(records_);
    listed_ = true;
  }
  std::vector<MediaDeviceInfo> copies(records_);
  out.insert(out.end(), std::make_move_iterator(copies.begin()),
             std::make_move_iterator(copies.end()));
}

TapeDeviceList& ProcessTapeDeviceList() {
  static TapeDeviceList list([](std::vector<MediaDeviceInfo>& out) { EnumerateTapeDrives(out); });
  return list;
}

}  // namespace backupmedia
