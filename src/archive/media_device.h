// Removable-media devices as archive targets: the device record, how a
// device path names a record, and the seam through which the removable-media
// writers (optical recorders, tape drives) plug into the writer factory.
// Without registered writers no device is known, and device targets fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/file_space.h"
#include "archive/volume_request.h"
#include "common/media_device_info.h"
#include "common/wstring.h"
#include "file/file.h"

namespace backupmedia {

// The vendor, a backslash, the product and, when there is a revision, a
// blank and the revision; every '|' becomes '_'.
void BuildDeviceDisplayName(WString& out, const MediaDeviceInfo& record);

// The record a device path names: prefix ("\backupserver\", "\cdrecorder\"
// or "\taperecorder\", selecting kinds 128, 134, 135), then three fields
// each ended by '|': device node, display name, vendor-product text. The
// best scoring record of the selected kind (node 3 else 1, display name +8,
// vendor-product +4; ties keep the earlier one), or null. `path` is advanced
// past the third '|'; a path with fewer gives null.
const MediaDeviceInfo* FindDeviceRecord(const char16_t*& path,
                                        const std::vector<MediaDeviceInfo>& records);

// The removable-media writers, registered by the program that has them.
class RemovableMediaWriters {
 public:
  virtual ~RemovableMediaWriters();
  // Appends the cached records of `kind` (134 optical recorders, 135 tapes).
  virtual void GetDeviceList(uint32_t kind, std::vector<MediaDeviceInfo>& out) = 0;
  // A file space on an optical recorder, or null.
  virtual std::unique_ptr<ExtendedFileSpace> CreateCDRArchiveWriter(
      const MediaDeviceInfo& device) = 0;
  // An archive written on a tape, or null with the reason (no tape in the
  // drive, ...) in `failure`; the callback is taken over.
  virtual std::unique_ptr<rio_file> CreateTapeArchiveWriter(
      const MediaDeviceInfo& device, std::unique_ptr<VolumeRequestCallback> callback,
      bool firstVolumeInPlace, Common::Error& failure) = 0;
};

// Registers the writers (not owned); null removes them.
void SetRemovableMediaWriters(RemovableMediaWriters* writers);
RemovableMediaWriters* GetRemovableMediaWriters();

}  // namespace backupmedia
