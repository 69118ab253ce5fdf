// The optical recorders as archive targets: the CD/DVD drives the Linux disk
// support lists, kept when cdrecord reports that they write, with their
// vendor, product and revision as cdrecord reports them. The list is made
// once per process (per registered writer object) under one mutex.
//
// OpticalMediaWriters is the optical half of the removable-media writers
// the archive writer's target resolution reaches (archive/media_device.h):
// it answers the recorder list and makes the optical recorder's file space,
// and passes everything else (tape drives) on to the writers registered
// before it, so that the optical and tape halves register independently.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/media_device.h"
#include "media/recording_commands.h"

namespace LinuxEx {
class DiskSupport;
}

namespace backupmedia {

// Appends the CD/DVD drives of the machine to the list.
using OpticalDriveSource = std::function<void(std::vector<MediaDeviceInfo>& list)>;

// Keeps in `list` the recorders among its drives: a record of kind 134
// stays as it is; every other one is asked with "cdrecord DEV -prcap" and
// stays (as kind 134, with the reported texts) only when the answer says it
// writes. A drive whose cdrecord cannot run is dropped.
void ScanOpticalRecorders(std::vector<MediaDeviceInfo>& list, const RecorderSetup& setup);

class OpticalMediaWriters : public RemovableMediaWriters {
 public:
  // `next` (not owned, may be null) answers what is not optical.
  OpticalMediaWriters(OpticalDriveSource drives, RecorderSetup setup,
                      RemovableMediaWriters* next = nullptr);

  // Kind 134: the cached recorders (enumerated on the first call); other
  // kinds go to `next`.
  void GetDeviceList(uint32_t kind, std::vector<MediaDeviceInfo>& out) override;
  std::unique_ptr<ExtendedFileSpace> CreateCDRArchiveWriter(const MediaDeviceInfo& device) override;
  // Passed to `next`, with its reason for failing.
  std::unique_ptr<rio_file> CreateTapeArchiveWriter(const MediaDeviceInfo& device,
                                                    std::unique_ptr<VolumeRequestCallback> callback,
                                                    bool firstVolumeInPlace,
                                                    Common::Error& failure) override;

 private:
  OpticalDriveSource drives_;
  RecorderSetup setup_;
  RemovableMediaWriters* next_;
  std::mutex mutex_;
  bool listed_ = false;
  std::vector<MediaDeviceInfo> recorders_;
};

// The drives and growisofs targets of the Linux disk support.
OpticalDriveSource LinuxOpticalDrives(LinuxEx::DiskSupport& support);
RecorderSetup LinuxRecorderSetup(LinuxEx::DiskSupport& support);

// Registers optical writers over `support` for the rest of the process, in
// front of whatever writers were registered before.
void RegisterOpticalMediaWriters(LinuxEx::DiskSupport& support);
// The same over the process's one disk support (started by the first list).
void RegisterOpticalMediaWriters();

}  // namespace backupmedia
