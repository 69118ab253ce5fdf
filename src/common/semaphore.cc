// Semaphore: an unnamed POSIX semaphore. Timed waits measure their deadline on
// the monotonic clock (sem_clockwait), so setting the wall clock neither ends
// them early nor stretches them.
#include "common/semaphore.h"

#include <errno.h>
#include <time.h>

#include "common/clock.h"
#include "common/error.h"

Semaphore::Semaphore(unsigned initial_count) {
  if (sem_init(&sem_, 0, initial_count) != 0)
    throw Common::MakeErrnoError(OV_PLACE("Semaphore"), Common::kErrSemaphoreCreate);
}

Semaphore::~Semaphore() {
  sem_destroy(&sem_);
}

void Semaphore::Signal() {
  if (sem_post(&sem_) != 0)
    throw Common::MakeErrnoError(OV_PLACE("Signal"), Common::kErrSemaphoreSignal);
}

void Semaphore::SignalMany(unsigned n) {
  for (unsigned i = 0; i < n; ++i) Signal();
}

void Semaphore::Wait() {
  while (sem_wait(&sem_) != 0) {
    if (errno != EINTR) throw Common::MakeErrnoError(OV_PLACE("Wait"), Common::kErrSemaphoreWait);
  }
}

// Built without sanitizer stack redzones: a thread cancelled in this wait
// abandons the frame, and redzones left behind upset the sanitizer's runtime.
[[gnu::no_sanitize_address]] bool Semaphore::Wait(uint32_t milliseconds) {
  const timespec deadline = Common::MonotonicDeadline(milliseconds);
  while (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) throw Common::MakeErrnoError(OV_PLACE("Wait"), Common::kErrSemaphoreWait);
  }
  return true;
}
