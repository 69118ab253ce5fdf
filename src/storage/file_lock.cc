// Remote file base: identity, server-side lock with refresh and journal, size.
#include "storage/file_lock.h"

#include <functional>
#include <utility>

#include "common/clock.h"
#include "file/file_error.h"
#include "storage/dir_essence.h"
#include "storage/fes_requests.h"
#include "storage/lock_storage.h"
#include "storage/request_manager.h"
#include "storage/server_error.h"
#include "storage/storage_trace.h"

namespace QStorage {

// The range check comes before the cast because 0x102 would be cut to 2 and read as
// LOCK_EXCLUSIVE.
const char* LockLevelName(uint32_t level) {
  // A level too wide for the request's type byte is no known level either.
  return level <= UINT8_MAX ? FesClient::LockTypeText(static_cast<uint8_t>(level)) : "LOCK_UNKNOWN";
}

namespace File {

namespace {

using ull = unsigned long long;

// Tries of a release whose reply was lost with its connection.
constexpr int kReleaseTries = 3;

// The deleter of a semaphore handle: gives the semaphore back.
void UnlockSemaphore(Semaphore* semaphore) {
  // A shared pointer's deleter must not throw, so a failed signal is only traced.
  try {
    semaphore->Signal();
  } catch (const Common::Error& error) {
    STORAGE_TRACE("UnlockSemaphore", "Failed to signal semaphore: %s", ErrorText(error).c_str());
  }
}

}  // namespace

NamedFile::NamedFile(const DirEssence& dir, const Settings& settings, std::string name,
                     std::string suffix)
    : requestManager(dir.Requests()),
      settings(settings),
      name(std::move(name)),
      suffix(std::move(suffix)) {}

LockableFile::LockableFile(const DirEssence& dir, const Settings& settings, std::string name,
                           std::string suffix)
    : NamedFile(dir, settings, std::move(name), std::move(suffix)),
      journal(dir.Locks()),
      refreshTimer(requestManager->GetTaskManager()) {}

LockableFile::~LockableFile() {
  // The order matters: first no new refresh may start, then a running one has to end, and only
  // then is the lock released. The semaphore is not given back, as the object is going away.
  refreshTimer.CancelAll();
  // A refresh request in flight holds the semaphore until it has completed.
  levelSemaphore.Wait();
  // A failed refresh stores an error but leaves level as it was, so a release is still tried for a
  // lock reported as lost.
  if (level == LOCK_NONE) return;
  try {
    uint64_t id = lockId;
    Common::Error error = DoLockUpdate(level, LOCK_NONE, id);
    if (error) {
      STORAGE_TRACE("~LockableFile", "Unable to unlock file '%s' : %s", name.c_str(),
                    ErrorText(error).c_str());
    }
  } catch (const Common::Error& error) {
    STORAGE_TRACE("~LockableFile", "Unable to unlock file '%s' : %s", name.c_str(),
                  ErrorText(error).c_str());
  } catch (const std::exception&) {
    STORAGE_TRACE("~LockableFile", "Unable to unlock file '%s'", name.c_str());
  }
}

// Does not take the semaphore: call it only right after a successful Wait. Copies share one
// release, which happens when the last of them goes.
LockableFile::Handle LockableFile::MakeHandle() {
  return Handle(&levelSemaphore, UnlockSemaphore);
}

// Copies the state under one hold, so id and level belong together. After a lock failure only the
// error is filled in; id stays 0 and level LOCK_NONE.
LockableFile::LockState LockableFile::ReadLockState() {
  LockState state;
  MutexHold hold(stateMutex);
  state.error = lockError;
  if (state.error.Empty()) {
    state.id = lockId;
    state.level = level;
    state.lastRefresh = lastRefresh;
  }
  return state;
}

uint64_t LockableFile::CurrentLockId() {
  LockState state = ReadLockState();
  if (state.error) throw state.error;
  return state.id;
}

std::pair<uint64_t, uint32_t> LockableFile::GetLockIdAndLevel() {
  LockState state = ReadLockState();
  if (state.error) throw state.error;
  return {state.id, state.level};
}

uint32_t LockableFile::SetLockLevel(uint32_t new_level, uint64_t& id) {
  // Level changes, renewals and refreshes take turns through this semaphore, so this can block
  // until a refresh in flight has completed.
  levelSemaphore.Wait();
  Handle handle = MakeHandle();
  LockState state = ReadLockState();
  id = state.id;
  if (state.error) throw state.error;
  const uint32_t old_level = state.level;
  // Asking for the level already held sends no request and returns the present id.
  if (new_level != old_level) {
    Common::Error error = DoLockUpdate(old_level, new_level, id);
    if (error) throw error;
    // Only the first lock starts a chain of refreshes. A change between two held levels keeps the
    // running chain, since the generation stays the same; starting another would refresh twice per
    // period.
    if (old_level == LOCK_NONE)
      ScheduleRefresh(generation, settings.lockRefreshMs);
    else if (new_level == LOCK_NONE)
      ++generation;  // pending refreshes find another generation and stop
  }
  return old_level;
}

void LockableFile::RenewLock() {
  levelSemaphore.Wait();
  Handle handle = MakeHandle();
  LockState state = ReadLockState();
  if (state.error) throw state.error;
  if (state.level == LOCK_NONE) throw MakeFileError(kFileLockFailed, OV_PLACE("RenewLock"));
  const uint64_t id = state.id;
  Common::Error result = requestManager->Execute(FesClient::LockFileRequest::Create(
      name, suffix, id, static_cast<uint8_t>(state.level), [](const uint64_t&) {}));
  if (result) throw result;
  if (journal) journal->RecordLock(name, suffix, id);
  MutexHold hold(stateMutex);
  // Puts off the periodic refresh as well. With a period of 10000 ms and a renewal at 7000, the
  // timer that fires at 10000 finds 17000 due and waits another 7000.
  lastRefresh = Common::MonotonicMs();
}

// The caller must hold levelSemaphore and must not hold stateMutex, which is taken at the end.
// `id` goes in as the present lock id and, on success, comes out as the new one, 0 after a
// release.
Common::Error LockableFile::DoLockUpdate(uint32_t old_level, uint32_t new_level, uint64_t& id) {
  if (old_level == LOCK_NONE && new_level == LOCK_NONE) return Common::Error();
  if (journal && new_level != LOCK_NONE) {
    for (uint64_t stale : journal->TakeStaleLocks(name, suffix)) {
      STORAGE_TRACE("DoLockUpdate", "Releasing stale lock 0x%llx for file {'%s', '%s'}", ull(stale),
                    name.c_str(), suffix.c_str());
      Common::Error e =
          requestManager->Execute(FesClient::UnlockFileRequest::Create(name, suffix, stale));
      // A stale lock that cannot be released keeps its journal entry and does not stop the new
      // lock from being requested.
      if (e.Empty()) {
        journal->RecordUnlock(name, suffix, stale);
      } else {
        STORAGE_TRACE("DoLockUpdate", "Unable to release stale lock 0x%llx: %s", ull(stale),
                      ErrorText(e).c_str());
      }
    }
  }
  const uint64_t old_id = id;
  // Stays 0 on a release, which is how lockId returns to "none" below.
  auto granted = std::make_shared<uint64_t>(0);
  Common::Error result;
  if (new_level != LOCK_NONE) {
    result = requestManager->Execute(
        FesClient::LockFileRequest::Create(name, suffix, id, static_cast<uint8_t>(new_level),
                                           [granted](const uint64_t& reply) { *granted = reply; }));
  } else {
    // A release whose reply was lost with its connection (a pooled one the
    // gateway had closed, say) is sent again on another: the lock would
    // otherwise hold the file for its whole lease, against this very run
    // too. A release sent twice answers 0x980411 the second time, which
    // says the lock is gone, as a release means, but proves nothing more.
    for (int tries = 1;; ++tries) {
      result = requestManager->Execute(FesClient::UnlockFileRequest::Create(name, suffix, id));
      // Repeats only failures that are neither final nor answered by the storage server itself,
      // and stops after the third try.
      if (!result || tries >= kReleaseTries || IsFinalError(result) ||
          Common::ErrorModuleOf(result.Code()) == Common::kModuleStorageServer)
        break;
      STORAGE_TRACE("DoLockUpdate", "Release of lock 0x%llx lost (%s): sent again", ull(id),
                    ErrorText(result).c_str());
    }
  }
  // The journal follows only what the gateway accepted; a failed release leaves the entry
  // standing.
  if (result.Empty() && journal) {
    if (new_level != LOCK_NONE)
      journal->RecordLock(name, suffix, *granted);
    else
      journal->RecordUnlock(name, suffix, old_id);
  }
  // Taken only after the requests are done, so ReadLockState does not wait for the network.
  MutexHold hold(stateMutex);
  if (result.Empty()) {
    level = new_level;
    id = lockId = *granted;
    lastRefresh = Common::MonotonicMs();
  }
  // A failure leaves level and lockId at their former values, but ReadLockState then withholds
  // them, and SetLockLevel throws before it would try again.
  lockError = result;
  return result;
}

void LockableFile::ScheduleRefresh(uint32_t g, int64_t delay_ms) {
  // The callback holds a plain `this`; the destructor cancels the timer before the object goes.
  refreshTimer.Schedule([this, g] { RefreshLock(g); }, delay_ms);
}

void LockableFile::RefreshLock(uint32_t g) {
  if (!levelSemaphore.Wait(0)) {
    // Someone is changing the lock: look again a period later.
    ScheduleRefresh(g, settings.lockRefreshMs);
    return;
  }
  Handle handle = MakeHandle();
  // The generation is compared only once the semaphore is held, because SetLockLevel changes it
  // under the same semaphore.
  if (g != generation) return;
  LockState state = ReadLockState();
  if (state.error) return;  // the lock is lost; it is not refreshed any more
  const int64_t now = Common::MonotonicMs();
  const int64_t due = state.lastRefresh + static_cast<int64_t>(settings.lockRefreshMs);
  // The lock was changed or renewed after this timer was set, so only the rest of the period is
  // waited.
  if (now < due) {
    ScheduleRefresh(g, due - now);
    return;
  }
  const uint64_t id = state.id;
  // The handle rides with the completion: the semaphore stays taken until
  // the refresh has completed.
  requestManager->ExecuteAsync(
      FesClient::LockFileRequest::Create(name, suffix, id, static_cast<uint8_t>(state.level),
                                         [](const uint64_t&) {}),
      [this, id, g, handle](const Common::Error& result) { OnLockRefreshed(id, g, result); });
}

// Runs while the handle still holds the semaphore, so the lock cannot have changed since the
// request was sent. Success schedules the next refresh. A failure schedules none and stores the
// error, which the next use of the lock id throws.
void LockableFile::OnLockRefreshed(uint64_t id, uint32_t g, const Common::Error& result) {
  MutexHold hold(stateMutex);
  if (result.Empty()) {
    lastRefresh = Common::MonotonicMs();
    ScheduleRefresh(g, settings.lockRefreshMs);
    if (journal) journal->RecordLock(name, suffix, id);
  }
  lockError = result;
}

FileBase::FileBase(const DirEssence& dir, const Settings& settings, std::string name,
                   std::string suffix, bool create)
    : LockableFile(dir, settings, std::move(name), std::move(suffix)) {
  try {
    GetSize();
  } catch (const Common::Error& error) {
    if (!create || error.Code() != kFileNotFound) throw;
    size = 0;
    // Without this the next GetSize would ask the gateway again and fail with the same missing
    // file.
    sizeValid = true;
  }
}

FileBase::~FileBase() = default;

uint64_t FileBase::GetSize() {
  if (sizeValid) return size;
  CurrentLockId();  // a lost lock is reported before anything is asked
  size = 0;
  auto reply = std::make_shared<uint64_t>(0);
  Common::Error error = requestManager->Execute(FesClient::GetFileSizeRequest::Create(
      name, suffix, [reply](const uint64_t& value) { *reply = value; }));
  // sizeValid is still false here, so a failed query is repeated by the next call.
  if (error) throw error;
  size = *reply;
  sizeValid = true;
  return size;
}

// Does not make the size valid: it only replaces one already fetched or set by the constructor. On
// an invalidated size the value is lost, as the next GetSize asks the gateway.
void FileBase::SetSize(uint64_t value) {
  size = value;
}

void FileBase::InvalidateSize() {
  sizeValid = false;
}

namespace {

class LockObjImpl : public LockObj {
 public:
  explicit LockObjImpl(FileBase& file)
      : change_([&file](uint32_t level, uint64_t& id) { return file.SetLockLevel(level, id); }) {
    // If the raise throws, the object was never constructed and its destructor does not run, so no
    // level is restored.
    previous_ = change_(LOCK_EXCLUSIVE, id_);
  }

  ~LockObjImpl() override {
    try {
      uint64_t id = 0;
      // Raises can nest: an inner one finds LOCK_EXCLUSIVE as the previous level and restores it
      // without a request. If the first raise started from LOCK_NONE, this releases the lock.
      change_(previous_, id);
    } catch (const Common::Error& error) {
      // The failure does not vanish with the trace: DoLockUpdate has stored its error, and later
      // uses of the lock throw it.
      STORAGE_TRACE("~LockObjImpl", "Unable to return to original lock level %s: %s",
                    LockLevelName(previous_), ErrorText(error).c_str());
    }
  }

  uint64_t GetLockId() override { return id_; }

 private:
  std::function<uint32_t(uint32_t, uint64_t&)> change_;
  uint32_t previous_ = LOCK_NONE;
  uint64_t id_ = 0;
};

}  // namespace

std::shared_ptr<LockObj> MakeExclusiveLock(FileBase& file) {
  return std::make_shared<LockObjImpl>(file);
}

}  // namespace File
}  // namespace QStorage
