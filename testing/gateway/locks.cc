// Server-side file locks with leases.
#include "locks.h"

#include "wire.h"

namespace GatewaySim {

// Keeps file locks in memory and decides which requests they hold up. Lapsed locks are dropped at
// the start of a check or an unlock, not in the background, so an expired id is refused just like
// an unknown one. Lock goes through Check, which tests the caller's own id before it looks at
// other holders.
const char* LockTypeName(uint8_t type) {
  switch (type) {
    case kLockShared:
      return "LOCK_SHARED";
    case kLockNormal:
      return "LOCK_NORMAL";
    case kLockExclusive:
      return "LOCK_EXCLUSIVE";
    default:
      return "LOCK_UNKNOWN";
  }
}

bool LockTable::Conflicts(uint8_t a, uint8_t b) {
  if (a == kLockExclusive || b == kLockExclusive) return true;
  return a == kLockNormal && b == kLockNormal;
}

void LockTable::Expire() {
  Clock::time_point now = Clock::now();
  for (auto it = locks_.begin(); it != locks_.end();) {
    it = it->second.expires <= now ? locks_.erase(it) : std::next(it);
  }
}

uint32_t LockTable::CheckOwn(const FileKey& key, uint64_t id) {
  if (id == 0) return kStatusOk;
  auto it = locks_.find(id);
  if (it == locks_.end() || !(it->second.key == key)) return kStatusLockInvalid;
  return kStatusOk;
}

uint32_t LockTable::CheckOthers(const FileKey& key, uint64_t except_id, uint8_t needed) {
  Expire();
  for (const auto& [id, held] : locks_) {
    if (id != except_id && held.key == key && Conflicts(held.type, needed)) {
      return kStatusLockConflict;
    }
  }
  return kStatusOk;
}

uint32_t LockTable::Check(const FileKey& key, uint64_t id, uint8_t needed) {
  Expire();
  if (uint32_t status = CheckOwn(key, id)) return status;
  return CheckOthers(key, id, needed);
}

uint32_t LockTable::Lock(const FileKey& key, uint64_t id, uint8_t type, uint64_t* granted) {
  if (type > kLockExclusive) return kStatusInvalidParameter;
  if (uint32_t status = Check(key, id, type)) return status;
  // Check has passed by now, so a refused request uses up no id and leaves a held lock's level and
  // lease as they were. The first id granted is 0x5101. The empty expiry stored with it is
  // replaced below before anyone can read it.
  if (id == 0) {
    id = ++next_id_;
    locks_[id] = Held{key, type, {}};
  }
  Held& held = locks_[id];
  held.type = type;
  held.expires = Clock::now() + lease_;
  *granted = id;
  return kStatusOk;
}

uint32_t LockTable::Unlock(const FileKey& key, uint64_t id) {
  Expire();
  if (id == 0) return kStatusLockInvalid;
  if (uint32_t status = CheckOwn(key, id)) return status;
  locks_.erase(id);
  return kStatusOk;
}

}  // namespace GatewaySim
