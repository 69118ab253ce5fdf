// Plain directories as file spaces, with size, free-space and speed limits.
#include "archive/file_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <new>

#include "archive/archive_requests.h"
#include "archive/file_proxy.h"
#include "archive/speed_limiter.h"
#include "file/dir_iterator.h"
#include "file/file_error.h"
#include "file/posix_dir.h"

namespace backupmedia {

namespace {

// Turns a directory into a place for volume files. FileSpaceWrapper opens the directory that a
// path names, creates a volume there and stacks limiters on the raw file: speed innermost, then
// SizeLimitator and, when a reserve is set, FreeSpaceChecker. Writes enter at the outermost layer,
// and the size and reserve layers take over the error of the layer below. CloseFile asks the size
// layer whether the volume reached its maximum. The derived wrappers add seeking and cutting of
// the last file, or a measured free space. Limits changed on the space apply from the next Create.
constexpr int64_t kReserveOfWrapperWithReserve = 0x80000;

// Ends a volume at its limit: a full limiter writes nothing and reports 0
// bytes, so the writer sees a short write and starts a new volume.
class SizeLimitator : public FileProxy {
 public:
  SizeLimitator(std::unique_ptr<o_file> inner, int64_t remaining, bool limitedByVolumeSize)
      : FileProxy(std::move(inner)),
        remaining_(remaining),
        limitedByVolumeSize_(limitedByVolumeSize) {
    MoveInnerError();
  }

  void Write(const void* data, uint64_t size, uint64_t& written) override {
    written = 0;
    if (InError()) return;
    // The clamp at 0 matters because a negative remaining_ would turn into a huge unsigned number.
    // With 100 bytes remaining, a 300-byte write passes on 100 and the next one reports 0.
    const uint64_t n =
        std::min<uint64_t>(size, static_cast<uint64_t>(std::max<int64_t>(remaining_, 0)));
    if (n == 0) return;
    inner_->Write(data, n, written);
    MoveInnerError();
    remaining_ -= static_cast<int64_t>(written);
  }

  // The volume ended exactly at the maximum volume size.
  bool FilledVolume() const { return limitedByVolumeSize_ && remaining_ == 0; }

 private:
  int64_t remaining_;
  // False when free space rather than the volume maximum set the limit; FilledVolume() then stays
  // false even with nothing remaining.
  bool limitedByVolumeSize_;
};

// Refuses writes that would leave less than the reserve free.
class FreeSpaceChecker : public FileProxy {
 public:
  FreeSpaceChecker(std::unique_ptr<SizeLimitator> inner, int64_t reserve,
                   std::unique_ptr<i_dir> directory)
      : FileProxy(std::move(inner)), reserve_(reserve), directory_(std::move(directory)) {
    MoveInnerError();
  }

  void Write(const void* data, uint64_t size, uint64_t& written) override {
    written = 0;
    if (InError()) return;
    // A write that breaks the reserve is refused whole with an error, whereas the size limit
    // shortens it.
    if (WouldBreakReserve(size)) {
      SetFileError(kFileQuotaViolated, OV_PLACE("CheckFreeSpace"));
      return;
    }
    inner_->Write(data, size, written);
    MoveInnerError();
  }

  void IOCTL(IoctlRequest* request) override {
    if (request->code == IoctlCode::FREE) {
      reserve_ = static_cast<FreeSpaceReserveRequest*>(request)->reserve;
      return;
    }
    inner_->IOCTL(request);
    MoveInnerError();
  }

  // Whether writing `size` more bytes would eat into the reserve. When the
  // drive size cannot be read, no check is made.
  bool WouldBreakReserve(uint64_t size) {
    if (directory_ == nullptr) return false;
    uint64_t total = 0, free = 0, available = 0;
    directory_->GetDriveSize(total, free, available);
    if (directory_->TakeError()) return false;
    const uint64_t reserve = static_cast<uint64_t>(std::max<int64_t>(reserve_, 0));
    // The first test keeps size + reserve from wrapping around. With 1500 bytes free and a reserve
    // of 1000, 500 more bytes pass and 501 do not.
    return size > UINT64_MAX - reserve || size + reserve > free;
  }

