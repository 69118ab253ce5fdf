// The tape writers in the archive writer factory's registry.
#include "media/tape_media_writers.h"

#include "file/dir_types.h"
#include "media/tape_writer.h"

namespace backupmedia {

// Splits the archive writer factory's requests by medium: tape lists come from `tapes_` and tape
// writers are built over `io_`, while other device kinds and optical writers are left to `next_`.
TapeMediaWriters::TapeMediaWriters(RemovableMediaWriters* next, TapeDeviceList& tapes,
                                   TapeDeviceIo& io)
    : next_(next), tapes_(tapes), io_(io) {}

void TapeMediaWriters::GetDeviceList(uint32_t kind, std::vector<MediaDeviceInfo>& out) {
  if (kind == kMediaTapeDrive)
    tapes_.Append(out);
  else if (next_ != nullptr)
    next_->GetDeviceList(kind, out);
}

std::unique_ptr<ExtendedFileSpace> TapeMediaWriters::CreateCDRArchiveWriter(
    const MediaDeviceInfo& device) {
  // Without a `next_` the caller gets null and, unlike for a tape, no error that explains it.
  return next_ != nullptr ? next_->CreateCDRArchiveWriter(device) : nullptr;
}

std::unique_ptr<rio_file> TapeMediaWriters::CreateTapeArchiveWriter(
    const MediaDeviceInfo& device, std::unique_ptr<VolumeRequestCallback> callback,
    bool firstVolumeInPlace, Common::Error& failure) {
  // No limits are passed, so block and cache sizes come from the drive.
  return backupmedia::CreateTapeArchiveWriter(device, std::move(callback), firstVolumeInPlace,
                                              nullptr, &failure, io_);
}

}  // namespace backupmedia
