// Reading, writing, positioning, locking and the IOCTL codes of local files.
#include "file/posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "file/file_lock_registry.h"
#include "file/posix_file_error.h"
#include "file/posix_requests.h"

namespace {

// The largest piece handed to one read(2) or write(2) call; the system
// transfers at most about 2 GiB per call anyway.
constexpr uint64_t kMaxTransfer = 1ull << 30;

// Written bytes from which the file's write-back is started.
constexpr uint64_t kWriteBehindFrom = 8ull << 20;

constexpr const char16_t* kReadMessage = u"Error occurred while reading the file.";
constexpr const char16_t* kWriteMessage = u"Error occurred while writing the file.";
constexpr const char16_t* kSeekMessage = u"Error occurred while searching in the file.";
constexpr const char16_t* kNotSupportedMessage = u"The operation is not supported.";

// An error without message text whose cause is the errno record; the form
// of the failures of "SAMI", "GUFL" and "SUFL".
Common::Error ErrnoWriteError(int error_number, const Common::ErrorPlace& place) {
  Common::Error e(kFileWriteError, place);
  e.AddPosixError(error_number);
  return e;
}

// The failure of a positioning call: 0x40005 (kFileSeekError) with the
// system error as cause.
void StoreSeekError(Common::Error& error) {
  MakePosixFileError(error, kFileSeekError, Common::MessageText(kSeekMessage), nullptr, nullptr,
                     OV_PLACE("Seek"));
}

// lseek(2) of `descriptor` from `whence`; a failure is stored in `error` and gives 0.
int64_t SeekFrom(Common::Error& error, int descriptor, int64_t offset, int whence) {
  const off_t result = lseek(descriptor, offset, whence);
  if (result >= 0) return result;
  StoreSeekError(error);
  return 0;
}

}  // namespace

struct timespec MillisecondsToTimespec(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 1000000);
  return ts;
}

void DoLockFileHandle(Common::Error& out, bool lock, int descriptor, int type, bool wait,
                      int64_t offset, int64_t length) {
  struct flock request {};
  request.l_type = static_cast<short>(lock ? type : F_UNLCK);
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = length;
  request.l_pid = 0;
  if (FileLockRegistry::Lock(descriptor, wait ? F_SETLKW : F_SETLK, &request) != 0) {
    MakePosixFileError(out, kFileLockFailed, Common::MessageText(u"Failed to lock the file."),
                       nullptr, nullptr, OV_PLACE("DoLockFileHandle"));
    return;
  }
  out = Common::NoError();
}

posix_file::~posix_file() {
  FileLockRegistry::Close(descriptor_);
}

void posix_file::Read(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  auto* bytes = static_cast<char*>(buffer);
  while (count < size) {
    const size_t piece = static_cast<size_t>(std::min(size - count, kMaxTransfer));
    const ssize_t got = read(descriptor_, bytes + count, piece);
    if (got < 0) {
      if (errno == EINTR) continue;
      MakePosixFileError(error, kFileReadError, Common::MessageText(kReadMessage), nullptr, nullptr,
                         OV_PLACE("Read"));
      return;
    }
    if (got == 0) return;
    count += static_cast<uint64_t>(got);
  }
}

void posix_file::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  const auto* bytes = static_cast<const char*>(data);
  while (count < size) {
    const size_t piece = static_cast<size_t>(std::min(size - count, kMaxTransfer));
    const ssize_t put = write(descriptor_, bytes + count, piece);
    if (put < 0) {
      if (errno == EINTR) continue;
      // A full disk or the file-size limit shows as a short count.
      if (errno == EFBIG || errno == ENOSPC) return;
      MakePosixFileError(error, kFileWriteError, Common::MessageText(kWriteMessage), nullptr,
                         nullptr, OV_PLACE("Write"));
      return;
    }
    if (put == 0) break;
    count += static_cast<uint64_t>(put);
  }
  WriteBehind(count);
}

// A large file written without this piles up dirty pages until the kernel
// throttles the writer or the final fsync waits for all of them at once;
// started early, the disk writes while the data is still coming. It only
// starts write-back (no waiting, no durability), and a descriptor that
// cannot do it (a pipe, a device) is not in error for that.
void posix_file::WriteBehind(uint64_t written) {
  if (!writeBehind_) return;
  unsubmitted_ += written;
  if (unsubmitted_ < kWriteBehindFrom) return;
  unsubmitted_ = 0;
  const int saved = errno;
  sync_file_range(descriptor_, 0, 0, SYNC_FILE_RANGE_WRITE);
  errno = saved;
}

