// Local directory listings and entry descriptions.
#include "file/posix_iterator.h"

#include <errno.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <new>

#include "file/file_name_codec.h"
#include "file/posix_file_error.h"
#include "file/the_identifier.h"

namespace {

// Walks directory streams and describes entries from their lstat data. The attribute queries go
// through Examine, which calls the derived class's StatFile: the stream walker runs lstat again
// each time, while the single-entry form keeps the status its constructor read. A failure lands in
// the shared error slot, and while it stays there these queries return their fallback values. Next
// on a stream drops the cached name, link target and status before it moves.
int64_t Milliseconds(const struct timespec& t) {
  // tv_nsec counts forward from tv_sec even before 1970: -1 s with 500000000 ns gives -1000 + 500
  // = -500.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

FileType TypeOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return kFileTypeFifo;
    case S_IFCHR:
      return kFileTypeCharDevice;
    case S_IFDIR:
      return kFileTypeDirectory;
    case S_IFBLK:
      return kFileTypeBlockDevice;
    case S_IFLNK:
      return kFileTypeSymLink;
    case S_IFSOCK:
      return kFileTypeSocket;
    // Takes in S_IFREG too, which has no case of its own.
    default:
      return kFileTypeRegular;
  }
}

// The longest link target read; longer targets are cut.
constexpr size_t kLinkTargetMax = 4095;

}  // namespace

// ---- stat_iterator --------------------------------------------------------

posix_dir::stat_iterator::~stat_iterator() = default;

// status_ keeps its old bytes; clearing examined_ is what marks them stale. The empty link_path_
// makes DoStat treat the next symbolic link as a new one.
void posix_dir::stat_iterator::ForgetEntry() {
  wide_name_.reset();
  wide_link_target_.reset();
  examined_ = false;
  link_path_.clear();
  link_target_state_ = 0;
}

void posix_dir::stat_iterator::DoStat(const std::string& path) {
  // Because lstat does not follow links, a link whose target is missing still gets a status.
  if (lstat(path.c_str(), &status_) != 0) {
    MakePosixFileError(error, kFileReadError,
                       Common::MessageText(u"Error occurred while reading the file."), path.c_str(),
                       nullptr, OV_PLACE("DoStat"));
    examined_ = false;
    return;
  }
  error = Common::NoError();
  examined_ = true;
  // A link read earlier keeps its target while the entry stays the same.
  if (S_ISLNK(status_.st_mode) && link_path_ != path) {
    link_path_ = path;
    wide_link_target_.reset();
    link_target_state_ = 0;
  }
}

// Judges by the error slot rather than by examined_, so an error still pending from an earlier
// call also gives false.
bool posix_dir::stat_iterator::Examine() {
  StatFile();
  return !InError();
}

