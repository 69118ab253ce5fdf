// Range holds, waiters and parked descriptors of one open file.
#include "file/file_lock_object.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

namespace FileLocking {

// Keeps one table of held ranges per open file and brings it in line with the system's locks.
// LockRange enters a hold in locks_, or queues a waiter until ReleaseEntry grants one, and then
// takes the system lock; UnlockRange and DropDescriptor give back the system lock and then remove
// the entry. Descriptors that must stay open wait in parked_ until they are reused or closed. The
// tables have no locking of their own, so callers hold the file's mutex. FileKey's order lets the
// registry find the object for a file.
bool FileKey::operator<(const FileKey& other) const {
  int c = memcmp(fsid, other.fsid, sizeof fsid);
  if (c != 0) return c < 0;
  return std::tie(device, inode) < std::tie(other.device, other.inode);
}

// The result is an index into parked_, so it must stay within 0 to 2.
int AccessMode(int flags) {
  if (flags & O_RDWR) return 2;
  if (flags & O_WRONLY) return 1;
  return 0;
}

FileObject::~FileObject() {
  CloseParked();
}

int FileObject::SystemUnlock(int fd, int64_t start, int64_t length) {
  return SystemLock(fd, start, length, kUnlock, false);
}

bool FileObject::CanLock(int64_t start, int64_t length, int type) const {
  // Every held range is looked at, not only the nearest one before `start`:
  // a long range that starts earlier conflicts just as well.
  for (const auto& [held, lock] : locks_) {
    // The table is sorted by start, so no later entry can overlap either. The sum cannot overflow
    // for ranges from the registry, which rejects a length above INT64_MAX - start.
    if (held.start >= start + length) break;
    if (!Overlaps(held, start, length)) continue;
    if (type != kShared || lock.type != kShared) return false;
  }
  return true;
}

void FileObject::Grant(const RangeKey& key, int type) {
  RangeLock& entry = locks_[key];
  // A fresh entry from operator[] has type kUnlock and count 0; the first hold sets the type and
  // later ones only count.
  if (entry.type == kUnlock) entry.type = type;
  ++entry.count;
}

void FileObject::ReleaseEntry(LockTable::iterator entry) {
  locks_.erase(entry);
  // Waiters are tried in order of arrival, those still in conflict are passed over, and at most
  // one is granted per release.
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    Waiter* w = *it;
    if (!CanLock(w->range.start, w->range.length, w->type)) continue;
    Grant(w->range, w->type);
    w->granted = true;
    w->wake.notify_one();
    waiters_.erase(it);
    break;
  }
}

int FileObject::LockRange(std::unique_lock<std::mutex>& hold, int fd, int64_t start, int64_t length,
                          int type, bool wait) {
  const RangeKey key{start, length, fd};
  if (CanLock(start, length, type)) {
    // Entered before the system lock is tried, so other threads see the range as taken even while
    // this one blocks without the mutex.
    Grant(key, type);
  } else if (!wait) {
    errno = EAGAIN;
    return -1;
  } else {
    Waiter w(key, type);
    // The waiter lives on this stack frame. ReleaseEntry takes the pointer off the list in the
    // same mutex hold that sets granted, so none is left behind on return.
    waiters_.push_back(&w);
    // The releasing thread grants the entry on our behalf before it wakes us.
    w.wake.wait(hold, [&] { return w.granted; });
  }
  auto entry = locks_.find(key);
  if (entry->second.count > 1) return 0;
  int result;
  if (wait) {
    // May block on another process's lock: let other threads of this one go on.
    hold.unlock();
    result = SystemLock(fd, start, length, type, true);
    int saved = errno;
    hold.lock();
    errno = saved;
  } else {
    result = SystemLock(fd, start, length, type, false);
  }
  if (result == 0) return 0;
  int saved = errno;
  // Looked up again because the mutex may have been released meanwhile, and DropDescriptor can
  // have removed the entry.
  entry = locks_.find(key);
  if (entry != locks_.end()) {
    if (entry->second.count > 1) {
      --entry->second.count;
    } else {
      ReleaseEntry(entry);
    }
  }
  errno = saved;
  return -1;
}

int FileObject::UnlockRange(int fd, int64_t start, int64_t length) {
  // Only the exact range matches: with [0,100) held, unlocking [0,50) gives EINVAL.
  auto entry = locks_.find(RangeKey{start, length, fd});
  if (entry == locks_.end()) {
    errno = EINVAL;
    return -1;
  }
  if (entry->second.count > 1) {
    --entry->second.count;
    return 0;
  }
  SystemUnlock(fd, start, length);
  ReleaseEntry(entry);
  return 0;
}

