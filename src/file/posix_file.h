// posix_file: the local file of the file-object layer, over one open
// descriptor of a Linux file.
//
// Made only by posix_dir::Open, which also decides its locking mode. The
// descriptor is opened, byte-range locked and closed through the file-lock
// registry, so a lock held through one file object survives the closing of
// another object of the same file. Besides reading and writing it answers the
// IOCTL codes of posix_requests.h: device sectors ("GSEC"), raw ioctls
// ("UIOC"), its positioned-read interface ("PRED"), append mode ("SAMI"),
// inode flags ("GUFL", "SUFL"), allocated ranges ("ALCM") and times ("SFTM").
#pragma once

#include <time.h>

#include <cstdint>

#include "common/error.h"
#include "file/file.h"

class posix_file : public rio_file, public pread_file {
 public:
  // Takes over `descriptor`, which the registry opened. `share` false: the
  // whole file was locked at open and the lock operations do nothing.
  posix_file(int descriptor, bool share) : descriptor_(descriptor), share_(share) {}
  // Closes the descriptor through the registry; nothing is flushed.
  ~posix_file() override;

  // Reads until `size` bytes or the end of the file.
  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  // Writes all bytes; a full disk or the file-size limit ends the call
  // quietly with a short count.
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  // For a file that is flushed to the disk when it is complete (an archive
  // volume): from now on, every 8 MiB written the kernel is asked to start
  // writing the file's dirty pages to the disk, without waiting for them.
  void StartWritingBehind() { writeBehind_ = true; }
  // fsync(2).
  void Flush() override;
  // The seek family runs also when the file holds an error.
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t distance) override;
  int64_t SeekEnd(int64_t distance) override;
  // Sets the size; the position does not move.
  void Truncate(int64_t size) override;
  // Byte-range locks; length 0 reaches to the end of the file and beyond.
  // They do nothing on a file opened without sharing.
  void LockShared(int64_t offset, int64_t length, bool wait) override;
  void LockExclusive(int64_t offset, int64_t length, bool wait) override;
  void Unlock(int64_t offset, int64_t length) override;
  void IOCTL(IoctlRequest* request) override;

  // Neither uses nor changes the position or the error slot.
  Common::Error Pread(void* buffer, int64_t offset, uint64_t size, uint64_t& count) override;

  int Descriptor() const { return descriptor_; }

 private:
  void Lock(int type, int64_t offset, int64_t length, bool wait);
  void DeviceSector(IoctlRequest* request);
  void AllocatedRanges(IoctlRequest* request);
  void WriteBehind(uint64_t written);

  int descriptor_;
  bool share_;
  bool writeBehind_ = false;
  uint64_t unsubmitted_ = 0;  // bytes written since write-back was last started
};

// Takes (`lock` true) or releases a byte-range lock of `type` (F_RDLCK or
// F_WRLCK) through the file-lock registry. `out` receives 0x40017 (kFileLockFailed) "Failed to
// lock the file." with the system error as cause, or no error.
void DoLockFileHandle(Common::Error& out, bool lock, int descriptor, int type, bool wait,
                      int64_t offset, int64_t length);

// Milliseconds since 1970 as a timespec, rounding towards the past so that
// times before 1970 keep a nanosecond part of 0 to 999999999.
struct timespec MillisecondsToTimespec(int64_t ms);