  // The downcast holds because the constructor accepts nothing but a SizeLimitator.
  SizeLimitator& Limiter() { return static_cast<SizeLimitator&>(*inner_); }

 private:
  int64_t reserve_;
  std::unique_ptr<i_dir> directory_;
};

class FileSpaceWrapper : public ExtendedFileSpace {
 public:
  FileSpaceWrapper(std::unique_ptr<rio_dir> base, bool fileFactory)
      : baseDir_(std::move(base)), fileFactory_(fileFactory) {
    // Gives the space a current directory before a path is opened. If this fails, currentDir_
    // stays null and HasDirectory() reports it later.
    const char16_t* here = u".";
    OpenDirOfFile(here);
  }
  ~FileSpaceWrapper() override {
    currentDir_.reset();
    baseDir_.reset();
  }

  void SetLimits(int64_t maxVolumeSize, int64_t speed, int64_t reserve) {
    maxVolumeSize_ = maxVolumeSize;
    speed_ = speed;
    reserve_ = reserve;
  }

  void Dismount() override {
    if (currentDir_ == nullptr) return;
    IoctlRequest dismount{IoctlCode::DMNT};
    currentDir_->IOCTL(&dismount);
    currentDir_->TakeError();
  }

  std::unique_ptr<o_file> Create(const char16_t* name, int64_t minimumSize,
                                 int64_t maximumSize) override {
    // Rounding up to whole blocks may overflow, which AlignUp reports as -1; a rounded minimum
    // above maximumSize is refused as well.
    const int64_t want = AlignUp(std::max<int64_t>(minimumSize, 0));
    if (want < 0 || want > maximumSize) {
      SetFileError(kFileCreateError, OV_PLACE("Create"));
      return nullptr;
    }
    if (!HasDirectory()) return nullptr;
    int64_t free = FreeSpace();
    if (InError()) return nullptr;
    free &= Mask();
    if (want > free) {
      SetFileError(kFileDiskFull, OV_PLACE("Create"));
      return nullptr;
    }
    rio_file* raw = CreateVolumeFile(name);
    rawFile_ = raw;
    lastFile_ = raw;
    preparedFile_ = nullptr;
    if (raw == nullptr) return nullptr;
    std::unique_ptr<o_file> limited =
        CreateSpeedLimitedWriter(std::unique_ptr<o_file>(raw), speed_, blockSize_);
    if (limited == nullptr) {
      // The raw file does not survive this return, so the pointers kept to it must be cleared.
      Forget();
      SetFileError(kFileNoMemory, OV_PLACE("Create"));
      return nullptr;
    }
    // The required minimum wins over the configured maximum. With 4096-byte blocks and a maximum
    // of 10000, the limit is 8192, but a want of 12288 raises it to 12288.
    const int64_t limit = std::max(want, maxVolumeSize_ & Mask());
    // On a tie the free space counts as the limit, so a volume that uses up the medium is not
    // reported as filled to its maximum size.
    std::unique_ptr<SizeLimitator> sized(
        free > limit ? new (std::nothrow) SizeLimitator(std::move(limited), limit, true)
                     : new (std::nothrow) SizeLimitator(std::move(limited), free, false));
    if (sized == nullptr) {
      Forget();
      SetFileError(kFileNoMemory, OV_PLACE("Create"));
      return nullptr;
    }
    if (reserve_ == 0) {
      lastFile_ = sized.get();
      return sized;
    }
    // The checker owns a directory handle of its own, so it does not depend on currentDir_, which
    // OpenDirOfFile may replace. If the handle cannot be opened, the reserve is not checked.
    std::unique_ptr<FreeSpaceChecker> checked(new (std::nothrow) FreeSpaceChecker(
        std::move(sized), reserve_, std::unique_ptr<i_dir>(currentDir_->OpenDir(u"."))));
    currentDir_->TakeError();
    if (checked == nullptr) {
      Forget();
      SetFileError(kFileNoMemory, OV_PLACE("Create"));
      return nullptr;
    }
    // A size of 0 asks whether the reserve is already broken before the first byte.
    if (!checked->InError() && checked->WouldBreakReserve(0))
      checked->SetFileError(kFileQuotaViolated, OV_PLACE("Create"));
    if (checked->InError()) {
      // The order matters: the error is saved first because Remove overwrites the slot, and the
      // file is destroyed before its name is removed.
      Common::Error refused = checked->TakeError();
      checked.reset();
      Forget();
      Remove(name);
      error = refused;
      return nullptr;
    }
    lastFile_ = checked.get();
    return checked;
  }

