// The lock journal: a record of the server-side file locks a storage client
// takes and releases, so that the next client started with the same lock
// directory can release the locks of a client that ended without releasing
// them.
//
// Each client appends lines to a journal of its own, a file named by a new
// GUID followed by ".lockstorage", and holds an exclusive lock on its first
// byte while it runs. A client starting up reads the journals of clients
// that are gone (their byte lock is free) and younger than six minutes,
// pairs their LOCK lines with UNLOCK lines, and keeps the locks never
// released as stale locks; older journals are removed. Before a file's lock
// is changed, the file-lock code takes that file's stale locks and releases
// them on the server.
//
// A journal line is five tab-separated fields ended by a line feed:
// "LOCK" or "UNLOCK", the time of writing (milliseconds since 1970), the
// storage name, the suffix and the lock id (decimal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

class rio_dir;

namespace QStorage {

// Where the locks a client takes and releases are recorded.
class LockJournal {
 public:
  // Appends a LOCK line for a lock granted or refreshed; the journal's
  // error is returned (empty on success). Any thread.
  virtual Common::Error RecordLock(const std::string& name, const std::string& suffix,
                                   uint64_t lock_id) = 0;
  // Appends an UNLOCK line for a lock released. Any thread.
  virtual Common::Error RecordUnlock(const std::string& name, const std::string& suffix,
                                     uint64_t lock_id) = 0;
  virtual ~LockJournal() = default;
};

class LockStorage : public LockJournal {
 public:
  // The stale locks of the file recorded within the last 360000 ms, in
  // increasing id order; the file's entry is dropped, so each stale lock is
  // handed out once.
  virtual std::vector<uint64_t> TakeStaleLocks(const std::string& name,
                                               const std::string& suffix) = 0;
};

// Reads the old journals of `dir` and creates this client's journal in it;
// the directory object is released, the journal file stays open. Throws
// Common::Error when the directory cannot be listed or the journal cannot
// be created and locked.
std::shared_ptr<LockStorage> CreateLockStorage(std::unique_ptr<rio_dir> dir);

// Journals whose last line is older than this are removed; recorded locks
// older than this are no longer worth releasing (the server let them lapse).
inline constexpr int64_t kLockJournalExpiryMs = 360000;
// The longest journal line, without its line feed.
inline constexpr size_t kLockJournalMaxLine = 4096;

}  // namespace QStorage
