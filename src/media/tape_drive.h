// Tape drives: the abstract drive the tape archive writer works on, the
// drive over the Linux SCSI tape driver (the mtio ioctls on a no-rewind
// node), and a delegate that forwards to a shared drive.
//
// Every drive is a file object: it keeps its last error, does nothing while
// it holds one, and never throws. The end of the medium shows as 0x40004
// (kFileDiskFull) "The disk is full." with the bytes that reached the tape
// counted, so that a writer can end a volume there.
//
// The system calls go through TapeDeviceIo, so that tests can put an
// in-memory tape behind the same ioctl and read/write protocol.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "common/media_device_info.h"
#include "file/file_object.h"

namespace backupmedia {

// The kernel's tape interface as used here (linux/mtio.h).
namespace mtio {
inline constexpr unsigned long kMtIocTop = 0x40086D01;  // struct mtop
inline constexpr unsigned long kMtIocGet = 0x80306D02;  // struct mtget (48 bytes)
inline constexpr unsigned long kMtIocPos = 0x80086D03;  // struct mtpos
// mt_op codes.
inline constexpr short kFsf = 1;
inline constexpr short kBsf = 2;
inline constexpr short kWeof = 5;
inline constexpr short kRew = 6;
inline constexpr short kOffl = 7;
inline constexpr short kEom = 12;
inline constexpr short kSetBlk = 20;
inline constexpr short kSeek = 22;
inline constexpr short kSetDrvBuffer = 24;
inline constexpr short kCompression = 32;
inline constexpr short kSetPart = 33;
inline constexpr short kMkPart = 34;
// MT_ST_BOOLEANS with fast end-of-medium seek, partitions and SCSI-2
// logical block addresses; every other boolean option off.
inline constexpr int kDriverOptions = 0x10000C20;
// mt_gstat bits and the block-size part of mt_dsreg.
inline constexpr uint32_t kStatusEndOfTape = 0x20000000;
inline constexpr uint32_t kStatusEndOfData = 0x08000000;
inline constexpr uint32_t kBlockSizeMask = 0xFFFFFF;
}  // namespace mtio

// The system calls of a tape drive. Each returns what the system call
// would, with errno set on failure.
class TapeDeviceIo {
 public:
  virtual ~TapeDeviceIo();
  virtual int Open(const char* path, int flags) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual ssize_t Read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
};

// open(2), close(2), ioctl(2), read(2) and write(2).
TapeDeviceIo& SystemTapeDeviceIo();

// A tape drive. Counts, sizes, partition and block numbers are unsigned
// 32-bit; results of a drive holding an error are 0 (0xFFFFFFFF for
// GetPosition).
class TapeDrive : public virtual file_object {
 public:
  ~TapeDrive() override;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void SetPartition(uint32_t partition) = 0;
  virtual void Rewind() = 0;
  // 0 selects variable-length blocks.
  virtual void SetBlockSize(uint32_t size) = 0;
  // The current block number; 0xFFFFFFFF on failure.
  virtual uint32_t GetPosition() = 0;
  virtual void SetPosition(uint32_t block) = 0;
  virtual void SeekToEndOfData() = 0;
  virtual void ForwardSkipFileMarks(uint32_t count) = 0;
  virtual void BackwardSkipFileMarks(uint32_t count) = 0;
  // Bytes read; `fileMark` tells a file mark from the end of the data.
  virtual uint32_t Read(void* buffer, uint32_t size, bool& fileMark) = 0;
  // Reads the first block of partition 0 and leaves the drive set to its
  // size: finds the block size the tape was written with.
  virtual uint32_t ReadFirstBlock(void* buffer, uint32_t size, bool& fileMark) = 0;
  virtual void FormatPartitions(uint32_t count) = 0;
  // Bytes that reached the tape.
  virtual uint32_t Write(const void* data, uint32_t size) = 0;
  virtual void WriteFileMarks(uint32_t count) = 0;
  virtual void Eject() = 0;
  virtual void GetBlockLimits(uint32_t& smallest, uint32_t& largest, uint32_t& preferred) = 0;
};

// "GTRI" (out: the drive's own record) and "ROTD" (in: the record to reopen
// the drive on; null changes nothing).
struct TapeDeviceRecordRequest : IoctlRequest {
  const MediaDeviceInfo* record = nullptr;
};

// A new drive over the Linux tape driver for `record`'s device node, opened
// read-write when `writable`; nothing is opened yet. `io` must outlive it.
std::unique_ptr<TapeDrive> CreateTapeDrive(const MediaDeviceInfo& record, bool writable,
                                           TapeDeviceIo& io = SystemTapeDeviceIo());

// A drive that forwards every operation to a shared drive and moves that
// drive's error into its own slot after each call.
class TapeDriveDelegate : public virtual TapeDrive {
 public:
  // Takes the wrapped drive's current error.
  explicit TapeDriveDelegate(std::shared_ptr<TapeDrive> drive);
  ~TapeDriveDelegate() override;

  void Open() override;
  // Forwarded without looking at or moving errors.
  void Close() override;
  void SetPartition(uint32_t partition) override;
  void Rewind() override;
  void SetBlockSize(uint32_t size) override;
  uint32_t GetPosition() override;
  void SetPosition(uint32_t block) override;
  void SeekToEndOfData() override;
  void ForwardSkipFileMarks(uint32_t count) override;
  void BackwardSkipFileMarks(uint32_t count) override;
  uint32_t Read(void* buffer, uint32_t size, bool& fileMark) override;
  uint32_t ReadFirstBlock(void* buffer, uint32_t size, bool& fileMark) override;
  void FormatPartitions(uint32_t count) override;
  uint32_t Write(const void* data, uint32_t size) override;
  void WriteFileMarks(uint32_t count) override;
  void Eject() override;
  void GetBlockLimits(uint32_t& smallest, uint32_t& largest, uint32_t& preferred) override;
  void IOCTL(IoctlRequest* request) override;

 private:
  // Runs `call` on the wrapped drive unless an error is held, then takes
  // the wrapped drive's error (the empty one included); `failed` otherwise.
  template <class Result, class Call>
  Result Forward(Result failed, Call&& call);

  std::shared_ptr<TapeDrive> drive_;
};

}  // namespace backupmedia