Common::Error posix_file::Pread(void* buffer, int64_t offset, uint64_t size, uint64_t& count) {
  count = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (count < size) {
    const size_t piece = static_cast<size_t>(std::min(size - count, kMaxTransfer));
    int64_t at;
    if (__builtin_add_overflow(offset, static_cast<int64_t>(count), &at)) break;
    const ssize_t got = pread(descriptor_, bytes + count, piece, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      Common::Error failure;
      MakePosixFileError(failure, kFileReadError, Common::MessageText(kReadMessage), nullptr,
                         nullptr, OV_PLACE("Pread"));
      return failure;
    }
    if (got == 0) break;
    count += static_cast<uint64_t>(got);
  }
  return Common::NoError();
}

void posix_file::Flush() {
  if (InError()) return;
  if (fsync(descriptor_) != 0) {
    MakePosixFileError(error, kFileWriteError, Common::MessageText(kWriteMessage), nullptr, nullptr,
                       OV_PLACE("Flush"));
  }
}

void posix_file::Truncate(int64_t size) {
  if (InError()) return;
  if (ftruncate(descriptor_, size) != 0) {
    MakePosixFileError(error, kFileWriteError, Common::MessageText(kWriteMessage), nullptr, nullptr,
                       OV_PLACE("Truncate"));
  }
}

int64_t posix_file::Seek(int64_t position) {
  return SeekFrom(error, descriptor_, position, SEEK_SET);
}

int64_t posix_file::SeekRel(int64_t distance) {
  return SeekFrom(error, descriptor_, distance, SEEK_CUR);
}

int64_t posix_file::SeekEnd(int64_t distance) {
  const off_t result = lseek(descriptor_, distance, SEEK_END);
  if (result >= 0) return result;
  if (errno == EBADF) {
    // Some descriptors cannot seek from the end; their size still tells it.
    struct stat st;
    int64_t target = 0;
    bool known = fstat(descriptor_, &st) == 0;
    if (known && __builtin_add_overflow(static_cast<int64_t>(st.st_size), distance, &target)) {
      errno = EOVERFLOW;
      known = false;
    }
    if (!known) {
      MakePosixFileError(error, kFileSeekError, Common::MessageText(kSeekMessage), nullptr, nullptr,
                         OV_PLACE("SeekEnd"));
      return 0;
    }
    error = Common::NoError();
    return Seek(target);
  }
  StoreSeekError(error);
  return 0;
}

void posix_file::Lock(int type, int64_t offset, int64_t length, bool wait) {
  if (InError() || !share_) return;
  Common::Error result;
  DoLockFileHandle(result, type != F_UNLCK, descriptor_, type, wait, offset, length);
  error = result;
}

void posix_file::LockShared(int64_t offset, int64_t length, bool wait) {
  Lock(F_RDLCK, offset, length, wait);
}

void posix_file::LockExclusive(int64_t offset, int64_t length, bool wait) {
  Lock(F_WRLCK, offset, length, wait);
}

void posix_file::Unlock(int64_t offset, int64_t length) {
  Lock(F_UNLCK, offset, length, false);
}

void posix_file::IOCTL(IoctlRequest* request) {
  if (InError() || request == nullptr) return;
  switch (request->code) {
    case IoctlCode::GSEC:
      DeviceSector(request);
      return;
    case IoctlCode::UIOC: {
      auto* r = static_cast<UnixIoctlRequest*>(request);
      const unsigned long command = static_cast<uint32_t>(r->command);
      r->result = ioctl(descriptor_, command, r->argument);
      if (r->result != 0) r->error_number = errno;
      return;
    }
    case IoctlCode::PRED:
      static_cast<PreadRequest*>(request)->file = this;
      return;
    case IoctlCode::SAMI: {
      const int flags = fcntl(descriptor_, F_GETFL);
      if (flags < 0 || fcntl(descriptor_, F_SETFL, flags | O_APPEND) != 0)
        error = ErrnoWriteError(errno, OV_PLACE("IOCTL"));
      return;
    }
    case IoctlCode::GUFL: {
      int flags = 0;  // the kernel writes an int, whatever the ioctl's type says
      if (ioctl(descriptor_, FS_IOC_GETFLAGS, &flags) != 0) {
        error = ErrnoWriteError(errno, OV_PLACE("IOCTL"));
        return;
      }
      static_cast<FileFlagsRequest*>(request)->flags = static_cast<uint32_t>(flags);
      return;
    }
    case IoctlCode::SUFL: {
      int flags = static_cast<int>(static_cast<FileFlagsRequest*>(request)->flags);
      if (ioctl(descriptor_, FS_IOC_SETFLAGS, &flags) != 0)
        error = ErrnoWriteError(errno, OV_PLACE("IOCTL"));
      return;
    }
    case IoctlCode::ALCM:
      AllocatedRanges(request);
      return;
    case IoctlCode::SFTM: {
      auto* r = static_cast<FileTimesRequest*>(request);
      const struct timespec times[2] = {MillisecondsToTimespec(r->access),
                                        MillisecondsToTimespec(r->modification)};
      if (futimens(descriptor_, times) != 0) {
        MakePosixFileError(error, kFileWriteError, Common::MessageText(kWriteMessage), nullptr,
                           nullptr, OV_PLACE("IOCTL"));
      }
      return;
    }
    default:
      file_object::IOCTL(request);
  }
}