  bool CloseFile(std::unique_ptr<o_file> file) override {
    if (file == nullptr) return false;
    bool filled = false;
    // The size layer has to be asked before the file is destroyed; it is either the outermost
    // layer or directly under the reserve checker.
    if (auto* sized = dynamic_cast<SizeLimitator*>(file.get()))
      filled = sized->FilledVolume();
    else if (auto* checked = dynamic_cast<FreeSpaceChecker*>(file.get()))
      filled = checked->Limiter().FilledVolume();
    // Closing an older file leaves the pointers to the last volume intact.
    if (file.get() == lastFile_) Forget();
    file.reset();
    return filled;
  }

  void Remove(const char16_t* name) override {
    if (!HasDirectory()) return;
    currentDir_->Remove(name);
    error = currentDir_->TakeError();
  }

  void Rename(const char16_t* oldName, const char16_t* newName) override {
    if (!HasDirectory()) return;
    currentDir_->Rename(oldName, newName);
    error = currentDir_->TakeError();
  }

  uint32_t GetBlockSize() override { return blockSize_; }
  uint32_t GetWriteGranularity() override { return blockSize_; }

  int64_t MaxFileSize(const char16_t*, bool bounded) override {
    if (!bounded) return kNoSizeLimit;
    const int64_t free = FreeSpace();
    if (InError()) return 0;
    // Without a measurement no limit is reported, even if maxVolumeSize_ is set; the SizeLimitator
    // from Create still enforces that maximum.
    if (free == kNoSizeLimit) return kNoSizeLimit;
    return std::min(free, maxVolumeSize_) & Mask();
  }

  bool IsWriteErrorFinal() override { return factory_ == nullptr; }

  void SetCredentials(IoctlRequest* request) override {
    baseDir_->IOCTL(request);
    error = baseDir_->TakeError();
  }

  void OpenDirOfFile(const char16_t*& path) override {
    const char16_t* start = path;
    std::unique_ptr<rio_dir> dir(baseDir_->OpenDirOfFile(path));
    error = baseDir_->TakeError();
    if (dir == nullptr) {
      if (!InError()) SetFileError(kFileNotFound, OV_PLACE("OpenDirOfFile"));
      return;
    }
    // The part that path was advanced over becomes the prefix: "sets/a1.ybk" leaves "sets/" here
    // and "a1.ybk" in path. An unchanged prefix keeps the current directory with its factory and
    // block size.
    WString prefix(start, static_cast<size_t>(path - start));
    if (currentDir_ != nullptr && prefix == prefix_) return;
    currentDir_ = std::move(dir);
    prefix_ = std::move(prefix);
    factory_ = nullptr;
    blockSize_ = 1;
    if (!fileFactory_) return;
    FileFactoryRequest ask;
    ask.code = IoctlCode::NCDR;
    currentDir_->IOCTL(&ask);
    if (currentDir_->TakeError() || ask.factory == nullptr) return;
    const uint32_t block = ask.factory->BlockSize();
    // Mask() works only for powers of two, so a factory with another block size is ignored and
    // files are created through the directory with block size 1.
    if (block == 0 || (block & (block - 1)) != 0) return;
    factory_ = ask.factory;
    blockSize_ = block;
  }

  WString GetDirectoryPrefix() override { return prefix_; }

  void IOCTL(IoctlRequest* request) override {
    switch (request->code) {
      case IoctlCode::FREE:
        // Affects volumes created later; an open volume's checker holds its own copy of the
        // reserve.
        reserve_ = static_cast<FreeSpaceReserveRequest*>(request)->reserve;
        return;
      case IoctlCode::SPLT: {
        auto* split = static_cast<SplitRequest*>(request);
        maxVolumeSize_ = split->maxVolumeSize;
        speed_ = split->speed;
        error = Common::NoError();
        return;
      }
      case IoctlCode::SPWD:
        SetCredentials(request);
        return;
      default:
        if (!HasDirectory()) return;
        currentDir_->IOCTL(request);
        error = currentDir_->TakeError();
        return;
    }
  }

