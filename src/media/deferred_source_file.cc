// Local source files opened only while their bytes are read.
#include "media/deferred_source_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "file/file_error.h"
#include "media/named_file_error.h"

namespace {

Common::Error PosixError(Common::ErrorCode code, const Common::ErrorPlace& place,
                         const std::string& path, int error_number) {
  Common::Error e = MakeNamedFileError(code, place, path);
  e.AddPosixError(error_number);
  return e;
}

}  // namespace

std::unique_ptr<DeferredSourceFile> DeferredSourceFile::Open(const std::string& path,
                                                             Common::Error* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = PosixError(kFileOpenError, OV_PLACE("DeferredSourceFile::Open"), path, errno);
    return nullptr;
  }
  // A block device's size is the device's: its node's st_size is 0.
  struct stat st {};
  uint64_t bytes = 0;
  bool known = fstat(fd, &st) == 0;
  if (known && S_ISBLK(st.st_mode))
    known = ioctl(fd, BLKGETSIZE64, &bytes) == 0;
  else if (known)
    bytes = static_cast<uint64_t>(st.st_size);
  const int stat_errno = errno;
  close(fd);
  if (!known) {
    *error = PosixError(kFileReadError, OV_PLACE("DeferredSourceFile::Open"), path, stat_errno);
    return nullptr;
  }
  return std::unique_ptr<DeferredSourceFile>(
      new DeferredSourceFile(path, static_cast<int64_t>(bytes)));
}

DeferredSourceFile::~DeferredSourceFile() {
  Close();
}

void DeferredSourceFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void DeferredSourceFile::Rewind() {
  Close();
  position_ = 0;
}

void DeferredSourceFile::Read(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  const uint64_t wanted = std::min<uint64_t>(size, static_cast<uint64_t>(size_ - position_));
  if (wanted > 0 && fd_ < 0) {
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      return SetError(
          PosixError(kFileOpenError, OV_PLACE("DeferredSourceFile::Read"), path_, errno));
  }
  auto* out = static_cast<uint8_t*>(buffer);
  while (count < wanted) {
    const ssize_t n = pread(fd_, out + count, wanted - count, position_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      Close();
      return SetError(PosixError(kFileReadError, OV_PLACE("DeferredSourceFile::Read"), path_, e));
    }
    if (n == 0) {
      Close();
      return SetError(MakeNamedFileError(kFileEndOfFile, OV_PLACE("DeferredSourceFile::Read"),
                                         path_, "file shorter than when it was added"));
    }
    count += static_cast<uint64_t>(n);
    position_ += n;
  }
  if (position_ >= size_) Close();
}
