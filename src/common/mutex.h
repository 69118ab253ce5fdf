// Mutex: a recursive pthread mutex used by value inside objects and as a
// static global. Its operations return the pthread result, which callers ignore.
#pragma once

#include <pthread.h>

#include "common/noncopyable.h"

class Mutex : Common::NonCopyable {
 public:
  Mutex();
  ~Mutex();
  int Lock();
  int Unlock();
  // True when the lock was taken.
  bool TryLock();
  pthread_mutex_t* Native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// Scoped hold of a Mutex (never throws).
class MutexHold : Common::NonCopyable {
 public:
  explicit MutexHold(Mutex& m) : m_(m) { m_.Lock(); }
  ~MutexHold() { m_.Unlock(); }

 private:
  Mutex& m_;
};
