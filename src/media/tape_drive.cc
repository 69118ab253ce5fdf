// The tape drive over the Linux SCSI tape driver, and the forwarding drive.
#include "media/tape_drive.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>

namespace backupmedia {

namespace {

// Turns tape operations into mtio requests and plain reads and writes on one descriptor. Simple
// motion and setup commands go through CallMTIOCTOP, while transfers and status queries make their
// own calls. A stored error turns the operations that follow into no-ops, so a sequence can be
// issued and checked once at its end, and the first failure is the one kept. Open must come first,
// since commands and transfers on a closed drive store kFileOpenError. The delegate puts the same
// interface over a shared drive and holds the errors of its own calls.
static_assert(sizeof(mtget) == 48, "the driver's status record");
// A request number carries the size of its argument (0x0030 in 0x80306D02 is 48 bytes), so a
// platform with other struct layouts stops the build here.
static_assert(mtio::kMtIocTop == MTIOCTOP && mtio::kMtIocGet == MTIOCGET &&
              mtio::kMtIocPos == MTIOCPOS);

class SystemIo final : public TapeDeviceIo {
 public:
  // O_CLOEXEC keeps the node out of programs this process starts; an inherited descriptor would
  // hold the drive open after Close.
  int Open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
  int Close(int fd) override { return ::close(fd); }
  int Ioctl(int fd, unsigned long request, void* argument) override {
    return ::ioctl(fd, request, argument);
  }
  ssize_t Read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
  ssize_t Write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
};

// `number` is an errno value the caller has already read, so building the error cannot change it.
Common::Error PosixFileError(Common::ErrorCode code, const Common::ErrorPlace& place, int number) {
  Common::Error e = MakeFileError(code, place);
  e.AddPosixError(number);
  return e;
}

// The drive on one device node.
class OSTapeDrive final : public TapeDrive {
 public:
  OSTapeDrive(const MediaDeviceInfo& record, bool writable, TapeDeviceIo& io)
      : record_(record), writable_(writable), io_(io) {}
  ~OSTapeDrive() override { Close(); }

  void Open() override;
  // Works while an error is held, which Open needs to release the descriptor after a failed setup.
  // Resetting fd_ makes a second call do nothing.
  void Close() override {
    if (fd_ == -1) return;
    io_.Close(fd_);
    fd_ = -1;
  }
  void SetPartition(uint32_t partition) override {
    CallMTIOCTOP(mtio::kSetPart, partition, kFileSeekError, OV_PLACE("SetPartition"));
  }
  void Rewind() override { CallMTIOCTOP(mtio::kRew, 0, kFileSeekError, OV_PLACE("Rewind")); }
  void SetBlockSize(uint32_t size) override {
    CallMTIOCTOP(mtio::kSetBlk, size, kFileSeekError, OV_PLACE("SetBlockSize"));
  }
  uint32_t GetPosition() override;
  void SetPosition(uint32_t block) override {
    CallMTIOCTOP(mtio::kSeek, block, kFileSeekError, OV_PLACE("SetPosition"));
  }
  void SeekToEndOfData() override {
    CallMTIOCTOP(mtio::kEom, 0, kFileSeekError, OV_PLACE("SeekToEndOfData"));
  }
  // Any failure counts as running out of file marks, hence the end-of-file code with the errno as
  // its cause.
  void ForwardSkipFileMarks(uint32_t count) override {
    CallMTIOCTOP(mtio::kFsf, count, kFileEndOfFile, OV_PLACE("ForwardSkipFileMarks"));
  }
  void BackwardSkipFileMarks(uint32_t count) override {
    CallMTIOCTOP(mtio::kBsf, count, kFileEndOfFile, OV_PLACE("BackwardSkipFileMarks"));
  }
  uint32_t Read(void* buffer, uint32_t size, bool& fileMark) override;
  uint32_t ReadFirstBlock(void* buffer, uint32_t size, bool& fileMark) override;
  void FormatPartitions(uint32_t count) override {
    CallMTIOCTOP(mtio::kMkPart, count, kFileWriteError, OV_PLACE("FormatPartitions"));
  }
  uint32_t Write(const void* data, uint32_t size) override;
  // Any failure is reported as a full medium, the same code a short Write stores.
  void WriteFileMarks(uint32_t count) override {
    CallMTIOCTOP(mtio::kWeof, count, kFileDiskFull, OV_PLACE("WriteFileMarks"));
  }
  // Code 0 drops a refused eject. The descriptor stays open either way, so Close is still needed.
  void Eject() override { CallMTIOCTOP(mtio::kOffl, 0, 0, OV_PLACE("Eject")); }
  void GetBlockLimits(uint32_t& smallest, uint32_t& largest, uint32_t& preferred) override;
  void IOCTL(IoctlRequest* request) override;

