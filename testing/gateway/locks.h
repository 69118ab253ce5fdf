// Server-side file locks of the simulator, with leases.
//
// A lock belongs to a (name, suffix) pair whether or not the file exists
// (a client locks a file it is about to create). Each grant gets a new
// process-wide id; a change or refresh keeps the id and renews the lease.
// A lock that is not refreshed within the lease time lapses.
//
// Which levels conflict (the choice is the simulator's; see main.cc):
//   SHARED    with SHARED: no   with NORMAL: no   with EXCLUSIVE: yes
//   NORMAL    with SHARED: no   with NORMAL: yes  with EXCLUSIVE: yes
//   EXCLUSIVE with anything: yes
// Operations carry the caller's lock id (0 for none). The caller's own lock
// never conflicts with the operation; other holders' locks do:
//   AppendFile, ReplaceFile, ExtendedOpenCreate with TRUNCATE: as NORMAL;
//   DeleteFile, RenameFile (source and target), SwapFiles, SparseFile:
//   as EXCLUSIVE.
// A non-zero id that is not a live lock of that very file is refused with
// 0x980411; a conflict with another holder with 0x980410. Locks stay with
// their (name, suffix) when a file is renamed, deleted or swapped.
//
// Not thread-safe: called with the gateway's state mutex held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "store.h"

namespace GatewaySim {

enum LockType : uint8_t { kLockShared = 0, kLockNormal = 1, kLockExclusive = 2 };

// "LOCK_SHARED", "LOCK_NORMAL", "LOCK_EXCLUSIVE" or "LOCK_UNKNOWN".
const char* LockTypeName(uint8_t type);

class LockTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LockTable(std::chrono::milliseconds lease) : lease_(lease) {}

  // Grants a new lock (id 0) or changes and refreshes the caller's lock.
  // Returns a status; on success *granted is the lock id.
  uint32_t Lock(const FileKey& key, uint64_t id, uint8_t type, uint64_t* granted);
  // Releases the caller's lock.
  uint32_t Unlock(const FileKey& key, uint64_t id);
  // Whether an operation that needs the given level may run on a file for
  // the holder of id (0: no lock).
  uint32_t Check(const FileKey& key, uint64_t id, uint8_t needed);
  // The same check for an operation that holds no lock of that file but may
  // hold one of another (a rename's target).
  uint32_t CheckOthers(const FileKey& key, uint64_t except_id, uint8_t needed);
 private:
  struct Held {
    FileKey key;
    uint8_t type;
    Clock::time_point expires;
  };

  static bool Conflicts(uint8_t a, uint8_t b);
  void Expire();
  // 0x980411 unless id is 0 or a live lock of the key.
  uint32_t CheckOwn(const FileKey& key, uint64_t id);

  std::chrono::milliseconds lease_;
  uint64_t next_id_ = 0x5100;  // ids are not small counters, so mixed-up fields show
  std::map<uint64_t, Held> locks_;
};

}  // namespace GatewaySim
