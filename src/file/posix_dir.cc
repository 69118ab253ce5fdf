// Local directories: paths of entries, opening files through the lock
// registry, listings, entry operations and the directory's IOCTL codes.
#include "file/posix_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "common/path.h"
#include "file/file_lock_registry.h"
#include "file/file_name_codec.h"
#include "file/posix_backup.h"
#include "file/posix_file_error.h"
#include "file/posix_iterator.h"
#include "file/posix_requests.h"
#include "file/the_identifier.h"

namespace {

// The size of the buffer the working directory is read into.
constexpr size_t kWorkingDirMax = 4096;

// The working directory, read once per process.
struct WorkingDirCache {
  // Guards both fields below: OpenCurrentDir holds it while it reads the directory and while it
  // copies the path out.
  std::mutex mutex;
  // Set only after a successful read, so a failed getcwd is tried again by the next call rather
  // than remembered.
  bool filled = false;
  std::string path;
};

WorkingDirCache& TheWorkingDirCache() {
  // Allocated on first use and never deleted, so it stays usable even while static objects are
  // destroyed at exit. The language makes this first initialization thread-safe.
  static WorkingDirCache* cache = new WorkingDirCache;
  return *cache;
}

// Writing past the file-size limit must fail with EFBIG instead of ending
// the process; set once, at the first open with write access.
void IgnoreFileSizeSignal() {
  static std::once_flag once;
  // The signal disposition belongs to the whole process, so one call is enough. A second thread
  // arriving here waits until the first has finished, so neither goes on to write with the signal
  // still active.
  std::call_once(once, [] { signal(SIGXFSZ, SIG_IGN); });
}

// Stores the module-4 `code` with its message, built from errno.
void StoreErrno(file_object& object, Common::ErrorCode code, const char* path1, const char* path2,
                const Common::ErrorPlace& place) {
  // Because errno is the input, callers run this before any cleanup such as
  // FileLockRegistry::Close, which could overwrite it.
  MakePosixFileError(object.error, code, Common::MessageText(FileErrorMessage(code)), path1, path2,
                     place);
}

// A new directory object, or null when memory runs out.
posix_dir* NewDir(const std::string& path) {
  // The try also covers the copy of `path` made for the constructor argument, which a nothrow new
  // would leave uncaught.
  try {
    return new posix_dir(path);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The raw name of a local identifier, or null when it has none.
const char* RawNameOf(const file_identifier* id) {
  // A dynamic_cast of null gives null, so a missing identifier, one of another class and one with
  // an empty raw name all end as null. JoinPath turns that into kFileOpenError.
  const auto* local = dynamic_cast<const the_identifier*>(id);
  if (local == nullptr || local->RawLength() == 0) return nullptr;
  return local->RawName();
}

// The home directory of the real user from the password database, or "".
std::string PasswordHome() {
  // The value is only a hint, and sysconf gives -1 when there is no fixed limit; the loop below
  // corrects a size that is too small.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 1024;
  std::vector<char> buffer;
  for (;;) {
    try {
      buffer.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      return {};
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    const int result = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. From 1024 the size doubles up to 1 << 24 (16777216)
    // bytes; ERANGE at that size falls through to the empty result, so the loop ends.
    if (result == ERANGE && size < (1L << 24)) {
      size *= 2;
      continue;
    }
    if (result != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into `buffer`, which dies with this function; the returned string is a copy
    // made before that.
    return found->pw_dir;
  }
}

}  // namespace

// Hands out a new directory object on the cached path, or leaves `out` null and returns the error.
// After the first success a later chdir in the process no longer changes the result.
Common::Error OpenCurrentDir(std::unique_ptr<posix_dir>& out) {
  out.reset();
  WorkingDirCache& cache = TheWorkingDirCache();
  std::string path;
  {
    // The lock covers the read and the copy into `path`; the directory object is allocated after
    // it is released.
    std::lock_guard<std::mutex> hold(cache.mutex);
    if (!cache.filled) {
      char buffer[kWorkingDirMax];
      bool read = getcwd(buffer, sizeof buffer) != nullptr;
      // The kernel can report a directory outside the current root with a path that does not begin
      // with '/'. The call succeeded in that case, so errno is set by hand for the error built
      // from it below.
      if (read && buffer[0] != '/') {
        errno = ENOENT;  // not reachable from the root
        read = false;
      }
      if (!read) {
        // No fallback to another directory: relative names would silently
        // land somewhere the user did not mean.
        Common::Error failure;
        MakePosixFileError(failure, kFileOpenError,
                           Common::MessageText(FileErrorMessage(kFileOpenError)), nullptr, nullptr,
                           OV_PLACE("OpenCurrentDir"));
        return failure;
      }
      cache.path = buffer;
      cache.filled = true;
    }
    path = cache.path;
  }
  out.reset(NewDir(path));
  if (!out) return MakeFileError(kFileNoMemory, OV_PLACE("OpenCurrentDir"));
  return Common::NoError();
}

// The path is stored as given and no system call is made, so an object for a missing directory is
// valid and the error appears at its first use.
posix_dir::posix_dir(std::string path) : path_(std::move(path)) {}

posix_dir::~posix_dir() {
  if (notification_ != nullptr) EnableNotification(nullptr);
}

// ---- paths ----------------------------------------------------------------

bool posix_dir::JoinPath(std::string& out, const char* raw) {
  // The last step of all three GetPath overloads that build an entry's path. On failure `out` is
  // empty and the error slot is set. `raw` must not point into `out`, which is cleared before
  // `raw` is read.
  out.clear();
  // Null is how the overloads pass on an entry that has no usable raw name.
  if (raw == nullptr) {
    SetFileError(kFileOpenError, OV_PLACE("GetPath"));
    return false;
  }
  try {
    out = path_;
    AppendPath(out, raw);
  } catch (const std::bad_alloc&) {
    out.clear();
    SetFileError(kFileNoMemory, OV_PLACE("GetPath"));
    return false;
  }
  // Success wipes any earlier error, so after a true result the slot holds only what the caller's
  // next steps put there.
  error = Common::NoError();
  return true;
}

bool posix_dir::GetPath(std::string& out, const char16_t* name) {
  out.clear();
  // The converted name is an array owned here; a null result is reported as lack of memory.
  std::unique_ptr<char[]> narrow(Common::WideToFileName(name));
  if (!narrow) {
    SetFileError(kFileNoMemory, OV_PLACE("GetPath"));
    return false;
  }
  return JoinPath(out, narrow.get());
}

bool posix_dir::GetPath(std::string& out, i_dir::iterator* entry) {
  // A null entry, an iterator of another class and one that is in error all pass null on, and so
  // give kFileOpenError.
  auto* local = dynamic_cast<stat_iterator*>(entry);
  return JoinPath(out, local != nullptr && !local->InError() ? local->GetRawName() : nullptr);
}

bool posix_dir::GetPath(std::string& out, const file_identifier* id) {
  return JoinPath(out, RawNameOf(id));
}

const char16_t* posix_dir::GetPath() {
  // Built on the first call and kept, so the returned pointer belongs to this object. "/tmp"
  // becomes "/tmp/", while "/" stays as it is. A failed conversion leaves the cache empty and the
  // next call tries again.
  if (!wide_path_) {
    std::string with_slash = path_;
    if (with_slash.empty() || with_slash.back() != '/') with_slash.push_back('/');
    wide_path_.reset(Common::FileNameToWide(with_slash.c_str()));
  }
  return wide_path_.get();
}

// ---- opening files ----------------------------------------------------------

posix_file* posix_dir::Open(const char* path, int flags, bool share, int mode) {
  // Picked while O_TRUNC is still in `flags`: the flag may be removed below, yet a failed open
  // must still count as a failed create.
  const Common::ErrorCode failure = (flags & O_TRUNC) != 0 ? kFileCreateError : kFileOpenError;
  // Without sharing, the content must survive until the lock is held.
  const bool truncate_later = (flags & O_TRUNC) != 0 && !share;
  if (truncate_later) flags &= ~O_TRUNC;
  // The access mode is a small number within `flags`, not a set of separate bits (O_RDONLY is 0),
  // so it has to be masked out and compared.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (writing) IgnoreFileSizeSignal();

  // The descriptor comes from the lock registry, so each failure before a posix_file owns it
  // returns it through FileLockRegistry::Close, not plain close.
  const int fd = FileLockRegistry::Open(path, flags, mode);
  if (fd < 0) {
    StoreErrno(*this, failure, path, nullptr, OV_PLACE("Open"));
    return nullptr;
  }
  // Keeps the descriptor from staying open in programs this process starts with exec.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    StoreErrno(*this, failure, path, nullptr, OV_PLACE("Open"));
    FileLockRegistry::Close(fd);
    return nullptr;
  }
  if (!share) {
    Common::Error lock_error;
    // The lock kind follows the access mode, because a write lock needs a descriptor open for
    // writing and a read lock one open for reading. The two zeros, start and length, stand for the
    // whole file.
    DoLockFileHandle(lock_error, true, fd, writing ? F_WRLCK : F_RDLCK, false, 0, 0);
    if (lock_error) {
      // Whatever made the lock fail, the caller sees kFileAccessDenied, with the lock's own error
      // attached as the cause.
      SetFileError(kFileAccessDenied, OV_PLACE("Open"));
      error.SetCause(lock_error);
      FileLockRegistry::Close(fd);
      return nullptr;
    }
  }
  // From here the file object owns the descriptor, which is why the truncate failure below deletes
  // the object and does not close anything itself.
  auto* file = new (std::nothrow) posix_file(fd, share);
  if (file == nullptr) {
    FileLockRegistry::Close(fd);
    SetFileError(kFileNoMemory, OV_PLACE("Open"));
    return nullptr;
  }
  // Runs with the lock already held, so a file that another holder has locked is refused above
  // with its content intact.
  if (truncate_later) {
    file->Truncate(0);
    if (file->InError()) {
      Common::Error cause = file->TakeError();
      StoreErrno(*this, kFileCreateError, path, nullptr, OV_PLACE("Open"));
      error.SetCause(cause);
      delete file;
      return nullptr;
    }
  }
  error = Common::NoError();
  return file;
}

posix_file* posix_dir::OpenByPath(bool built, const std::string& path, int flags, bool share,
                                  int mode) {
  // When the path could not be built, GetPath has already stored the reason, so null alone is
  // enough.
  if (!built) return nullptr;
  return Open(path.c_str(), flags, share, mode);
}

posix_file* posix_dir::OpenI(const char16_t* name, bool share) {
  return OpenEntry(name, O_RDONLY, share);
}

posix_file* posix_dir::OpenI(i_dir::iterator* entry, bool share) {
  return OpenEntry(entry, O_RDONLY, share);
}

posix_file* posix_dir::OpenI(const file_identifier* id, bool share) {
  return OpenEntry(id, O_RDONLY, share);
}

// The write variants pass neither O_CREAT nor O_TRUNC; making a file or emptying one is left to
// Create.
posix_file* posix_dir::OpenO(const char16_t* name, bool share) {
  return OpenEntry(name, O_WRONLY, share);
}

posix_file* posix_dir::OpenO(i_dir::iterator* entry, bool share) {
  return OpenEntry(entry, O_WRONLY, share);
}

posix_file* posix_dir::OpenO(const file_identifier* id, bool share) {
  return OpenEntry(id, O_WRONLY, share);
}

posix_file* posix_dir::OpenIO(const char16_t* name, bool share) {
  return OpenEntry(name, O_RDWR, share);
}

posix_file* posix_dir::OpenIO(i_dir::iterator* entry, bool share) {
  return OpenEntry(entry, O_RDWR, share);
}

posix_file* posix_dir::OpenIO(const file_identifier* id, bool share) {
  return OpenEntry(id, O_RDWR, share);
}

posix_file* posix_dir::Create(const char16_t* name, bool share, const AccessRights* rights) {
  std::string path;
  const bool built = GetPath(path, name);
  // The mode counts only when the file is newly made, and the umask then reduces it: 0644 under
  // umask 027 gives 0640. An existing file keeps its mode.
  const int mode = rights != nullptr ? static_cast<int>(rights->mode) : 0644;
  // Without O_EXCL an existing file is opened and emptied rather than refused; with `share` false
  // that happens only once Open holds the lock.
  return OpenByPath(built, path, O_RDWR | O_CREAT | O_TRUNC, share, mode);
}

// ---- opening directories ----------------------------------------------------

posix_dir* posix_dir::OpenDir(const char16_t* name) {
  return OpenDirAt(name);
}

posix_dir* posix_dir::OpenDir(i_dir::iterator* entry) {
  return OpenDirAt(entry);
}

posix_dir* posix_dir::OpenDir(const file_identifier* id) {
  return OpenDirAt(id);
}

posix_dir* posix_dir::NewDirAt(bool built, const std::string& path) {
  if (!built) return nullptr;
  posix_dir* dir = NewDir(path);
  if (dir == nullptr) SetFileError(kFileNoMemory, OV_PLACE("OpenDir"));
  return dir;
}

// Splits a path at its last '/', opens the directory part and moves `path` on to the file name.
// For "a/b/c.txt" it opens "a/b/" and leaves "c.txt"; for "c.txt" it opens "." and leaves `path`
// alone. A null path also opens ".".
posix_dir* posix_dir::OpenDirOfFile(const char16_t*& path) {
  const char16_t* last_slash = nullptr;
  for (const char16_t* p = path; p != nullptr && *p != 0; ++p)
    if (*p == u'/') last_slash = p;
  if (last_slash == nullptr) return OpenDir(u".");
  posix_dir* dir;
  try {
    // The +1 keeps the slash in the directory part, so "/x" gives "/" and not an empty name.
    const WString directory(path, static_cast<size_t>(last_slash - path) + 1);
    dir = OpenDir(directory.c_str());
  } catch (const std::bad_alloc&) {
    SetFileError(kFileNoMemory, OV_PLACE("OpenDirOfFile"));
    return nullptr;
  }
  // Moved only on success, so after a failure the caller still has the full path. The new value
  // points into the caller's own string.
  if (dir != nullptr) path = last_slash + 1;
  return dir;
}

posix_dir* posix_dir::OpenSpecialDir(uint32_t id) {
  std::string path;
  switch (id) {
    case kSpecialDirSystemState:
      path = "/var/lib";
      break;
    case kSpecialDirTemp:
      path = "/tmp";
      break;
    case kSpecialDirSystemLogs:
      path = "/var/log";
      break;
    case kSpecialDirHome:
    case kSpecialDirHome2: {
      const char* home = getenv("HOME");
      // The password database is asked only when HOME is not set at all. A HOME that is empty or
      // relative is refused below instead of being replaced.
      path = home != nullptr ? std::string(home) : PasswordHome();
      if (path.empty() || path[0] != '/') {
        SetFileError(kFileOpenError, OV_PLACE("OpenSpecialDir"));
        return nullptr;
      }
      break;
    }
    default:
      SetFileError(kFileNotSupported, OV_PLACE("OpenSpecialDir"));
      return nullptr;
  }
  posix_dir* dir = NewDir(path);
  if (dir == nullptr) SetFileError(kFileNoMemory, OV_PLACE("OpenSpecialDir"));
  return dir;
}

// ---- listings ---------------------------------------------------------------

i_dir::iterator* posix_dir::GetIterator() {
  DIR* stream = opendir(path_.c_str());
  if (stream == nullptr) {
    StoreErrno(*this, kFileOpenError, path_.c_str(), nullptr, OV_PLACE("GetIterator"));
    return nullptr;
  }
  iterator* listing;
  try {
    // On success the listing goes on using the stream; it is closed here only when the listing
    // could not be made.
    listing = new iterator(path_, stream);
  } catch (const std::bad_alloc&) {
    closedir(stream);
    SetFileError(kFileNoMemory, OV_PLACE("GetIterator"));
    return nullptr;
  }
  error = Common::NoError();
  return listing;
}

i_dir::iterator* posix_dir::SelfIteratorOn(const std::string& path) {
  self_iterator* entry;
  try {
    entry = new self_iterator(path);
  } catch (const std::bad_alloc&) {
    SetFileError(kFileNoMemory, OV_PLACE("GetIterator"));
    return nullptr;
  }
  // The entry is examined while it is constructed; its error moves to this directory, and a clean
  // entry clears the slot. With an error the entry is deleted, so callers get either a usable
  // iterator or null.
  error = entry->TakeError();
  if (InError()) {
    delete entry;
    return nullptr;
  }
  return entry;
}

i_dir::iterator* posix_dir::GetIterator(const char16_t* name) {
  std::string path;
  if (!GetPath(path, name)) {
    // Replaces the error GetPath stored, so callers see a single code for each way the path can
    // fail.
    SetFileError(kFileOpenError, OV_PLACE("GetIterator"));
    return nullptr;
  }
  return SelfIteratorOn(path);
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  const char* raw = RawNameOf(id);
  if (raw == nullptr) {
    SetFileError(kFileOpenError, OV_PLACE("GetIterator"));
    return nullptr;
  }
  std::string path = path_;
  // The root is the one-byte path that already ends in '/': "/" and "etc" give "/etc", while
  // "/var" and "log" give "/var/log".
  if (path.size() > 1) path.push_back('/');
  path.append(raw);
  return SelfIteratorOn(path);
}

i_dir::iterator* posix_dir::GetSelfIterator() {
  return SelfIteratorOn(path_);
}

// ---- comparisons and queries ------------------------------------------------

int32_t posix_dir::CompareDir(i_dir* other) {
  // Returns 0 for the same directory, 1 when `other` lies below this one and 2 for anything else,
  // including an `other` above it. Only the path text is compared; symbolic links are not
  // resolved.
  if (other == nullptr) return 2;
  if (other == static_cast<i_dir*>(this)) return 0;
  const auto* that = dynamic_cast<const posix_dir*>(other);
  if (that == nullptr) return 2;
  const std::string& mine = path_;
  const std::string& theirs = that->path_;
  const size_t n = mine.size();
  const size_t m = theirs.size();
  // A shared prefix counts only when it ends at a component boundary. Against "/a/b" (n = 4),
  // "/a/b/c" has '/' at index 4 and gives 1, while "/a/bc" has 'c' there and gives 2. Testing n ==
  // 0 and n == m first keeps back() and theirs[n] off an empty or fully used string.
  if (m >= n && theirs.compare(0, n, mine) == 0 &&
      (n == 0 || n == m || mine.back() == '/' || theirs[n] == '/')) {
    return n == m ? 0 : 1;
  }
  return 2;
}

int32_t posix_dir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  const char* left = RawNameOf(a);
  const char* right = RawNameOf(b);
  // Names are ordered byte by byte. An identifier without a raw name counts as "", so it sorts
  // first and equals another one without a name.
  return strcmp(left != nullptr ? left : "", right != nullptr ? right : "");
}

void posix_dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
  // Cleared up front, so the results are zero, not stale, on every failure path.
  total = 0;
  free = 0;
  available = 0;
  struct statfs info;
  if (statfs(path_.c_str(), &info) != 0) {
    StoreErrno(*this, kFileReadError, path_.c_str(), nullptr, OV_PLACE("GetDriveSize"));
    return;
  }
  if (info.f_bsize == 0) {
    // The statfs call succeeded, so errno says nothing here; the error is built with the path as
    // its parameter instead.
    error = Common::Error::WithParams(
        kFileReadError, Common::MessageText(FileErrorMessage(kFileReadError)),
        OV_PLACE("GetDriveSize"), {Common::ErrorParam::Narrow("path", path_)});
    return;
  }
  const uint64_t block = static_cast<uint64_t>(info.f_bsize);
  // Both factors are 64-bit before they are multiplied: 262144 blocks of 4096 bytes give
  // 1073741824. `free` includes blocks reserved for the superuser, `available` does not.
  total = block * static_cast<uint64_t>(info.f_blocks);
  free = block * static_cast<uint64_t>(info.f_bfree);
  available = block * static_cast<uint64_t>(info.f_bavail);
  error = Common::NoError();
}

// ---- IOCTL ------------------------------------------------------------------

void posix_dir::IOCTL(IoctlRequest* request) {
  if (request == nullptr) {
    rio_dir::IOCTL(request);
    return;
  }
  // The code alone decides which struct the request is cast to, so a caller must pass the request
  // type that belongs to its code.
  switch (request->code) {
    case IoctlCode::STME:
      SetTimes(request);
      return;
    case IoctlCode::GSYP:
      GetSystemPlace(request);
      return;
    case IoctlCode::BKUP:
    case IoctlCode::RSTR: {
      // The entry backup and restore (posix_backup.h); no error clears the slot.
      auto* r = static_cast<BackupRequest*>(request);
      error = request->code == IoctlCode::BKUP ? PosixBackupEntry(*this, r->streams, r->name)
                                               : PosixRestoreEntry(*this, r->streams, r->name);
      return;
    }
    default:
      rio_dir::IOCTL(request);
  }
}

// "STME". The lstat gives the answers for a missing entry and a link; the
// change itself never follows a link, so an entry swapped for a link
// between the two calls has only the link's own times changed.
void posix_dir::SetTimes(IoctlRequest* request) {
  auto* r = static_cast<EntryTimesRequest*>(request);
  std::string path;
  if (!GetPath(path, r->name)) return;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    StoreErrno(*this, kFileReadError, path.c_str(), nullptr, OV_PLACE("IOCTL"));
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    SetFileError(kFileNotSupported, OV_PLACE("IOCTL"));
    return;
  }
  // utimensat fixes the order: access time first, modification time second.
  const struct timespec times[2] = {MillisecondsToTimespec(r->access),
                                    MillisecondsToTimespec(r->modification)};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    SetFileError(kFileWriteError, OV_PLACE("IOCTL"));
    return;
  }
  error = Common::NoError();
}

