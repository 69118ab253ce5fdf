// A disk over an image file or a block device, for tools and tests.
//
// The size is fixed when the disk is opened (file length or device size,
// rounded down to whole sectors) and every transfer is checked against it: a
// transfer that does not lie wholly inside the disk is refused before any
// byte moves. The identity is the device number for a block device and the
// (device, inode) pair for a file, so two opens of one image are one disk.
#pragma once

#include <memory>
#include <string>

#include "fs/framework/simple_disk.h"

namespace Fdisk {

class FileDisk : public SimpleDisk {
 public:
  // Opens `path` with sectors of `sectorSize` bytes (a power of two from 512
  // to 65536). Null with `error` set on failure.
  static std::unique_ptr<FileDisk> Open(const std::string& path, int32_t sectorSize, bool writable,
                                        Common::Error* error);
  ~FileDisk() override;

  Common::Error IoOp(int32_t operation, uint64_t firstSector, void* buffer,
                     uint64_t count) override;
  DiskIdentity GetIdentity() override { return identity_; }
  // A regular file gets a hole (or the range cleared in place), a device
  // its zeroing command; either falls back to writing zeros.
  Common::Error ZeroSectors(uint64_t firstSector, uint64_t count) override;
  // fdatasync: the file's data and size, or the device and its write cache.
  Common::Error Flush() override;
  // A regular file is cut to `sectors`; a device cannot change its size.
  Common::Error Truncate(uint64_t sectors) override;

 private:
  FileDisk(int fd, int32_t sectorSize, uint64_t sectors, DiskIdentity identity, bool writable);

  int fd_;
  DiskIdentity identity_;
  bool writable_;
};

}  // namespace Fdisk