// The length handed over counts the terminating zero of the raw name. Null can also mean that
// memory ran out.
file_identifier* posix_dir::stat_iterator::GetIdentifier() {
  const char* raw = GetRawName();
  if (raw == nullptr) return nullptr;
  const char16_t* wide = GetName();
  try {
    return new the_identifier(wide, raw, strlen(raw) + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The wide name is decoded once per entry and belongs to the iterator: ForgetEntry frees it, so a
// caller must copy it before moving on. A failed decoding is not remembered and is tried again on
// the next call.
const char16_t* posix_dir::stat_iterator::GetName() {
  if (wide_name_) return wide_name_.get();
  const char* raw = GetRawName();
  if (raw == nullptr) return nullptr;
  wide_name_.reset(Common::FileNameToWide(raw));
  return wide_name_.get();
}

uint64_t posix_dir::stat_iterator::Size() {
  return Examine() ? static_cast<uint64_t>(status_.st_size) : 0;
}

uint64_t posix_dir::stat_iterator::GetAllocatedSize() {
  return Examine() ? static_cast<uint64_t>(status_.st_blocks) * 512 : 0;
}

FileType posix_dir::stat_iterator::GetFileType() {
  return Examine() ? TypeOfMode(status_.st_mode) : kFileTypeRegular;
}

int64_t posix_dir::stat_iterator::GetModificationTime() {
  return Examine() ? Milliseconds(status_.st_mtim) : 0;
}

int64_t posix_dir::stat_iterator::GetChangeTime() {
  return Examine() ? Milliseconds(status_.st_ctim) : 0;
}

int64_t posix_dir::stat_iterator::GetAccessTime() {
  return Examine() ? Milliseconds(status_.st_atim) : 0;
}

int32_t posix_dir::stat_iterator::GetUnixPermissions() {
  return Examine() ? static_cast<int32_t>(status_.st_mode) : -1;
}

// Needs only the name, so no lstat is run. A pending error counts as hidden even when the name is
// known.
bool posix_dir::stat_iterator::IsHidden() {
  const char* raw = GetRawName();
  if (InError() || raw == nullptr) return true;
  return raw[0] == '.';
}

// -1 stands for no answer, because 0 is a valid user id (root).
int32_t posix_dir::stat_iterator::GetUnixUser() {
  return Examine() ? static_cast<int32_t>(status_.st_uid) : -1;
}

int32_t posix_dir::stat_iterator::GetUnixGroup() {
  return Examine() ? static_cast<int32_t>(status_.st_gid) : -1;
}

uint32_t posix_dir::stat_iterator::GetLinkCount() {
  return Examine() ? static_cast<uint32_t>(status_.st_nlink) : 1;
}

// st_rdev is the device that a device node stands for, not the device on which the entry is stored
// (st_dev).
uint32_t posix_dir::stat_iterator::GetDeviceMajor() {
  return Examine() ? static_cast<uint32_t>(major(status_.st_rdev)) : 0;
}

uint32_t posix_dir::stat_iterator::GetDeviceMinor() {
  return Examine() ? static_cast<uint32_t>(minor(status_.st_rdev)) : 0;
}

uint64_t posix_dir::stat_iterator::GetFileId() {
  return Examine() ? static_cast<uint64_t>(status_.st_ino) : 0;
}

const char16_t* posix_dir::stat_iterator::GetSymLinkTarget() {
  // The status has to be there first: DoStat, run now or by the constructor of a self iterator,
  // sets the link_path_ that readlink uses and resets the state for a different link.
  if (!Examine() || !S_ISLNK(status_.st_mode)) return nullptr;
  if (link_target_state_ != 0) return wide_link_target_.get();
  char buffer[kLinkTargetMax + 1];
  // readlink adds no terminating zero; the buffer's extra byte leaves room for it even at the full
  // 4095 bytes.
  const ssize_t length = readlink(link_path_.c_str(), buffer, kLinkTargetMax);
  if (length >= 1) {
    buffer[length] = 0;
    wide_link_target_.reset(Common::FileNameToWide(buffer));
  }
  // -1 also covers a target that could not be decoded. Either way the link is not read again until
  // the state is reset.
  link_target_state_ = wide_link_target_ ? 1 : -1;
  return wide_link_target_.get();
}

// ---- iterator -------------------------------------------------------------

posix_dir::iterator::iterator(const std::string& directory, DIR* stream)
    : prefix_(directory), stream_(stream) {
  // The root already ends in a slash, so "etc" becomes "/etc" and not "//etc".
  if (prefix_ != "/") prefix_.push_back('/');
  // An empty directory therefore leaves a new iterator holding kFileEndOfFile.
  Next();
}

posix_dir::iterator::~iterator() {
  closedir(stream_);
}

void posix_dir::iterator::Next() {
  // Any pending error stops the walk, a failed lstat of the current entry included, until the slot
  // is cleared.
  if (InError()) return;
  ForgetEntry();
  current_ = nullptr;
  for (;;) {
    // readdir64 returns null both at the end and on failure; only an errno that was zero
    // beforehand tells the two apart.
    errno = 0;
    struct dirent64* entry = readdir64(stream_);
    if (entry == nullptr) {
      if (errno != 0) {
        MakePosixFileError(error, kFileNotFound,
                           Common::MessageText(u"The specified file does not exist."), nullptr,
                           nullptr, OV_PLACE("Next"));
      } else {
        SetFileError(kFileEndOfFile, OV_PLACE("Next"));
      }
      return;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // The entry lies in the stream's own buffer and lasts only until the next readdir64 or
    // closedir, and so does the pointer GetRawName returns.
    current_ = entry;
    return;
  }
}

// Saves an lstat per entry while listing. Once the status has been read it takes precedence over
// the stream's type.
FileType posix_dir::iterator::GetFileType() {
  if (!InError() && current_ != nullptr && !examined_) {
    switch (current_->d_type) {
      case DT_FIFO:
        return kFileTypeFifo;
      case DT_CHR:
        return kFileTypeCharDevice;
      case DT_DIR:
        return kFileTypeDirectory;
      case DT_BLK:
        return kFileTypeBlockDevice;
      case DT_REG:
        return kFileTypeRegular;
      case DT_LNK:
        return kFileTypeSymLink;
      case DT_SOCK:
        return kFileTypeSocket;
      default:
        break;  // the file system left the type out: ask the status
    }
  }
  return stat_iterator::GetFileType();
}

const char* posix_dir::iterator::GetRawName() {
  return current_ != nullptr ? current_->d_name : nullptr;
}

void posix_dir::iterator::StatFile() {
  if (InError()) return;
  // Reached when the walk has ended and its error was cleared afterwards.
  if (current_ == nullptr) {
    SetFileError(kFileReadError, OV_PLACE("StatFile"));
    return;
  }
  DoStat(prefix_ + current_->d_name);
}

// ---- self_iterator --------------------------------------------------------

posix_dir::self_iterator::self_iterator(const std::string& path) {
  const size_t slash = path.rfind('/');
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.empty()) name_ = "/";
  DoStat(path);
}

posix_dir::self_iterator::~self_iterator() = default;

void posix_dir::self_iterator::Next() {
  if (!InError()) SetFileError(kFileNotSupported, OV_PLACE("Next"));
}

const char* posix_dir::self_iterator::GetRawName() {
  return name_.c_str();
}

void posix_dir::self_iterator::StatFile() {
  // After a successful constructor the queries answer from that one snapshot. The line below is
  // reached only when the constructor's lstat failed and its error has since been cleared.
  if (InError() || examined_) return;
  SetFileError(kFileNotSupported, OV_PLACE("StatFile"));
}
