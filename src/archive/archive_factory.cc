// Target resolution and the archive writer factory.
#include "archive/archive_factory.h"

#include <cstring>
#include <new>

#include "archive/archive_appender.h"
#include "archive/archive_requests.h"
#include "archive/archive_writer.h"
#include "archive/file_writer.h"
#include "file/dir_iterator.h"
#include "file/file_error.h"

namespace backupmedia {

namespace {

// Turns a target directory and a path into the archive writer that suits them.
// CreateMultiFileArchive picks the route: an FTP target gets an appender, a path on a tape drive
// gets a tape writer, and the rest get a MultiFileArchiveWriter on top of a UniFileSpace.
// UniFileSpace looks at the media behind a path, builds a recorder space or a directory wrapper
// for it, and from then on relays calls to that space and takes over its errors. OpenDirOfFile
// therefore has to succeed once before the relayed operations can work. IsFtpTarget and FindDevice
// are the probes these decisions rest on.
constexpr int64_t kFactoryChunk = 0x400000;

// Chooses the concrete space for the directory of each path it is moved to.
class UniFileSpace : public ExtendedFileSpace {
 public:
  UniFileSpace(std::unique_ptr<i_dir> target, const ArchiveWriterOptions& options)
      : target_(std::move(target)), options_(options) {}
  // The wrapper in current_ can hold a directory opened from target_, so the space goes first and
  // the target after it.
  ~UniFileSpace() override {
    current_.reset();
    target_.reset();
  }

  // Selects current_ from the media kind of the path's directory. Each failing return comes before
  // current_ is assigned, so a failed call leaves the earlier space, if there was one, in use.
  void OpenDirOfFile(const char16_t*& path) override {
    // The lookup may move path on, so the full path is kept for the error text, for undoing the
    // move on failure, and for the wrapper's own lookup.
    const char16_t* whole = path;
    std::unique_ptr<i_dir> dir(target_->OpenDirOfFile(path));
    Common::Error cause = target_->TakeError();
    if (dir != nullptr) {
      // A directory object may stand for a path that does not exist.
      std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
      if (self == nullptr || self->InError()) {
        cause = self != nullptr ? self->TakeError() : dir->TakeError();
        dir.reset();
        path = whole;
      }
    }
    // The code is kFileNotFound whatever went wrong below; the underlying error, when there is
    // one, survives only as the cause.
    if (dir == nullptr) {
      error = Common::Error::WithParams(
          kFileNotFound, Common::MessageText(FileErrorMessage(kFileNotFound)),
          OV_PLACE("OpenDirOfFile"), {Common::ErrorParam::Wide("Filename", whole)});
      if (cause) error.SetCause(cause);
      return;
    }
    const MediaKind kind = dir->GetMediaKind();
    if (kind == kMediaOpticalDrive || kind == kMediaOpticalRecorder) {
      MediaDeviceInfo record;
      RemovableMediaWriters* writers = GetRemovableMediaWriters();
      // The search is for recorders even when the directory reports a plain optical drive, so such
      // a drive is accepted only if it is also listed as a recorder.
      if (writers == nullptr || !FindDevice(dir.get(), kMediaOpticalRecorder, record)) {
        SetFileError(kFileNotFound, OV_PLACE("OpenDirOfFile"));
        return;
      }
      std::unique_ptr<ExtendedFileSpace> recorder = writers->CreateCDRArchiveWriter(record);
      if (recorder == nullptr) {
        SetFileError(kFileNoMemory, OV_PLACE("OpenDirOfFile"));
        return;
      }
      current_ = std::move(recorder);
      error = Common::NoError();
      return;
    }
    if (kind == kMediaTapeDrive) {
      SetFileError(kFileNotSupported, OV_PLACE("OpenDirOfFile"));
      return;
    }
    // A plain directory: the wrapper resolves the whole path against the
    // target, so that its directory prefix is relative to the target as
    // every later path the writer hands back is.
    std::unique_ptr<i_dir> root(target_->OpenDir(u"."));
    // The error is dropped because the cast below covers a failed open too: a null root casts to
    // null and ends as kFileNotSupported, just like a directory that is not a rio_dir.
    target_->TakeError();
    std::unique_ptr<rio_dir> writable(dynamic_cast<rio_dir*>(root.get()));
    if (writable == nullptr) {
      SetFileError(kFileNotSupported, OV_PLACE("OpenDirOfFile"));
      return;
    }
    // Both pointers own the same object since the cast succeeded; root must let go before writable
    // is moved on, or the directory would be deleted twice.
    root.release();
    std::unique_ptr<ExtendedFileSpace> wrapper =
        CreateRoFileSpaceWrapper(std::move(writable), options_);
    if (wrapper == nullptr) {
      SetFileError(kFileNoMemory, OV_PLACE("OpenDirOfFile"));
      return;
    }
    current_ = std::move(wrapper);
    // This consumes whole, not path, so the caller's pointer stays where the target's lookup left
    // it.
    current_->OpenDirOfFile(whole);
    error = Common::NoError();
  }

