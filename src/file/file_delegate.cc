// Forwarding of the ro_file and ri_file delegates.
#include "file/file_delegate.h"

using file_delegate_detail::Forward;
using file_delegate_detail::ForwardVoid;

// Passes every call on a delegate to the wrapped file by handing a small lambda to Forward or
// ForwardVoid, which hold the shared steps: check the delegate's error, check target_, make the
// call, move the error slot over. The constructors take over the target's pending error, so a
// delegate built over a failed file forwards nothing until that error is taken from the delegate.
// Calls with a result give 0 when they are not forwarded, so callers must look at the error and
// not at the value. The ro_file and ri_file halves follow the same pattern.
ro_file_delegate_base::ro_file_delegate_base(ro_file* target) : target_(target) {
  if (target_ != nullptr) file_delegate_detail::MoveError(*this, *target_);
}

// In a holder, held_ is destroyed before this base, so target_ may already dangle here and must
// not be used.
ro_file_delegate_base::~ro_file_delegate_base() = default;

void ro_file_delegate_base::Write(const void* data, uint64_t size, uint64_t& count) {
  // Set first so that a call that throws leaves 0 here and not the caller's old value.
  count = 0;
  count = Forward<uint64_t>(*this, target_, 0, "Write", [&](ro_file& t) {
    // The count comes back even when the target fails: if it reports 4 of 10 bytes and an error,
    // the caller gets 4 and the delegate gets the error.
    uint64_t n = 0;
    t.Write(data, size, n);
    return n;
  });
}

void ro_file_delegate_base::Flush() {
  ForwardVoid(*this, target_, "Flush", [](ro_file& t) { t.Flush(); });
}

void ro_file_delegate_base::Truncate(int64_t size) {
  ForwardVoid(*this, target_, "Truncate", [&](ro_file& t) { t.Truncate(size); });
}

void ro_file_delegate_base::LockExclusive(int64_t offset, int64_t length, bool wait) {
  ForwardVoid(*this, target_, "LockExclusive",
              [&](ro_file& t) { t.LockExclusive(offset, length, wait); });
}

// A call that is not forwarded leaves the request untouched, so callers should preset the fields
// they read back.
void ro_file_delegate_base::IOCTL(IoctlRequest* request) {
  ForwardVoid(*this, target_, "IOCTL", [&](ro_file& t) { t.IOCTL(request); });
}

void ro_file_delegate_base::Rewind() {
  ForwardVoid(*this, target_, "Rewind", [](ro_file& t) { t.Rewind(); });
}

int64_t ro_file_delegate_base::Size() {
  // int64_t is spelled out because R deduced from the literal 0 would be int, which cuts a size of
  // 0x100000000 down to 0.
  return Forward<int64_t>(*this, target_, 0, "Size", [](ro_file& t) { return t.Size(); });
}

int64_t ro_file_delegate_base::Seek(int64_t position) {
  return Forward<int64_t>(*this, target_, 0, "Seek", [&](ro_file& t) { return t.Seek(position); });
}

int64_t ro_file_delegate_base::SeekRel(int64_t distance) {
  return Forward<int64_t>(*this, target_, 0, "SeekRel",
                          [&](ro_file& t) { return t.SeekRel(distance); });
}

int64_t ro_file_delegate_base::SeekEnd(int64_t distance) {
  return Forward<int64_t>(*this, target_, 0, "SeekEnd",
                          [&](ro_file& t) { return t.SeekEnd(distance); });
}

void ro_file_delegate_base::Unlock(int64_t offset, int64_t length) {
  ForwardVoid(*this, target_, "Unlock", [&](ro_file& t) { t.Unlock(offset, length); });
}

// A holder's base is initialized before held_, so target.get() is read before the pointer is moved
// away.
ri_file_delegate_base::ri_file_delegate_base(ri_file* target) : target_(target) {
  if (target_ != nullptr) file_delegate_detail::MoveError(*this, *target_);
}

ri_file_delegate_base::~ri_file_delegate_base() = default;

void ri_file_delegate_base::Read(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  count = Forward<uint64_t>(*this, target_, 0, "Read", [&](ri_file& t) {
    uint64_t n = 0;
    t.Read(buffer, size, n);
    return n;
  });
}

void ri_file_delegate_base::LockShared(int64_t offset, int64_t length, bool wait) {
  ForwardVoid(*this, target_, "LockShared",
              [&](ri_file& t) { t.LockShared(offset, length, wait); });
}

void ri_file_delegate_base::IOCTL(IoctlRequest* request) {
  ForwardVoid(*this, target_, "IOCTL", [&](ri_file& t) { t.IOCTL(request); });
}

void ri_file_delegate_base::Rewind() {
  ForwardVoid(*this, target_, "Rewind", [](ri_file& t) { t.Rewind(); });
}

int64_t ri_file_delegate_base::Size() {
  return Forward<int64_t>(*this, target_, 0, "Size", [](ri_file& t) { return t.Size(); });
}

int64_t ri_file_delegate_base::Seek(int64_t position) {
  return Forward<int64_t>(*this, target_, 0, "Seek", [&](ri_file& t) { return t.Seek(position); });
}

int64_t ri_file_delegate_base::SeekRel(int64_t distance) {
  return Forward<int64_t>(*this, target_, 0, "SeekRel",
                          [&](ri_file& t) { return t.SeekRel(distance); });
}

int64_t ri_file_delegate_base::SeekEnd(int64_t distance) {
  return Forward<int64_t>(*this, target_, 0, "SeekEnd",
                          [&](ri_file& t) { return t.SeekEnd(distance); });
}

void ri_file_delegate_base::Unlock(int64_t offset, int64_t length) {
  ForwardVoid(*this, target_, "Unlock", [&](ri_file& t) { t.Unlock(offset, length); });
}
