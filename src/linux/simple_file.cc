// Read-only file over a descriptor and the mount table reader.
#include "linux/simple_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "file/file_error.h"

namespace LinuxEx {
namespace {

// Reads system tables through a descriptor whose first failure sticks: it fills the error slot,
// and from then on reads and seeks return at once. Callers can therefore run several operations
// and test InError() afterwards. The mount table path opens the file, gathers the whole text in
// memory and only then splits it into lines and fields, copying the kept fields out of that text.
Common::Error FileErrnoError(Common::ErrorCode code, int error_number,
                             const Common::ErrorPlace& place) {
  Common::Error error = MakeFileError(code, place);
  error.AddPosixError(error_number);
  return error;
}

// The whole file in one buffer grown 1024 bytes at a time; what came in
// before a failed read is kept.
std::string ReadWhole(i_simple_file& file) {
  constexpr uint64_t kStep = 1024;
  std::string buffer;
  for (;;) {
    const size_t used = buffer.size();
    buffer.resize(used + kStep);
    uint64_t count = 0;
    file.Read(buffer.data() + used, kStep, count);
    buffer.resize(used + count);
    // A short count means the end of the file or an error, as Read keeps going until the step is
    // full. A 2500-byte file comes in as 1024, 1024 and 452; one of 2048 bytes needs a third read
    // that returns 0.
    if (count < kStep || file.InError()) return buffer;
  }
}

void ParseMountLine(std::string_view line, std::vector<MountEntry>& list) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t blank = line.find(' ');
    fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  if (fields.size() < 3) return;
  // The line holds device, mount point, type in that order: "/dev/sda1 /home ext4 rw 0 0" gives
  // type ext4, device /dev/sda1 and mount point /home.
  list.push_back(
      MountEntry{std::string(fields[2]), std::string(fields[0]), std::string(fields[1])});
}

}  // namespace

i_simple_file_base::i_simple_file_base(int fd) : fd_(fd) {
  if (fd_ < 0) {
    // errno is still the one left by the open() in the derived constructor's initializer, so no
    // other system call may come before this.
    SetError(FileErrnoError(kFileOpenError, errno, OV_PLACE("i_simple_file_base")));
    return;
  }
  fcntl(fd_, F_SETFD, fcntl(fd_, F_GETFD) | FD_CLOEXEC);
}

i_simple_file_base::~i_simple_file_base() {
  if (fd_ >= 0) close(fd_);
}

void i_simple_file_base::Read(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  auto* bytes = static_cast<char*>(buffer);
  while (count < size) {
    const ssize_t got = read(fd_, bytes + count, size - count);
    if (got < 0) {
      // An interrupted read counts as a failure too.
      SetError(FileErrnoError(kFileReadError, errno, OV_PLACE("Read")));
      return;
    }
    if (got == 0) return;
    count += static_cast<uint64_t>(got);
  }
}

int64_t i_simple_file_base::SeekTo(int64_t offset, int whence) {
  // A failure returns 0, which is also a valid position, so only InError() tells the two apart.
  if (InError()) return 0;
  const off_t at = lseek(fd_, offset, whence);
  if (at < 0) {
    SetError(FileErrnoError(kFileSeekError, errno, OV_PLACE("Seek")));
    return 0;
  }
  return at;
}

int64_t i_simple_file_base::Seek(int64_t position) {
  return SeekTo(position, SEEK_SET);
}
int64_t i_simple_file_base::SeekRel(int64_t distance) {
  return SeekTo(distance, SEEK_CUR);
}
int64_t i_simple_file_base::SeekEnd(int64_t distance) {
  return SeekTo(distance, SEEK_END);
}

i_simple_file::i_simple_file(const std::string& path)
    : i_simple_file_base(open(path.c_str(), O_RDONLY)) {}

bool ReadMountTableFile(const std::string& path, std::vector<MountEntry>& list) {
  i_simple_file file(path);
  if (file.InError()) return false;
  const std::string text = ReadWhole(file);
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    ParseMountLine(rest.substr(0, end), list);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

bool ReadMountTable(const std::string& root, std::vector<MountEntry>& list) {
  return ReadMountTableFile(root + "/proc/mounts", list);
}

}  // namespace LinuxEx
