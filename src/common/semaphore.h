// Semaphore: a counting semaphore private to the process. Timed waits run on
// the monotonic clock. Failures throw Common::Error 0x14/0x15/0x16 with errno.
#pragma once

#include <semaphore.h>

#include <cstdint>

#include "common/noncopyable.h"

class Semaphore : Common::NonCopyable {
 public:
  explicit Semaphore(unsigned initial_count);
  ~Semaphore();
  void Signal();
  void SignalMany(unsigned n);
  // Blocks until a unit is taken.
  void Wait();
  // True when a unit was taken within `milliseconds` (0 polls).
  bool Wait(uint32_t milliseconds);

 private:
  sem_t sem_;
};
