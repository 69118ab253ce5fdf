// The base of every remote storage file: which file it is and through which
// client (NamedFile), the file's lock on the gateway (LockableFile) and its
// cached size (FileBase).
//
// The gateway grants a file lock of a level and a 64-bit lock id. A granted
// lock is refreshed on the client's task manager every refresh period, or
// the gateway lets it lapse; every lock granted, refreshed and released is
// recorded in the client's lock journal, whose stale locks of the file are
// released before the file is locked again; the lock is released when the
// file object goes. A lock refused because another user holds the file
// comes back as 0x40017 (kFileLockFailed) with the gateway's status 0x980410 (kStatusLockConflict)
// as its cause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "common/semaphore.h"
#include "storage/client_settings.h"
#include "storage/task_holder.h"

namespace QStorage {

class RequestManager;
class LockStorage;

// The level of a file lock, sent as the lock request's type.
enum LockLevel : uint32_t {
  LOCK_SHARED = 0,
  LOCK_NORMAL = 1,
  LOCK_EXCLUSIVE = 2,
  LOCK_NONE = 3,  // no lock on the gateway
};

// "LOCK_SHARED", "LOCK_NORMAL", "LOCK_EXCLUSIVE", else "LOCK_UNKNOWN".
const char* LockLevelName(uint32_t level);

namespace File {

class DirEssence;

// Which file, through which client: the requests of the file go through the
// request manager of the directory it was opened in.
class NamedFile {
 public:
  NamedFile(const DirEssence& dir, const Settings& settings, std::string name, std::string suffix);

 protected:
  std::shared_ptr<RequestManager> requestManager;
  const Settings settings;  // the client's settings when the file was opened
  const std::string name;
  const std::string suffix;
};

// The file's lock on the gateway.
class LockableFile : public NamedFile {
 public:
  LockableFile(const DirEssence& dir, const Settings& settings, std::string name,
               std::string suffix);
  // Stops the refresh and releases the lock; failures are traced.
  virtual ~LockableFile();
  LockableFile(const LockableFile&) = delete;
  LockableFile& operator=(const LockableFile&) = delete;

  struct LockState {
    Common::Error error;  // the last lock operation's failure; the rest only when empty
    uint64_t id = 0;
    uint32_t level = LOCK_NONE;
    int64_t lastRefresh = 0;
  };
  LockState ReadLockState();
  // The current lock id (0 for none); a lost lock throws its error.
  uint64_t CurrentLockId();
  // The current lock id and level; a lost lock throws its error.
  std::pair<uint64_t, uint32_t> GetLockIdAndLevel();

  // Changes the lock to `level` (releasing the file's stale locks first) and
  // returns the previous level; `id` receives the lock id afterwards. A
  // refusal is thrown and stays stored: every later lock use throws it.
  uint32_t SetLockLevel(uint32_t level, uint64_t& id);

  // Asks the gateway now to renew the held lock (a lock request with its
  // id and level), so the caller learns whether the lock still holds: a
  // lock the gateway let lapse is refused (0x980411), a lock lost earlier
  // throws its stored error, and no lock at all is 0x40017. A failure is
  // thrown and not stored: the periodic refresh goes on as before.
  void RenewLock();

 private:
  using Handle = std::shared_ptr<Semaphore>;
  Handle MakeHandle();
  Common::Error DoLockUpdate(uint32_t old_level, uint32_t new_level, uint64_t& id);
  void ScheduleRefresh(uint32_t generation, int64_t delay_ms);
  void RefreshLock(uint32_t generation);
  void OnLockRefreshed(uint64_t id, uint32_t generation, const Common::Error& result);

  std::shared_ptr<LockStorage> journal;  // empty when the client keeps none
  TaskHolder refreshTimer;
  Mutex stateMutex;  // guards the four fields below
  Common::Error lockError;
  uint32_t level = LOCK_NONE;
  uint64_t lockId = 0;
  int64_t lastRefresh = 0;  // monotonic ms of the last change or refresh
  // Held by whoever changes or refreshes the lock, through a Handle.
  Semaphore levelSemaphore{1};
  uint32_t generation = 0;  // changed only under levelSemaphore
};

// The file's size, cached.
class FileBase : public LockableFile {
 public:
  // Fetches the size; a missing file counts as empty when `create` is set.
  FileBase(const DirEssence& dir, const Settings& settings, std::string name, std::string suffix,
           bool create);
  ~FileBase() override;

  // The cached size, asked of the gateway when it is not valid.
  uint64_t GetSize();
  void SetSize(uint64_t value);
  void InvalidateSize();

 private:
  uint64_t size = 0;
  bool sizeValid = false;
};

// A scoped raise of a file's lock to exclusive; the previous level comes
// back when it goes.
class LockObj {
 public:
  // The lock id the raise obtained.
  virtual uint64_t GetLockId() = 0;
  virtual ~LockObj() = default;
};

// Raises `file`'s lock to LOCK_EXCLUSIVE until the result goes; errors are
// thrown. The result must not outlive the file.
std::shared_ptr<LockObj> MakeExclusiveLock(FileBase& file);

}  // namespace File
}  // namespace QStorage