  // Goes to the target rather than the current space, so it works before any OpenDirOfFile.
  void SetCredentials(IoctlRequest* request) override {
    target_->IOCTL(request);
    error = target_->TakeError();
  }

  void OpenSession() override {
    Forward([](ExtendedFileSpace& s) { s.OpenSession(); });
  }
  void CloseSession() override {
    Forward([](ExtendedFileSpace& s) { s.CloseSession(); });
  }
  void Eject() override {
    Forward([](ExtendedFileSpace& s) { s.Eject(); });
  }
  void Dismount() override {
    Forward([](ExtendedFileSpace& s) { s.Dismount(); });
  }
  std::unique_ptr<o_file> Create(const char16_t* name, int64_t minimumSize,
                                 int64_t maximumSize) override {
    std::unique_ptr<o_file> file;
    Forward([&](ExtendedFileSpace& s) { file = s.Create(name, minimumSize, maximumSize); });
    return file;
  }
  // Without a current space the file is not passed on; it is destroyed when this call returns, and
  // the result is false.
  bool CloseFile(std::unique_ptr<o_file> file) override {
    bool filled = false;
    Forward([&](ExtendedFileSpace& s) { filled = s.CloseFile(std::move(file)); });
    return filled;
  }
  void Remove(const char16_t* name) override {
    Forward([&](ExtendedFileSpace& s) { s.Remove(name); });
  }
  void Rename(const char16_t* oldName, const char16_t* newName) override {
    Forward([&](ExtendedFileSpace& s) { s.Rename(oldName, newName); });
  }
  void FormatDisk() override {
    Forward([](ExtendedFileSpace& s) { s.FormatDisk(); });
  }
  int64_t MaxFileSize(const char16_t* name, bool bounded) override {
    int64_t size = 0;
    Forward([&](ExtendedFileSpace& s) { size = s.MaxFileSize(name, bounded); });
    return size;
  }
  void SeekFile(o_file* file, int64_t position) override {
    Forward([&](ExtendedFileSpace& s) { s.SeekFile(file, position); });
  }
  void TruncateFile(o_file* file, int64_t length) override {
    Forward([&](ExtendedFileSpace& s) { s.TruncateFile(file, length); });
  }
  void IOCTL(IoctlRequest* request) override {
    Forward([&](ExtendedFileSpace& s) { s.IOCTL(request); });
  }

  // These queries bypass Forward and leave error alone. Before a space is chosen they answer with
  // neutral values, such as 1 for both sizes, so a caller can divide by them.
  uint32_t GetBlockSize() override { return current_ ? current_->GetBlockSize() : 1; }
  uint32_t GetWriteGranularity() override { return current_ ? current_->GetWriteGranularity() : 1; }
  bool CanPad() override { return current_ && current_->CanPad(); }
  uint32_t GetPaddingSize() override { return current_ ? current_->GetPaddingSize() : 0; }
  uint32_t GetTailPadding(uint32_t amount) override {
    return current_ ? current_->GetTailPadding(amount) : 0;
  }
  bool RenamesBeforeClose() override { return current_ && current_->RenamesBeforeClose(); }
  bool KeepsNumberedName() override { return current_ && current_->KeepsNumberedName(); }
  bool IsWriteErrorFinal() override { return !current_ || current_->IsWriteErrorFinal(); }
  WString GetDirectoryPrefix() override {
    return current_ ? current_->GetDirectoryPrefix() : WString();
  }

 private:
  // Runs `call` on the current space and moves its error here.
  template <class Call>
  void Forward(Call&& call) {
    // The call is skipped, so callers return the initial value of their result: null, false or 0.
    if (current_ == nullptr) {
      SetFileError(kFileNotFound, OV_PLACE("UniFileSpace"));
      return;
    }
    call(*current_);
    // Assigned after success as well, which clears an error left by an earlier call.
    error = current_->TakeError();
  }