// "GSYP": the device of the nearest existing directory on the way to this one.
void posix_dir::GetSystemPlace(IoctlRequest* request) {
  auto* r = static_cast<SystemPlaceRequest*>(request);
  // Climbs until stat succeeds: with only "/mnt" present, "/mnt/x/y/" is cut to "/mnt/x/" and then
  // to "/mnt/". The trailing slash makes stat accept directories only, so a file on the way gives
  // ENOTDIR and is passed over too.
  std::string path = path_;
  if (path != "/") path.push_back('/');
  struct stat st;
  for (;;) {
    if (stat(path.c_str(), &st) == 0) break;
    // Only a missing or non-directory component is worth climbing past; errors such as EACCES end
    // the search. So does a path of two bytes or fewer, which has no component left to cut and
    // would otherwise loop forever.
    if ((errno != ENOTDIR && errno != ENOENT) || path.size() <= 2) {
      SetFileError(kFileNotSupported, OV_PLACE("IOCTL"));
      return;
    }
    // Cut after the '/' that precedes the last component.
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // For "/mnt/x/" `end` is 6, just after the 'x'; the search from index 5 finds the slash at 4,
    // and the path is cut to its first 5 bytes, "/mnt/".
    const size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    path.resize(slash == std::string::npos ? 1 : slash + 1);
  }
  r->major = static_cast<uint32_t>(major(st.st_dev));
  r->minor = static_cast<uint32_t>(minor(st.st_dev));
  // This directory's own path, even when the device numbers came from a directory above it.
  r->path = GetPath();
  error = Common::NoError();
}

