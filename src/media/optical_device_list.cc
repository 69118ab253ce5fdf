// Enumerating the optical recorders and registering the optical writers.
#include "media/optical_device_list.h"

#include "file/dir_types.h"
#include "linux/disk_support.h"
#include "linux/process_disk_support.h"
#include "linux/scsi_commands.h"
#include "media/optical_recorder_space.h"

namespace backupmedia {

namespace {

// The runner of one scan's "-prcap" commands.
class CDRecordDeviceList : public CDRecord {
 public:
  explicit CDRecordDeviceList(const RecorderSetup& setup)
      : CDRecord(OpenRecorderLog(setup)), cdrecord_(setup.programs.cdrecord) {}

  // Asks cdrecord about `record`; false when the drive does not write or
  // cdrecord cannot run.
  bool ConfirmRecorder(MediaDeviceInfo& record) {
    // The array only borrows the strings of cdrecord_ and `record`, so both must stay unchanged
    // until Execute returns.
    const char* argv[] = {cdrecord_.c_str(), record.devicePath.c_str(), "-prcap", nullptr};
    bool exitOk = false;
    if (!Execute(argv, exitOk, 0)) return false;
    // The decision rests on what cdrecord printed; exitOk is not consulted.
    RecorderCapabilities caps = ScanCapabilities(Output());
    // Texts that cdrecord did not report keep their earlier values. They may change even for a
    // drive that is then turned down, which the caller drops.
    if (caps.vendor) record.vendor = std::move(*caps.vendor);
    if (caps.product) record.product = std::move(*caps.product);
    if (caps.revision) record.revision = std::move(*caps.revision);
    if (!caps.writes) return false;
    record.kind = kMediaOpticalRecorder;
    return true;
  }

 private:
  std::string cdrecord_;
};

}  // namespace

void ScanOpticalRecorders(std::vector<MediaDeviceInfo>& list, const RecorderSetup& setup) {
  CDRecordDeviceList runner(setup);
  std::vector<MediaDeviceInfo> kept;
  for (MediaDeviceInfo& record : list) {
    // The kind is tested first, so a known recorder is kept without running cdrecord.
    if (record.kind == kMediaOpticalRecorder || runner.ConfirmRecorder(record))
      kept.push_back(std::move(record));
  }
  // The kept records were moved out of `list`, so it has to be replaced as a whole.
  list = std::move(kept);
}

OpticalMediaWriters::OpticalMediaWriters(OpticalDriveSource drives, RecorderSetup setup,
                                         RemovableMediaWriters* next)
    : drives_(std::move(drives)), setup_(std::move(setup)), next_(next) {}

void OpticalMediaWriters::GetDeviceList(uint32_t kind, std::vector<MediaDeviceInfo>& out) {
  // Other kinds neither take the mutex nor start a scan.
  if (kind != kMediaOpticalRecorder) {
    if (next_ != nullptr) next_->GetDeviceList(kind, out);
    return;
  }
  // Held during the whole scan, so simultaneous first callers wait for one result instead of each
  // running cdrecord.
  std::lock_guard<std::mutex> hold(mutex_);
  if (!listed_) {
    std::vector<MediaDeviceInfo> drives;
    if (drives_) drives_(drives);
    ScanOpticalRecorders(drives, setup_);
    recorders_ = std::move(drives);
    // Set last: if the scan throws, the next call tries again. An empty result counts as listed
    // too, so a drive added later does not appear.
    listed_ = true;
  }
  // Appends copies, leaving both the cache and the caller's earlier entries intact.
  out.insert(out.end(), recorders_.begin(), recorders_.end());
}

std::unique_ptr<ExtendedFileSpace> OpticalMediaWriters::CreateCDRArchiveWriter(
    const MediaDeviceInfo& device) {
  // The qualification is needed: the bare name would find this member function instead of the free
  // one.
  return backupmedia::CreateCDRArchiveWriter(device, setup_);
}

std::unique_ptr<rio_file> OpticalMediaWriters::CreateTapeArchiveWriter(
    const MediaDeviceInfo& device, std::unique_ptr<VolumeRequestCallback> callback,
    bool firstVolumeInPlace, Common::Error& failure) {
  // Without a next writer the result is null and `failure` is left as it was.
  if (next_ == nullptr) return nullptr;
  return next_->CreateTapeArchiveWriter(device, std::move(callback), firstVolumeInPlace, failure);
}

OpticalDriveSource LinuxOpticalDrives(LinuxEx::DiskSupport& support) {
  // The function keeps a reference to `support`, which must outlive every copy of it.
  return [&support](std::vector<MediaDeviceInfo>& list) {
    std::vector<MediaDeviceInfo> found;
    LinuxEx::EnumOpticalDevices(support, found);
    list.insert(list.end(), found.begin(), found.end());
  };
}

RecorderSetup LinuxRecorderSetup(LinuxEx::DiskSupport& support) {
  RecorderSetup setup;
  // Holds `support` by reference as well; the other settings keep their defaults.
  setup.blockDeviceOf = [&support](const std::string& generic) {
    return LinuxEx::BlockDeviceOfGeneric(support, generic);
  };
  return setup;
}

void RegisterOpticalMediaWriters(LinuxEx::DiskSupport& support) {
  // Registered writers live as long as the process.
  static OpticalMediaWriters* writers = nullptr;
  // Later calls change nothing, even with a different `support`; a second registration would chain
  // the optical writers to themselves.
  if (writers != nullptr) return;
  // The current writers are fetched as `next` before being replaced below, which keeps them
  // reachable.
  writers = new OpticalMediaWriters(LinuxOpticalDrives(support), LinuxRecorderSetup(support),
                                    GetRemovableMediaWriters());
  SetRemovableMediaWriters(writers);
}

void RegisterOpticalMediaWriters() {
  RegisterOpticalMediaWriters(LinuxEx::ProcessDiskSupport());
}

}  // namespace backupmedia
