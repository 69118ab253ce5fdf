// The per-file state of the file-lock registry: which byte ranges each
// descriptor of the process holds, who waits for one, and which descriptors
// are parked because closing them would drop the process's locks.
//
// POSIX record locks belong to the process, not to the descriptor. A
// FileObject gives them per-descriptor behaviour: a request conflicts with a
// range held through any descriptor, the system lock is taken once for the
// first hold of a range, and on local file systems a release gives back at
// system level only the parts that no other held range still covers.
// Three variants differ in how they lock at system level (fcntl record locks,
// or flock of the whole file on SMB mounts that have no range locks).
//
// Used by the registry only (file_lock_registry.h); tests reach it directly.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace FileLocking {

// Lock types inside the registry.
enum LockType : int { kUnlock = 0, kShared = 1, kExclusive = 2 };

// The length of a whole-file range starting at 0.
inline constexpr int64_t kWholeFile = INT64_MAX;

// The identity of an open file: file system, device and inode.
struct FileKey {
  unsigned char fsid[8] = {};  // f_fsid of statfs; 0 when statfs failed
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t fs_type = 0;  // f_type; takes no part in the order
  uint64_t reserved = 0;
  bool operator<(const FileKey& other) const;
};

// The open-flags access mode: 0 read-only, 1 write-only, 2 read-write.
int AccessMode(int flags);

class FileObject {
 public:
  FileObject() = default;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  // Closes every parked descriptor.
  virtual ~FileObject();

  // The system lock of type `type` (kUnlock releases); -1 with errno on failure.
  virtual int SystemLock(int fd, int64_t start, int64_t length, int type, bool wait) = 0;
  // Releases a range at system level after its last hold went.
  virtual int SystemUnlock(int fd, int64_t start, int64_t length);

  // The following run with `mutex` held (through `hold` where they may wait).
  // Takes a hold of [start, start+length) through `fd`; 0, or -1 with errno
  // (EAGAIN for a conflict without waiting).
  int LockRange(std::unique_lock<std::mutex>& hold, int fd, int64_t start, int64_t length, int type,
                bool wait);
  // Drops one hold of exactly that range; EINVAL when `fd` holds no such range.
  int UnlockRange(int fd, int64_t start, int64_t length);
  // Drops every hold of `fd` (its descriptor is being closed).
  void DropDescriptor(int fd);
  // True when a request of `type` over the range conflicts with no held range.
  bool CanLock(int64_t start, int64_t length, int type) const;
  bool HasLocks() const { return !locks_.empty(); }
  // Parks an open descriptor for reuse; it stays open with its system locks.
  void Park(int fd, int flags);
  // A parked descriptor opened with exactly `flags`, or -1.
  int TakeParked(int flags);
  // Closes every parked descriptor.
  void CloseParked();

  std::mutex mutex;
  FileKey key;
  uint64_t open_count = 0;  // handed-out descriptors; guarded by the registry mutex

 protected:
  struct RangeKey {
    int64_t start;
    int64_t length;
    int fd;
    bool operator<(const RangeKey& o) const {
      return std::tie(start, length, fd) < std::tie(o.start, o.length, o.fd);
    }
  };
  struct RangeLock {
    int type = kUnlock;
    int count = 0;  // holds of this exact range by this descriptor
  };
  using LockTable = std::map<RangeKey, RangeLock>;

  // True when the held range reaches into [start, start+length).
  static bool Overlaps(const RangeKey& held, int64_t start, int64_t length) {
    return held.start < start + length && start < held.start + held.length;
  }
  void Grant(const RangeKey& key, int type);
  // Removes the entry and grants the first waiter that can now be granted.
  void ReleaseEntry(LockTable::iterator entry);

  LockTable locks_;

 private:
  struct Waiter {
    Waiter(const RangeKey& r, int t) : range(r), type(t) {}
    RangeKey range;
    int type;
    bool granted = false;
    std::condition_variable wake;
  };
  struct Parked {
    int fd;
    int flags;
  };

  std::deque<Parked> parked_[3];
  std::list<Waiter*> waiters_;
};

// Local files: fcntl record locks; a release gives back only the uncovered parts.
class PosixFileObject : public FileObject {
 public:
  int SystemLock(int fd, int64_t start, int64_t length, int type, bool wait) override;
  int SystemUnlock(int fd, int64_t start, int64_t length) override;
};

// Files on the program's own SMB mounts: fcntl record locks, released whole.
class WindowsFileObject : public FileObject {
 public:
  int SystemLock(int fd, int64_t start, int64_t length, int type, bool wait) override;
};

// Other SMB files: flock of the whole file; any other range is EOPNOTSUPP.
class WindowsFileObjectNoRanges : public WindowsFileObject {
 public:
  int SystemLock(int fd, int64_t start, int64_t length, int type, bool wait) override;
};

// The CIFS file-system type of statfs.
inline constexpr int64_t kCifsMagic = 0xFF534D42;

// The variant for a file of file-system type `fs_type` opened by `path`:
// CIFS files under "/tmp/.mnt_net_XXXXXX/" (the SMB mounts the program makes)
// get WindowsFileObject, other CIFS files WindowsFileObjectNoRanges, the rest
// PosixFileObject.
std::unique_ptr<FileObject> MakeFileObject(int64_t fs_type, const char* path);

}  // namespace FileLocking
