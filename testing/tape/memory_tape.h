// An in-memory tape drive for tests: tapes as lists of records (data blocks
// and file marks) with a byte capacity, behind the system-call seam of the
// tape drive. It answers the mtio requests the way the Linux SCSI tape
// driver does for what the writer uses: fixed and variable blocks, file
// marks, end of data, end of tape (a short count, then ENOSPC), no medium
// (ENOMEDIUM), and EIO faults on chosen calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/tape_drive.h"

namespace TapeTesting {

// One medium.
struct Tape {
  struct Record {
    bool fileMark = false;
    std::vector<uint8_t> data;
  };
  std::vector<Record> records;
  uint64_t capacity = 0;  // data bytes the tape holds

  uint64_t UsedBytes() const;
  // The records in the dump format the independent reader takes: per record
  // 'F' for a file mark, or 'D', a 32-bit little-endian length and the bytes.
  std::string Dump() const;
};

// Faults, each counted from 1 over the calls of its kind; 0 is none.
struct TapeFaults {
  uint32_t writeEio = 0;           // this write fails with EIO, writing nothing
  uint32_t readEio = 0;            // this read fails with EIO
  bool everyReadEio = false;       // every read fails with EIO
  int setPartitionErrno = 0;       // every MTSETPART fails with this errno
  uint32_t largestFixedBlock = 0;  // MTSETBLK above this fails with EINVAL (0: none)
};

class MemoryTapeDrives final : public backupmedia::TapeDeviceIo {
 public:
  // A drive at `path`, empty.
  void AddDrive(const std::string& path);
  // Puts `tape` into the drive (replacing any); null takes it out.
  void Insert(const std::string& path, std::shared_ptr<Tape> tape);
  std::shared_ptr<Tape> TapeIn(const std::string& path) const;

  TapeFaults faults;
  uint32_t writes = 0;  // write calls so far
  uint32_t reads = 0;

  int Open(const char* path, int flags) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long request, void* argument) override;
  ssize_t Read(int fd, void* buffer, size_t size) override;
  ssize_t Write(int fd, const void* data, size_t size) override;

 private:
  struct Drive {
    std::shared_ptr<Tape> tape;
    size_t position = 0;         // record index
    uint32_t blockSize = 0;      // 0: variable-length blocks
    bool readEndOfData = false;  // the last read met the end of the data
  };
  struct Handle {
    std::string path;
  };
  Drive* DriveOf(int fd);
  int Operation(Drive& drive, short op, int count);

  std::map<std::string, Drive> drives_;
  std::map<int, Handle> handles_;
  int nextFd_ = 1000;
};

}  // namespace TapeTesting
