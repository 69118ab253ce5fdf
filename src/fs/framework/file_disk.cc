// Positioned reads and writes of whole sectors on a file or block device.
#include "fs/framework/file_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/file_error.h"

namespace Fdisk {

namespace {

// Serves a regular file or block device as a disk of equal sectors. Open checks the sector size,
// measures the target and hands the descriptor to a FileDisk, which closes it when destroyed.
// Transfers check their range against the sector count and work at explicit offsets, so they do
// not depend on a file position. An inode of 0 in the identity stands for something other than a
// regular file, and Truncate and ZeroSectors choose their way by it.
bool ValidSectorSize(int32_t s) {
  return s >= 512 && s <= 65536 && (s & (s - 1)) == 0;
}

}  // namespace

FileDisk::FileDisk(int fd, int32_t sectorSize_, uint64_t sectors, DiskIdentity identity,
                   bool writable)
    : fd_(fd), identity_(identity), writable_(writable) {
  sectorSize = sectorSize_;
  SetSectors(sectors);
}

FileDisk::~FileDisk() {
  close(fd_);
}

std::unique_ptr<FileDisk> FileDisk::Open(const std::string& path, int32_t sectorSize, bool writable,
                                         Common::Error* error) {
  if (!ValidSectorSize(sectorSize)) {
    *error = MakeFileError(kFileInvalidUsage, OV_PLACE("FileDisk::Open"));
    return nullptr;
  }
  const int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    *error = Common::MakeErrnoError(OV_PLACE("FileDisk::Open"), kFileOpenError);
    return nullptr;
  }
  struct stat st {};
  uint64_t bytes = 0;
  DiskIdentity identity;
  bool ok = fstat(fd, &st) == 0;
  if (ok && S_ISBLK(st.st_mode)) {
    ok = ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    identity.device = st.st_rdev;
  } else if (ok && S_ISREG(st.st_mode)) {
    bytes = static_cast<uint64_t>(st.st_size);
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
  } else if (ok) {
    // Sets errno for the common failure path below, since no system call has failed here.
    errno = EINVAL;
    ok = false;
  }
  if (!ok) {
    *error = Common::MakeErrnoError(OV_PLACE("FileDisk::Open"), kFileOpenError);
    // Closed after the error is built, because close may change errno.
    close(fd);
    return nullptr;
  }
  // A trailing part of a sector is left out: 1300 bytes at 512 per sector count as 2 sectors.
  return std::unique_ptr<FileDisk>(
      new FileDisk(fd, sectorSize, bytes / static_cast<uint64_t>(sectorSize), identity, writable));
}

Common::Error FileDisk::IoOp(int32_t operation, uint64_t firstSector, void* buffer,
                             uint64_t count) {
  if (operation != kRead && operation != kWrite)
    return MakeFileError(kFileNotSupported, OV_PLACE("FileDisk::IoOp"));
  const bool reading = operation == kRead;
  if (!reading && !writable_) return MakeFileError(kFileReadOnly, OV_PLACE("FileDisk::IoOp"));
  // The count is compared first so that size - count cannot wrap; with 100 sectors, 8 may start at
  // 92 but not at 93.
  if (count > size || firstSector > size - count)
    return MakeFileError(reading ? kFileEndOfFile : kFileDiskFull, OV_PLACE("FileDisk::IoOp"));
  // An empty transfer succeeds even with a null buffer, but its start must still lie within the
  // disk or at its end.
  if (count == 0) return Common::NoError();
  if (buffer == nullptr) return MakeFileError(kFileInvalidUsage, OV_PLACE("FileDisk::IoOp"));
  auto* p = static_cast<char*>(buffer);
  uint64_t left = count * static_cast<uint64_t>(sectorSize);
  off_t at = static_cast<off_t>(firstSector * static_cast<uint64_t>(sectorSize));
  while (left > 0) {
    // Pieces of at most 1 GiB stay below the limit Linux sets on one call; a shorter transfer than
    // asked for just leads to another round.
    const size_t piece = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
    const ssize_t n = reading ? pread(fd_, p, piece, at) : pwrite(fd_, p, piece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Common::MakeErrnoError(OV_PLACE("FileDisk::IoOp"),
                                    reading ? kFileReadError : kFileWriteError);
    // No progress, for example because the file has shrunk since it was opened; without this
    // return the loop would not end.
    if (n == 0)
      return MakeFileError(reading ? kFileEndOfFile : kFileDiskFull, OV_PLACE("FileDisk::IoOp"));
    p += n;
    at += n;
    left -= static_cast<uint64_t>(n);
  }
  return Common::NoError();
}

Common::Error FileDisk::Flush() {
  if (!writable_ || fdatasync(fd_) == 0) return Common::NoError();
  return Common::MakeErrnoError(OV_PLACE("FileDisk::Flush"), kFileWriteError);
}

Common::Error FileDisk::Truncate(uint64_t sectors) {
  if (identity_.inode == 0) return SimpleDisk::Truncate(sectors);
  if (!writable_) return MakeFileError(kFileReadOnly, OV_PLACE("FileDisk::Truncate"));
  // Only shrinking is allowed; the present size is refused as well.
  if (sectors >= size) return MakeFileError(kFileInvalidUsage, OV_PLACE("FileDisk::Truncate"));
  int rc = -1;
  do {
    rc = ftruncate(fd_, static_cast<off_t>(sectors * static_cast<uint64_t>(sectorSize)));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Common::MakeErrnoError(OV_PLACE("FileDisk::Truncate"), kFileWriteError);
  // Follows the successful ftruncate, so later range checks use the new end.
  SetSectors(sectors);
  return Common::NoError();
}

Common::Error FileDisk::ZeroSectors(uint64_t firstSector, uint64_t count) {
  if (!writable_) return MakeFileError(kFileReadOnly, OV_PLACE("FileDisk::ZeroSectors"));
  if (count > size || firstSector > size - count)
    return MakeFileError(kFileDiskFull, OV_PLACE("FileDisk::ZeroSectors"));
  if (count == 0) return Common::NoError();
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t at = firstSector * ss, bytes = count * ss;
  int rc = -1;
  if (identity_.inode != 0) {
    // A hole reads as zeros and costs nothing to make; a file system
    // without holes may still clear the range in place.
    for (int mode : {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, FALLOC_FL_ZERO_RANGE}) {
      do {
        rc = fallocate(fd_, mode, static_cast<off_t>(at), static_cast<off_t>(bytes));
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) break;
    }
  } else {
    // BLKZEROOUT takes a start and a length, both in bytes.
    uint64_t range[2] = {at, bytes};
    rc = ioctl(fd_, BLKZEROOUT, range);
  }
  if (rc == 0) return Common::NoError();
  // The quick ways failed, so the base class gets the same range.
  return SimpleDisk::ZeroSectors(firstSector, count);
}

}  // namespace Fdisk