void FileObject::DropDescriptor(int fd) {
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (it->first.fd != fd) {
      ++it;
      continue;
    }
    // Copied because ReleaseEntry erases the node; the loop then resumes from the key and not from
    // the dead iterator.
    RangeKey key = it->first;
    SystemUnlock(fd, key.start, key.length);
    ReleaseEntry(locks_.find(key));
    it = locks_.upper_bound(key);
  }
}

void FileObject::Park(int fd, int flags) {
  parked_[AccessMode(flags)].push_back({fd, flags});
}

int FileObject::TakeParked(int flags) {
  auto& queue = parked_[AccessMode(flags)];
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    // All flags must match, not just the access mode: a descriptor opened with O_APPEND does not
    // serve an open without it.
    if (it->flags != flags) continue;
    int fd = it->fd;
    queue.erase(it);
    return fd;
  }
  return -1;
}

// Call this only when no range is held, since closing any descriptor of a file drops the process's
// fcntl locks on it.
void FileObject::CloseParked() {
  for (auto& queue : parked_) {
    for (const Parked& p : queue) close(p.fd);
    queue.clear();
  }
}

namespace {

int FcntlLock(int fd, int64_t start, int64_t length, int type, bool wait) {
  struct flock fl = {};
  fl.l_type = type == kUnlock ? F_UNLCK : type == kShared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  // To fcntl, length 0 means up to the end of the file however far it grows.
  fl.l_len = (start == 0 && length == kWholeFile) ? 0 : length;
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
}

}  // namespace

int PosixFileObject::SystemLock(int fd, int64_t start, int64_t length, int type, bool wait) {
  return FcntlLock(fd, start, length, type, wait);
}

int PosixFileObject::SystemUnlock(int fd, int64_t start, int64_t length) {
  // A POSIX unlock through any descriptor releases the range for the whole
  // process: give back only the pieces no other held range covers.
  int64_t p = start;
  // p is the first offset not yet dealt with. Releasing [0,100) while [20,30) and [50,120) are
  // held gives back [0,20) and [30,50); p then reaches 120 and no tail is left.
  const int64_t end = start + length;
  std::vector<std::pair<int64_t, int64_t>> pieces;
  for (const auto& [held, lock] : locks_) {
    if (held.start >= end) break;
    // The entry being released is still in the table and must not count as cover for itself.
    if (held.start == start && held.length == length && held.fd == fd) continue;
    if (!Overlaps(held, start, length)) continue;
    if (held.start > p) pieces.emplace_back(p, held.start - p);
    int64_t held_end = held.start + held.length;
    // Moves forward only, so a short range nested in a longer one cannot pull p back.
    if (held_end > p) p = held_end;
    if (p >= end) break;
  }
  if (p < end) pieces.emplace_back(p, end - p);
  int result = 0;
  for (const auto& [piece_start, piece_length] : pieces)
    if (FcntlLock(fd, piece_start, piece_length, kUnlock, false) != 0) result = -1;
  return result;
}

int WindowsFileObject::SystemLock(int fd, int64_t start, int64_t length, int type, bool wait) {
  return FcntlLock(fd, start, length, type, wait);
}

int WindowsFileObjectNoRanges::SystemLock(int fd, int64_t start, int64_t length, int type,
                                          bool wait) {
  // A registry request with start 0 and l_len 0 arrives as exactly kWholeFile and passes.
  if (start != 0 || length != kWholeFile) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int operation = type == kUnlock ? LOCK_UN : type == kShared ? LOCK_SH : LOCK_EX;
  if (!wait) operation |= LOCK_NB;
  return flock(fd, operation);
}

std::unique_ptr<FileObject> MakeFileObject(int64_t fs_type, const char* path) {
  if (fs_type != kCifsMagic) return std::make_unique<PosixFileObject>();
  static const char kMountRoot[] = "/tmp/.mnt_net_";
  size_t length = strlen(path);
  // The prefix has 14 characters and the suffix 6, so path[20] must end the directory name, as in
  // "/tmp/.mnt_net_abc123/x". The length test comes first to keep path[20] within the string.
  bool own_mount = length >= 20 && strncmp(path, kMountRoot, sizeof kMountRoot - 1) == 0 &&
                   (path[20] == '/' || path[20] == 0);
  if (own_mount) return std::make_unique<WindowsFileObject>();
  return std::make_unique<WindowsFileObjectNoRanges>();
}

}  // namespace FileLocking
