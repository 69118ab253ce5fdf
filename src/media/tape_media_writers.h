// The tape half of the removable-media writers that the archive writer
// factory reaches through its registry: the tape drive list and the tape
// archive writer. Requests for optical recorders go to the writers it was
// stacked on, so that the tape and optical halves register as one.
#pragma once

#include "archive/media_device.h"
#include "media/tape_device_list.h"
#include "media/tape_drive.h"

namespace backupmedia {

class TapeMediaWriters final : public RemovableMediaWriters {
 public:
  // `next` (may be null) answers the optical requests; `tapes` and `io`
  // must outlive this object.
  explicit TapeMediaWriters(RemovableMediaWriters* next = nullptr,
                            TapeDeviceList& tapes = ProcessTapeDeviceList(),
                            TapeDeviceIo& io = SystemTapeDeviceIo());

  void GetDeviceList(uint32_t kind, std::vector<MediaDeviceInfo>& out) override;
  std::unique_ptr<ExtendedFileSpace> CreateCDRArchiveWriter(const MediaDeviceInfo& device) override;
  std::unique_ptr<rio_file> CreateTapeArchiveWriter(const MediaDeviceInfo& device,
                                                    std::unique_ptr<VolumeRequestCallback> callback,
                                                    bool firstVolumeInPlace,
                                                    Common::Error& failure) override;

 private:
  RemovableMediaWriters* next_;
  TapeDeviceList& tapes_;
  TapeDeviceIo& io_;
};

}  // namespace backupmedia