  // The free bytes volumes may use; kNoSizeLimit when not measured.
  virtual int64_t FreeSpace() {
    error = Common::NoError();
    return kNoSizeLimit;
  }

 protected:
  // Another file under the name is not ours to replace: a volume is made
  // only where no entry of that name exists, and a local directory makes it
  // in one step (O_EXCL, which also refuses a symbolic link planted there).
  // A name that is taken leaves 0x40013 naming it.
  rio_file* CreateVolumeFile(const char16_t* name) {
    rio_file* raw = nullptr;
    auto* local = factory_ == nullptr ? dynamic_cast<posix_dir*>(currentDir_.get()) : nullptr;
    if (local != nullptr) {
      std::string path;
      posix_file* file = nullptr;
      if (local->GetPath(path, name))
        file = local->Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, false, 0644);
      error = local->TakeError();
      // A volume is flushed to the disk when it is complete: its pages go
      // to the disk while it is written instead of all at that flush.
      if (file != nullptr) file->StartWritingBehind();
      raw = file;
    } else {
      std::unique_ptr<i_dir::iterator> existing(currentDir_->GetIterator(name));
      currentDir_->TakeError();
      if (existing != nullptr) {
        error = Common::Error(kFileAlreadyExists, OV_PLACE("Create"));
      } else if (factory_ != nullptr) {
        raw = factory_->CreateFile(name, 0, 0);
        // The factory's own error is not fetched, so a null file becomes kFileCreateError below.
        error = Common::NoError();
      } else {
        raw = currentDir_->Create(name, false, nullptr);
        error = currentDir_->TakeError();
      }
    }
    // Both routes to a taken name meet here, where the error is rebuilt to carry the file name and
    // keeps an existing cause.
    if (error.Code() == kFileAlreadyExists) {
      Common::Error taken = Common::Error::WithParams(
          kFileAlreadyExists, Common::MessageText(FileErrorMessage(kFileAlreadyExists)),
          OV_PLACE("Create"), {Common::ErrorParam::Wide("Filename", name)});
      if (!error.Cause().Empty()) taken.SetCause(error.Cause());
      error = taken;
    } else if (raw == nullptr && !InError()) {
      SetFileError(kFileCreateError, OV_PLACE("Create"));
    }
    return raw;
  }

  // Whether a current directory exists (the base directory may have
  // failed to open "."); without one, 0x40011 (kFileNotFound) is stored.
  bool HasDirectory() {
    if (currentDir_ != nullptr) return true;
    SetFileError(kFileNotFound, OV_PLACE("FileSpaceWrapper"));
    return false;
  }
  // Clears the bits below the block size: with 4096, 10000 becomes 8192. The value is widened
  // before it is inverted; inverting 32 bits first would wipe the upper half of sizes beyond 4
  // GiB.
  int64_t Mask() const { return ~static_cast<int64_t>(blockSize_ - 1); }
  // With 4096-byte blocks 5000 becomes 8192. Values too close to the 64-bit maximum give -1, since
  // the addition would overflow.
  int64_t AlignUp(int64_t v) const {
    if (v > kNoSizeLimit - static_cast<int64_t>(blockSize_)) return -1;
    return (v + blockSize_ - 1) & Mask();
  }
  // These pointers own nothing, so they must be cleared when the file they refer to goes away.
  void Forget() {
    rawFile_ = nullptr;
    lastFile_ = nullptr;
    preparedFile_ = nullptr;
  }

