// The registry's maps: open files by identity, descriptors to their files.
//
// Lock order: the registry mutex, then a file's mutex. A waiting lock request
// lets go of the registry mutex before it takes the file's.
#include "file/file_lock_registry.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>

#include "file/file_lock_object.h"

namespace {

using FileLocking::FileKey;
using FileLocking::FileObject;

struct Descriptor {
  int flags;
  FileObject* file;
};

// Created on first use and never freed, so descriptors closed at exit still
// find it.
struct Registry {
  std::mutex mutex;
  std::map<FileKey, FileObject*> files;
  std::map<int, Descriptor> descriptors;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

FileKey MakeKey(const struct stat& st, const struct statfs* fs) {
  FileKey key;
  key.device = st.st_dev;
  key.inode = st.st_ino;
  if (fs != nullptr) {
    static_assert(sizeof fs->f_fsid == sizeof key.fsid);
    memcpy(key.fsid, &fs->f_fsid, sizeof key.fsid);
    key.fs_type = static_cast<int64_t>(fs->f_type);
  }
  return key;
}

// Enters the descriptor; the registry mutex is held.
void Register(Registry& r, int fd, int flags, FileObject* file) {
  r.descriptors[fd] = Descriptor{flags, file};
  ++file->open_count;
}

// A parked descriptor of the file at `path` opened with `flags`, or -1 (also
// when `path` cannot be looked at: the real open then reports why).
int ReuseParked(Registry& r, const char* path, int flags) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  struct statfs fs;
  FileKey key = MakeKey(st, statfs(path, &fs) == 0 ? &fs : nullptr);
  std::lock_guard<std::mutex> registry_hold(r.mutex);
  auto known = r.files.find(key);
  if (known == r.files.end()) return -1;
  FileObject* file = known->second;
  int fd;
  {
    std::lock_guard<std::mutex> file_hold(file->mutex);
    fd = file->TakeParked(flags);
    if (fd < 0) return -1;
    lseek(fd, 0, SEEK_SET);
  }
  try {
    Register(r, fd, flags, file);
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> file_hold(file->mutex);
    file->Park(fd, flags);  // back where it was; the open goes the usual way
    return -1;
  }
  return fd;
}

}  // namespace

namespace FileLockRegistry {

int Open(const char* path, int flags, int mode) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  Registry& r = TheRegistry();
  flags |= O_CLOEXEC;
  // A parked descriptor serves only an open with the same flags: a truncating
  // open always opens anew, so the file is truncated.
  if ((flags & (O_CREAT | O_EXCL | O_TRUNC)) == 0) {
    int fd = ReuseParked(r, path, flags);
    if (fd >= 0) return fd;
  }
  int fd = open(path, flags, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  struct statfs fs;
  FileKey key = MakeKey(st, fstatfs(fd, &fs) == 0 ? &fs : nullptr);
  try {
    std::lock_guard<std::mutex> registry_hold(r.mutex);
    auto [slot, inserted] = r.files.try_emplace(key, nullptr);
    if (inserted) {
      try {
        std::unique_ptr<FileObject> file = FileLocking::MakeFileObject(key.fs_type, path);
        file->key = key;
        slot->second = file.release();
      } catch (...) {
        r.files.erase(slot);
        throw;
      }
    }
    Register(r, fd, flags, slot->second);
    return fd;
  } catch (const std::bad_alloc&) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
}

int Lock(int fd, int command, struct flock* lock) {
  if (lock == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (lock->l_whence != SEEK_SET || (command != F_SETLK && command != F_SETLKW)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int type;
  switch (lock->l_type) {
    case F_RDLCK:
      type = FileLocking::kShared;
      break;
    case F_WRLCK:
      type = FileLocking::kExclusive;
      break;
    case F_UNLCK:
      type = FileLocking::kUnlock;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  const int64_t start = lock->l_start;
  int64_t length = lock->l_len;
  // 0 means up to the largest offset; a range must end at or before it.
  if (start < 0 || length < 0 || length > INT64_MAX - start) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0) {
    length = INT64_MAX - start;
    if (length == 0) {
      errno = EINVAL;
      return -1;
    }
  }
  Registry& r = TheRegistry();
  try {
    std::unique_lock<std::mutex> registry_hold(r.mutex);
    auto record = r.descriptors.find(fd);
    if (record == r.descriptors.end() || record->second.file == nullptr) {
      errno = EBADF;
      return -1;
    }
    FileObject* file = record->second.file;
    if (type == FileLocking::kUnlock) {
      std::lock_guard<std::mutex> file_hold(file->mutex);
      return file->UnlockRange(fd, start, length);
    }
    const bool wait = command == F_SETLKW;
    // The descriptor stays registered while its holder waits, so the file
    // object outlives the wait.
    if (wait) registry_hold.unlock();
    std::unique_lock<std::mutex> file_hold(file->mutex);
    return file->LockRange(file_hold, fd, start, length, type, wait);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int Close(int fd) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> registry_hold(r.mutex);
  auto record = r.descriptors.find(fd);
  if (record == r.descriptors.end()) {
    errno = EBADF;
    return -1;
  }
  FileObject* file = record->second.file;
  const int flags = record->second.flags;
  int result = 0;
  bool forget;
  try {
    std::lock_guard<std::mutex> file_hold(file->mutex);
    // Every hold of this descriptor goes with it, so no entry outlives it.
    file->DropDescriptor(fd);
    if (file->HasLocks()) {
      file->Park(fd, flags);
    } else {
      file->CloseParked();
      result = close(fd);
    }
    forget = --file->open_count == 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  int saved = errno;
  if (forget) {
    r.files.erase(file->key);
    delete file;
  }
  r.descriptors.erase(record);
  errno = saved;
  return result;
}

}  // namespace FileLockRegistry