// ---- entry operations -------------------------------------------------------

void posix_dir::Remove(const char16_t* name) {
  std::string path;
  if (!GetPath(path, name)) {
    SetFileError(kFileDeleteError, OV_PLACE("Remove"));
    return;
  }
  // unlink removes a symbolic link itself, not its target, and refuses directories; those go
  // through RemoveDir.
  if (unlink(path.c_str()) != 0) {
    StoreErrno(*this, kFileDeleteError, path.c_str(), nullptr, OV_PLACE("Remove"));
    return;
  }
  error = Common::NoError();
}

void posix_dir::Rename(const char16_t* old_name, const char16_t* new_name) {
  std::string from;
  std::string to;
  if (!GetPath(from, old_name) || !GetPath(to, new_name)) {
    SetFileError(kFileRenameError, OV_PLACE("Rename"));
    return;
  }
  // An existing entry at the new name is replaced in one step where the system allows it. A move
  // to another file system fails with EXDEV, and nothing here copies instead.
  if (rename(from.c_str(), to.c_str()) != 0) {
    StoreErrno(*this, kFileRenameError, from.c_str(), to.c_str(), OV_PLACE("Rename"));
    return;
  }
  error = Common::NoError();
}

void posix_dir::CreateDir(const char16_t* name, const AccessRights* rights) {
  std::string path;
  if (!GetPath(path, name)) {
    SetFileError(kFileCreateError, OV_PLACE("CreateDir"));
    return;
  }
  // The umask reduces this mode as well: 0755 under umask 027 gives 0750.
  const mode_t mode = rights != nullptr ? static_cast<mode_t>(rights->mode) : 0755;
  if (mkdir(path.c_str(), mode) != 0) {
    StoreErrno(*this, kFileCreateError, path.c_str(), nullptr, OV_PLACE("CreateDir"));
    return;
  }
  error = Common::NoError();
}