  std::unique_ptr<rio_dir> baseDir_;
  bool fileFactory_;
  std::unique_ptr<rio_dir> currentDir_;
  WString prefix_;
  DirectoryFileFactory* factory_ = nullptr;  // owned by currentDir_
  uint32_t blockSize_ = 1;
  rio_file* rawFile_ = nullptr;     // the last volume's file under its limiters
  o_file* lastFile_ = nullptr;      // the last volume's outermost file
  o_file* preparedFile_ = nullptr;  // the last file "SDAT" was sent for
  int64_t maxVolumeSize_ = kNoSizeLimit;
  int64_t speed_ = 0;
  int64_t reserve_ = 0;
};

// Seeks and cuts rawFile_ beneath the limiters, and accepts just the file Create returned last,
// because rawFile_ belongs to that one.
class RoFileSpaceWrapper : public FileSpaceWrapper {
 public:
  using FileSpaceWrapper::FileSpaceWrapper;

  void SeekFile(o_file* file, int64_t position) override {
    if (file == nullptr || file != lastFile_ || position < 0 || rawFile_ == nullptr) {
      SetFileError(kFileNotSupported, OV_PLACE("SeekFile"));
      return;
    }
    // SDAT goes out once per file, before its first seek. A file that does not support it is still
    // positioned; other errors stop here.
    if (file != preparedFile_) {
      SparseDataRequest data;
      data.code = IoctlCode::SDAT;
      rawFile_->IOCTL(&data);
      error = rawFile_->TakeError();
      if (InError()) {
        if (error.Code() != kFileNotSupported) return;
        error = Common::NoError();
      }
      preparedFile_ = file;
    }
    rawFile_->Seek(position);
    error = rawFile_->TakeError();
  }

  void TruncateFile(o_file* file, int64_t length) override {
    if (file == nullptr || file != lastFile_ || length < 0 || rawFile_ == nullptr) {
      SetFileError(kFileNotSupported, OV_PLACE("TruncateFile"));
      return;
    }
    rawFile_->Truncate(length);
    error = rawFile_->TakeError();
  }
};

class FileSpaceWrapperWithReserve : public FileSpaceWrapper {
 public:
  using FileSpaceWrapper::FileSpaceWrapper;

  int64_t FreeSpace() override {
    if (!HasDirectory()) return 0;
    uint64_t total = 0, free = 0, available = 0;
    currentDir_->GetDriveSize(total, free, available);
    error = currentDir_->TakeError();
    if (InError()) return 0;
    // Capping at kNoSizeLimit - 1 keeps the signed conversion in range and the result distinct
    // from kNoSizeLimit, which means not measured. With 0x90000 bytes free, 0x10000 are left for
    // volumes.
    const int64_t left =
        static_cast<int64_t>(std::min<uint64_t>(free, static_cast<uint64_t>(kNoSizeLimit - 1))) -
        kReserveOfWrapperWithReserve;
    if (left < 0) {
      SetFileError(kFileDiskFull, OV_PLACE("FreeSpace"));
      return 0;
    }
    return left;
  }
};

}  // namespace

std::unique_ptr<ExtendedFileSpace> CreateRoFileSpaceWrapper(std::unique_ptr<rio_dir> directory,
                                                            const ArchiveWriterOptions& options) {
  if (directory == nullptr) return nullptr;
  std::unique_ptr<RoFileSpaceWrapper> wrapper(new (std::nothrow) RoFileSpaceWrapper(
      std::move(directory), options.directoryFileFactory != 0));
  if (wrapper == nullptr) return nullptr;
  wrapper->SetLimits(options.maxVolumeSize, options.speed, options.freeSpaceReserve);
  return wrapper;
}

// Asks directories for a file factory regardless of options and starts without a speed limit or a
// FreeSpaceChecker; the room kept free comes from FreeSpace(), measured when a volume is planned
// or created.
std::unique_ptr<ExtendedFileSpace> CreateFileSpaceWrapperWithReserve(
    std::unique_ptr<rio_dir> directory, int64_t maxVolumeSize) {
  if (directory == nullptr) return nullptr;
  std::unique_ptr<FileSpaceWrapperWithReserve> wrapper(
      new (std::nothrow) FileSpaceWrapperWithReserve(std::move(directory), true));
  if (wrapper == nullptr) return nullptr;
  wrapper->SetLimits(maxVolumeSize, 0, 0);
  return wrapper;
}

}  // namespace backupmedia