 private:
  // One MTIOCTOP request. A failure stores `code` with the system error as
  // cause; with `code` 0 a failed request is ignored. A closed drive
  // stores 0x40007 (kFileOpenError) in either case.
  void CallMTIOCTOP(short operation, uint32_t count, Common::ErrorCode code,
                    const Common::ErrorPlace& place);
  // False, with 0x40007 (kFileOpenError) stored, when the drive is closed.
  bool CheckOpen(const Common::ErrorPlace& place) {
    if (fd_ != -1) return true;
    SetFileError(kFileOpenError, place);
    return false;
  }

  // Exactly -1 while closed; the checks compare with that value, so no other negative number may
  // be stored.
  int fd_ = -1;
  MediaDeviceInfo record_;
  bool writable_;
  TapeDeviceIo& io_;
};

void OSTapeDrive::CallMTIOCTOP(short operation, uint32_t count, Common::ErrorCode code,
                               const Common::ErrorPlace& place) {
  if (InError() || !CheckOpen(OV_PLACE("CallMTIOCTOP"))) return;
  mtop request{};
  request.mt_op = operation;
  // The kernel's field is a signed int; values up to 0x7FFFFFFF, kDriverOptions among them, pass
  // unchanged.
  request.mt_count = static_cast<int>(count);
  if (io_.Ioctl(fd_, mtio::kMtIocTop, &request) != 0 && code != 0)
    error = PosixFileError(code, place, errno);
}

void OSTapeDrive::Open() {
  if (InError() || fd_ != -1) return;
  fd_ = io_.Open(record_.devicePath.c_str(), writable_ ? O_RDWR : O_RDONLY);
  if (fd_ < 0) {
    // Read errno before anything else can overwrite it.
    const int number = errno;
    fd_ = -1;
    // ENOMEDIUM means the drive is there but holds no tape, so it gets its own code.
    error = PosixFileError(number == ENOMEDIUM ? kFileDriveNotReady : kFileOpenError,
                           OV_PLACE("Open"), number);
    return;
  }
  // These options are required: partition switching depends on them, so a refusal fails the whole
  // Open.
  CallMTIOCTOP(mtio::kSetDrvBuffer, mtio::kDriverOptions, kFileOpenError, OV_PLACE("Open"));
  // Count 0 turns drive compression off; code 0 lets drives without that feature open all the
  // same.
  CallMTIOCTOP(mtio::kCompression, 0, 0, OV_PLACE("Open"));
  // Leaves the drive closed with the error still held, so a failed Open never keeps a descriptor.
  if (InError()) Close();
}

uint32_t OSTapeDrive::GetPosition() {
  if (InError() || !CheckOpen(OV_PLACE("GetPosition"))) return 0xFFFFFFFF;
  mtpos position{};
  if (io_.Ioctl(fd_, mtio::kMtIocPos, &position) != 0) {
    error = PosixFileError(kFileSeekError, OV_PLACE("GetPosition"), errno);
    return 0xFFFFFFFF;
  }
  // The kernel reports a long; it is narrowed to the 32 bits that SetPosition accepts.
  return static_cast<uint32_t>(position.mt_blkno);
}

uint32_t OSTapeDrive::Read(void* buffer, uint32_t size, bool& fileMark) {
  fileMark = false;
  if (InError() || !CheckOpen(OV_PLACE("Read"))) return 0;
  const ssize_t n = io_.Read(fd_, buffer, size);
  if (n < 0) {
    error = PosixFileError(kFileReadError, OV_PLACE("Read"), errno);
    return 0;
  }
  if (n > 0) return static_cast<uint32_t>(n);
  // A read of 0 bytes can mean a file mark or the end of the data, and only the drive status tells
  // them apart. It has to be asked before another tape command changes it.
  mtget status{};
  if (io_.Ioctl(fd_, mtio::kMtIocGet, &status) != 0) {
    error = PosixFileError(kFileReadError, OV_PLACE("Read"), errno);
    return 0;
  }
  const uint32_t bits = static_cast<uint32_t>(status.mt_gstat);
  // With either end bit set the read stores kFileEndOfFile; any other zero read is taken as a file
  // mark, without an error.
  if ((bits & (mtio::kStatusEndOfTape | mtio::kStatusEndOfData)) != 0) {
    SetFileError(kFileEndOfFile, OV_PLACE("Read"));
    return 0;
  }
  fileMark = true;
  return 0;
}

uint32_t OSTapeDrive::ReadFirstBlock(void* buffer, uint32_t size, bool& fileMark) {
  fileMark = false;
  SetPartition(0);
  if (InError()) return 0;
  // In variable-length mode one read returns one whole block: with a 0x10000 buffer and
  // 0x4000-byte blocks, n is 0x4000. If this mode is refused, Rewind and Read do nothing and the
  // held error leads to the fixed sizes below.
  SetBlockSize(0);
  Rewind();
  uint32_t n = Read(buffer, size, fileMark);
  // Must precede the retry, which would otherwise treat the end of data as an unreadable block
  // size. The error stays stored for the caller.
  if (n == 0 && error.Code() == kFileEndOfFile) return 0;  // end of data: a blank tape
  if (InError() && size != 0) {
    // Drives that cannot read variable-length blocks: try fixed sizes.
    for (uint32_t g = size; g != 0; g /= 2) {
      // Without clearing the error the next three calls would do nothing. A size of 0x10000 is
      // followed by 0x8000, 0x4000 and so on down to 1; if all fail, the last error remains.
      TakeError();
      SetBlockSize(g);
      // The failed attempt may have moved the tape, so each try starts again at the first block.
      Rewind();
      n = Read(buffer, g, fileMark);
      if (!InError()) break;
    }
  }
  // Does nothing while an error is held; after a file mark n is 0, which keeps variable-length
  // blocks.
  SetBlockSize(n);
  return n;
}

uint32_t OSTapeDrive::Write(const void* data, uint32_t size) {
  if (InError() || !CheckOpen(OV_PLACE("Write"))) return 0;
  const ssize_t n = io_.Write(fd_, data, size);
  if (n < 0) {
    if (errno == ENOSPC)
      SetFileError(kFileDiskFull, OV_PLACE("Write"));
    else
      error = PosixFileError(kFileWriteError, OV_PLACE("Write"), errno);
    return 0;
  }
  // The count and the error are both valid here: 0x8000 bytes written of 0x10000 return 0x8000
  // with kFileDiskFull stored.
  if (static_cast<size_t>(n) < size) SetFileError(kFileDiskFull, OV_PLACE("Write"));
  return static_cast<uint32_t>(n);
}

void OSTapeDrive::GetBlockLimits(uint32_t& smallest, uint32_t& largest, uint32_t& preferred) {
  // The three outputs are left untouched in this case.
  if (InError()) return;
  smallest = 32;
  largest = 0x100000;
  preferred = 0x10000;
  // A closed drive or a failed status query yields the defaults and stores no error.
  if (fd_ == -1) return;
  mtget status{};
  if (io_.Ioctl(fd_, mtio::kMtIocGet, &status) != 0) return;
  const uint32_t current = static_cast<uint32_t>(status.mt_dsreg) & mtio::kBlockSizeMask;
  if (current == 0) return;
  // Clamps the current block size to 0x10000..0x100000: 0x200 gives 0x10000, 0x40000 stays,
  // 0x200000 gives 0x100000.
  preferred = current < 0x10000 ? 0x10000 : current > 0x100000 ? 0x100000 : current;
}

void OSTapeDrive::IOCTL(IoctlRequest* request) {
  // Answered before the error check, so a failed drive can still be identified. The pointer refers
  // to the drive's own record, which a later ROTD overwrites.
  if (request->code == IoctlCode::GTRI) {
    static_cast<TapeDeviceRecordRequest*>(request)->record = &record_;
    return;
  }
  if (InError()) return;
  if (request->code == IoctlCode::EJCT) {
    Eject();
    return;
  }
  if (request->code == IoctlCode::ROTD) {
    const MediaDeviceInfo* record = static_cast<TapeDeviceRecordRequest*>(request)->record;
    if (record == nullptr) return;
    // Open returns at once on an open drive and takes its path from record_, so closing and
    // replacing the record must both come first. The write mode stays as created.
    Close();
    record_ = *record;
    Open();
    return;
  }
  file_object::IOCTL(request);
}

}  // namespace

TapeDeviceIo::~TapeDeviceIo() = default;
TapeDrive::~TapeDrive() = default;

TapeDeviceIo& SystemTapeDeviceIo() {
  static SystemIo io;
  return io;
}

std::unique_ptr<TapeDrive> CreateTapeDrive(const MediaDeviceInfo& record, bool writable,
                                           TapeDeviceIo& io) {
  return std::make_unique<OSTapeDrive>(record, writable, io);
}

// `drive` must not be null, since it is used at once.
TapeDriveDelegate::TapeDriveDelegate(std::shared_ptr<TapeDrive> drive) : drive_(std::move(drive)) {
  error = drive_->TakeError();
}

TapeDriveDelegate::~TapeDriveDelegate() = default;

template <class Result, class Call>
Result TapeDriveDelegate::Forward(Result failed, Call&& call) {
  if (InError()) return failed;
  Result result = call(*drive_);
  // Taking the error empties the shared drive's slot, so a failure blocks this delegate but not
  // others over the same drive.
  error = drive_->TakeError();
  return result;
}

namespace {
// The result type of the operations that give none.
struct None {};
}  // namespace

void TapeDriveDelegate::Open() {
  // The comma expression gives a void operation a value, so Forward needs no second form.
  Forward(None{}, [](TapeDrive& d) { return d.Open(), None{}; });
}
void TapeDriveDelegate::Close() {
  // Bypasses Forward so that a held error cannot keep the device open.
  drive_->Close();
}
void TapeDriveDelegate::SetPartition(uint32_t partition) {
  Forward(None{}, [&](TapeDrive& d) { return d.SetPartition(partition), None{}; });
}
void TapeDriveDelegate::Rewind() {
  Forward(None{}, [](TapeDrive& d) { return d.Rewind(), None{}; });
}
void TapeDriveDelegate::SetBlockSize(uint32_t size) {
  Forward(None{}, [&](TapeDrive& d) { return d.SetBlockSize(size), None{}; });
}
uint32_t TapeDriveDelegate::GetPosition() {
  return Forward(0xFFFFFFFFu, [](TapeDrive& d) { return d.GetPosition(); });
}
void TapeDriveDelegate::SetPosition(uint32_t block) {
  Forward(None{}, [&](TapeDrive& d) { return d.SetPosition(block), None{}; });
}
void TapeDriveDelegate::SeekToEndOfData() {
  Forward(None{}, [](TapeDrive& d) { return d.SeekToEndOfData(), None{}; });
}
void TapeDriveDelegate::ForwardSkipFileMarks(uint32_t count) {
  Forward(None{}, [&](TapeDrive& d) { return d.ForwardSkipFileMarks(count), None{}; });
}
void TapeDriveDelegate::BackwardSkipFileMarks(uint32_t count) {
  Forward(None{}, [&](TapeDrive& d) { return d.BackwardSkipFileMarks(count), None{}; });
}
uint32_t TapeDriveDelegate::Read(void* buffer, uint32_t size, bool& fileMark) {
  // Cleared here because Forward skips the call while an error is held and would leave the
  // caller's old value.
  fileMark = false;
  // The unsigned literal makes Result the 32-bit count type; a plain 0 would deduce int.
  return Forward(0u, [&](TapeDrive& d) { return d.Read(buffer, size, fileMark); });
}
uint32_t TapeDriveDelegate::ReadFirstBlock(void* buffer, uint32_t size, bool& fileMark) {
  fileMark = false;
  return Forward(0u, [&](TapeDrive& d) { return d.ReadFirstBlock(buffer, size, fileMark); });
}
void TapeDriveDelegate::FormatPartitions(uint32_t count) {
  Forward(None{}, [&](TapeDrive& d) { return d.FormatPartitions(count), None{}; });
}
uint32_t TapeDriveDelegate::Write(const void* data, uint32_t size) {
  return Forward(0u, [&](TapeDrive& d) { return d.Write(data, size); });
}
void TapeDriveDelegate::WriteFileMarks(uint32_t count) {
  Forward(None{}, [&](TapeDrive& d) { return d.WriteFileMarks(count), None{}; });
}
void TapeDriveDelegate::Eject() {
  Forward(None{}, [](TapeDrive& d) { return d.Eject(), None{}; });
}
void TapeDriveDelegate::GetBlockLimits(uint32_t& smallest, uint32_t& largest, uint32_t& preferred) {
  // With an error held the outputs keep the caller's values, so they need setting beforehand.
  Forward(None{},
          [&](TapeDrive& d) { return d.GetBlockLimits(smallest, largest, preferred), None{}; });
}
void TapeDriveDelegate::IOCTL(IoctlRequest* request) {
  // Here GTRI is also skipped while the delegate holds an error, leaving the request's record
  // pointer unchanged.
  Forward(None{}, [&](TapeDrive& d) { return d.IOCTL(request), None{}; });
}

}  // namespace backupmedia