void posix_dir::RemoveDir(const char16_t* name) {
  std::string path;
  if (!GetPath(path, name)) {
    SetFileError(kFileDeleteError, OV_PLACE("RemoveDir"));
    return;
  }
  // rmdir takes only an empty directory; nothing is deleted recursively.
  if (rmdir(path.c_str()) != 0) {
    StoreErrno(*this, kFileDeleteError, path.c_str(), nullptr, OV_PLACE("RemoveDir"));
    return;
  }
  error = Common::NoError();
}

void posix_dir::SetAccessRights(const char16_t* name, const AccessRights& rights) {
  SetUnixPermissions(name, rights.mode);
}

// The lstat gives the answers for a missing entry and a link; fchmodat then
// changes the entry without following a link, so no link swapped in after
// the check can redirect the change to its target.
void posix_dir::SetUnixPermissions(const char16_t* name, uint32_t mode) {
  std::string path;
  if (!GetPath(path, name)) {
    SetFileError(kFileOpenError, OV_PLACE("SetUnixPermissions"));
    return;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    StoreErrno(*this, kFileReadError, path.c_str(), nullptr, OV_PLACE("SetUnixPermissions"));
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    SetFileError(kFileNotSupported, OV_PLACE("SetUnixPermissions"));
    return;
  }
  if (fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) {
    // Refusing to change a link's mode is reported this way, so a link that appears after the
    // lstat gets the same answer as one seen by it.
    if (errno == EOPNOTSUPP) {
      SetFileError(kFileNotSupported, OV_PLACE("SetUnixPermissions"));
    } else {
      StoreErrno(*this, kFileAccessDenied, path.c_str(), nullptr, OV_PLACE("SetUnixPermissions"));
    }
    return;
  }
  error = Common::NoError();
}