  std::unique_ptr<i_dir> target_;
  // Null until OpenDirOfFile first succeeds; a later success replaces it and destroys the previous
  // space.
  std::unique_ptr<ExtendedFileSpace> current_;
  ArchiveWriterOptions options_;
};

}  // namespace

std::unique_ptr<ExtendedFileSpace> CreateUniFileSpace(std::unique_ptr<i_dir> target,
                                                      const ArchiveWriterOptions& options) {
  if (target == nullptr) return nullptr;
  return std::unique_ptr<ExtendedFileSpace>(new (std::nothrow)
                                                UniFileSpace(std::move(target), options));
}

// The match is exact and case-sensitive: "ftp" gives true, "FTP" or "ftps" false. A null directory
// or one that fails the request counts as not FTP.
bool IsFtpTarget(i_dir* dir) {
  if (dir == nullptr) return false;
  LoginInfoRequest request;
  request.code = IoctlCode::LGNI;
  dir->IOCTL(&request);
  // Ownership is taken before the error check so that both returns free the buffer.
  std::unique_ptr<char[]> buffer(request.buffer);
  if (dir->InError()) {
    // Clears the failed probe, so that the caller does not find an error on a directory that
    // merely could not answer.
    dir->TakeError();
    return false;
  }
  return request.scheme != nullptr && std::strcmp(request.scheme, "ftp") == 0;
}

bool FindDevice(i_dir* dir, uint32_t kind, MediaDeviceInfo& out) {
  if (dir == nullptr) return false;
  const char16_t* path = dir->GetPath();
  if (path == nullptr) return false;
  std::vector<MediaDeviceInfo> list;
  if (RemovableMediaWriters* writers = GetRemovableMediaWriters())
    writers->GetDeviceList(kind, list);
  // The record search gets its own pointer, which keeps path whole for the display name comparison
  // below.
  const char16_t* rest = path;
  if (const MediaDeviceInfo* found = FindDeviceRecord(rest, list)) {
    out = *found;
    return true;
  }
  // Fallback for a path that is itself a display name: the whole string must match, and the first
  // such record wins.
  for (const MediaDeviceInfo& record : list) {
    if (record.displayName == path) {
      out = record;
      return true;
    }
  }
  return false;
}

std::unique_ptr<rio_file> CreateMultiFileArchive(i_dir* target, const char16_t* path,
                                                 std::unique_ptr<VolumeRequestCallback> callback,
                                                 const ArchiveWriterOptions& options) {
  // Comes before the null check because IsFtpTarget accepts a null target and answers false.
  if (IsFtpTarget(target))
    return CreateMultiFileArchiveAppender(target, path, std::move(callback), options);
  if (target == nullptr || path == nullptr) return nullptr;
  std::unique_ptr<i_dir> root(target->OpenDir(u"."));
  if (root == nullptr) return nullptr;
  const char16_t* copy = path;
  std::unique_ptr<i_dir> dir(root->OpenDirOfFile(copy));
  // A failed lookup is not final here: a null dir only skips the tape branch, and the space's own
  // OpenDirOfFile below decides.
  root->TakeError();
  // Tape has to be caught here, since UniFileSpace refuses it with kFileNotSupported.
  if (dir != nullptr && dir->GetMediaKind() == kMediaTapeDrive) {
    MediaDeviceInfo record;
    RemovableMediaWriters* writers = GetRemovableMediaWriters();
    if (writers == nullptr || !FindDevice(dir.get(), kMediaTapeDrive, record)) return nullptr;
    // Why no writer could be made (no tape in the drive) goes to the
    // target's error slot, where the caller looks after a null result.
    Common::Error failure;
    std::unique_ptr<rio_file> writer = writers->CreateTapeArchiveWriter(
        record, std::move(callback), options.firstVolumeInPlace != 0, failure);
    if (writer == nullptr && failure) target->SetError(failure);
    return writer;
  }
  std::unique_ptr<ExtendedFileSpace> space = CreateUniFileSpace(std::move(root), options);
  if (space == nullptr) return nullptr;
  const char16_t* name = path;
  // Must precede the writer's construction: it selects the space the writer will use, and it may
  // move name, which is then what the writer receives in place of path.
  space->OpenDirOfFile(name);
  if (space->InError()) return nullptr;
  auto writer = std::unique_ptr<MultiFileArchiveWriter>(new (std::nothrow) MultiFileArchiveWriter(
      std::move(space), name, std::move(callback), options.firstVolumeInPlace != 0, kFactoryChunk));
  if (writer == nullptr || writer->InError()) return nullptr;
  return writer;
}

}  // namespace backupmedia
