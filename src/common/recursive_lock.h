// RecursiveLock: a recursive lock for objects of static storage. All-zero
// storage is a valid unlocked lock, so it can be used before its constructor
// and after its destructor ran. Uncontended it costs one atomic increment and
// one swap; the semaphore other threads sleep on is made at first contention.
#pragma once

#include <atomic>
#include <cstdint>

class RecursiveLock {
 public:
  constexpr RecursiveLock() = default;
  void Lock();
  void Unlock();
  // Run at exit by the owner of a static lock: frees the semaphore once idle.
  void Close();

 private:
  void* GetSemaphore();
  void FreeSemaphore();

  std::atomic<int64_t> count_{0};
  int64_t recursion_ = 0;
  std::atomic<uintptr_t> owner_{0};
  std::atomic<uintptr_t> semaphore_{0};
  bool closing_ = false;
};

// Scoped hold of a RecursiveLock.
class RecursiveLockHold {
 public:
  explicit RecursiveLockHold(RecursiveLock& l) : l_(l) { l_.Lock(); }
  ~RecursiveLockHold() { l_.Unlock(); }
  RecursiveLockHold(const RecursiveLockHold&) = delete;
  RecursiveLockHold& operator=(const RecursiveLockHold&) = delete;

 private:
  RecursiveLock& l_;
};