void posix_dir::SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group) {
  std::string path;
  if (!GetPath(path, name)) {
    SetFileError(kFileOpenError, OV_PLACE("SetUnixOwner"));
    return;
  }
  // lchown changes a link's own owner and needs no lstat beforehand. An id of 0xFFFFFFFF (-1)
  // leaves that owner or group as it is.
  if (lchown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) != 0) {
    StoreErrno(*this, kFileAccessDenied, path.c_str(), nullptr, OV_PLACE("SetUnixOwner"));
    return;
  }
  error = Common::NoError();
}

void posix_dir::CreateDeviceNode(const char16_t* name, FileType type, uint32_t mode,
                                 uint32_t major_number, uint32_t minor_number) {
  std::string path;
  if (!GetPath(path, name)) {
    SetFileError(kFileCreateError, OV_PLACE("CreateDeviceNode"));
    return;
  }
  mode_t type_bits;
  // Directories and symbolic links fall to the default and are refused; CreateDir and
  // CreateSymLink make those.
  switch (type) {
    case kFileTypeRegular:
      type_bits = S_IFREG;
      break;
    case kFileTypeCharDevice:
      type_bits = S_IFCHR;
      break;
    case kFileTypeBlockDevice:
      type_bits = S_IFBLK;
      break;
    case kFileTypeFifo:
      type_bits = S_IFIFO;
      break;
    case kFileTypeSocket:
      type_bits = S_IFSOCK;
      break;
    default:
      SetFileError(kFileCreateError, OV_PLACE("CreateDeviceNode"));
      return;
  }
  // Type bits inside `mode` are dropped so that `type` alone decides: octal 0100644 with a fifo
  // becomes 0644 and then 0010644. The device numbers matter only for character and block devices.
  const mode_t full_mode = (static_cast<mode_t>(mode) & ~static_cast<mode_t>(S_IFMT)) | type_bits;
  if (mknod(path.c_str(), full_mode, makedev(major_number, minor_number)) != 0) {
    StoreErrno(*this, kFileCreateError, path.c_str(), nullptr, OV_PLACE("CreateDeviceNode"));
    return;
  }
  error = Common::NoError();
}