// "GSEC": the device sector under the position, from the file system's block
// map. All arithmetic is 64-bit, so volumes beyond 2 TiB give true sectors.
void posix_file::DeviceSector(IoctlRequest* request) {
  auto* r = static_cast<DeviceSectorRequest*>(request);
  r->reserved = 0;
  int block_size = 0;
  const bool sized = ioctl(descriptor_, FIGETBSZ, &block_size) == 0;
  if (sized && block_size < 512) errno = EINVAL;
  if (!sized || block_size < 512) {
    MakePosixFileError(error, kFileNotSupported, Common::MessageText(kNotSupportedMessage), nullptr,
                       nullptr, OV_PLACE("IOCTL"));
    return;
  }
  const off_t position = lseek(descriptor_, 0, SEEK_CUR);
  if (position < 0) {
    MakePosixFileError(error, kFileSeekError, Common::MessageText(kSeekMessage), nullptr, nullptr,
                       OV_PLACE("IOCTL"));
    return;
  }
  const uint64_t sectors_per_block = static_cast<uint64_t>(block_size) / 512;
  const uint64_t file_sector = static_cast<uint64_t>(position) / 512;
  const uint64_t file_block = file_sector / sectors_per_block;
  const uint64_t place = file_sector % sectors_per_block;
  // FIBMAP takes and gives a C int; a block beyond its range cannot be mapped.
  int block = -1;
  bool mapped = false;
  if (file_block > static_cast<uint64_t>(INT_MAX)) {
    errno = EFBIG;
  } else {
    block = static_cast<int>(file_block);
    mapped = ioctl(descriptor_, FIBMAP, &block) == 0;
  }
  if (!mapped) {
    MakePosixFileError(error, kFileNotSupported, Common::MessageText(kNotSupportedMessage), nullptr,
                       nullptr, OV_PLACE("IOCTL"));
    return;
  }
  r->sector = block == 0
                  ? ~0ull
                  : static_cast<uint64_t>(static_cast<uint32_t>(block)) * sectors_per_block + place;
  r->sectors_left = sectors_per_block - place;
}

// "ALCM": the data runs of [start, start + length) from SEEK_DATA and
// SEEK_HOLE; the position is the same afterwards.
void posix_file::AllocatedRanges(IoctlRequest* request) {
  auto* r = static_cast<AllocatedRangesRequest*>(request);
  r->extents = nullptr;
  const int64_t saved = SeekRel(0);
  if (InError()) return;
  std::vector<int64_t> marks;  // data offset, then its hole or the range's end
  try {
    if (r->length > 0) {
      const int64_t end = r->start > INT64_MAX - r->length ? INT64_MAX : r->start + r->length;
      int64_t from = std::max<int64_t>(r->start, 0);
      for (;;) {
        const off_t data = lseek(descriptor_, from, SEEK_DATA);
        off_t hole = 0;
        if (data >= 0) {
          if (data >= end) break;
          marks.push_back(data);
          hole = lseek(descriptor_, data, SEEK_HOLE);
          if (hole >= 0) {
            if (hole >= end) {
              marks.push_back(end);
              break;
            }
            marks.push_back(hole);
            from = hole;
            continue;
          }
        } else if (errno == ENXIO) {
          break;  // no data after `from`
        }
        // SEEK_DATA or SEEK_HOLE failed.
        Common::Error failure;
        if (errno == EINVAL && marks.empty()) {
          failure = Common::Error(kFileNotSupported, Common::MessageText(kNotSupportedMessage),
                                  OV_PLACE("IOCTL"));
        } else {
          MakePosixFileError(failure, kFileSeekError, Common::MessageText(kSeekMessage), nullptr,
                             nullptr, OV_PLACE("IOCTL"));
        }
        lseek(descriptor_, saved, SEEK_SET);
        error = failure;
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    lseek(descriptor_, saved, SEEK_SET);
    SetFileError(kFileNoMemory, OV_PLACE("IOCTL"));
    return;
  }
  Seek(saved);
  if (InError()) return;
  const size_t pairs = marks.size() / 2;
  auto* list = new (std::nothrow) int64_t[1 + 2 * pairs];
  if (list == nullptr) {
    SetFileError(kFileNoMemory, OV_PLACE("IOCTL"));
    return;
  }
  list[0] = static_cast<int64_t>(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    list[1 + 2 * i] = marks[2 * i];
    list[2 + 2 * i] = marks[2 * i + 1] - marks[2 * i];
  }
  r->extents = list;
}