void posix_dir::CreateHardLink(const char16_t* new_name, const char16_t* existing_name) {
  std::string new_path;
  std::string existing_path;
  if (!GetPath(new_path, new_name) || !GetPath(existing_path, existing_name)) {
    SetFileError(kFileCreateError, OV_PLACE("CreateHardLink"));
    return;
  }
  // link takes the existing path first, the reverse of this method's parameters. The error below
  // names the new path first.
  if (link(existing_path.c_str(), new_path.c_str()) != 0) {
    StoreErrno(*this, kFileCreateError, new_path.c_str(), existing_path.c_str(),
               OV_PLACE("CreateHardLink"));
    return;
  }
  error = Common::NoError();
}

void posix_dir::CreateSymLink(const char16_t* link_name, const char16_t* target) {
  std::string path;
  if (!GetPath(path, link_name)) {
    SetFileError(kFileCreateError, OV_PLACE("CreateSymLink"));
    return;
  }
  // The target is only converted, never joined to this directory's path: the link stores it as
  // text. A relative target is therefore resolved from where the link lies, and it need not exist.
  std::unique_ptr<char[]> narrow_target(Common::WideToFileName(target));
  if (!narrow_target) {
    SetFileError(kFileCreateError, OV_PLACE("CreateSymLink"));
    return;
  }
  if (symlink(narrow_target.get(), path.c_str()) != 0) {
    StoreErrno(*this, kFileCreateError, path.c_str(), narrow_target.get(),
               OV_PLACE("CreateSymLink"));
    return;
  }
  error = Common::NoError();
}
