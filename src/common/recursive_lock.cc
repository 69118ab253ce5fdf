// RecursiveLock: `count_` counts every lock request not yet released, so the
// first request finds 0 and owns the lock at once; any other thread that finds
// it held sleeps on a semaphore, which the releasing owner posts once for each
// hand-over. The semaphore is made when two threads first meet; after Close it
// is freed again whenever its owner finds nobody waiting.
#include "common/recursive_lock.h"

#include <pthread.h>
#include <semaphore.h>

namespace {

// Marks the semaphore field while its owner replaces it.
constexpr uintptr_t kReplacing = ~uintptr_t{0};

uintptr_t Self() {
  return static_cast<uintptr_t>(pthread_self());
}

}  // namespace

void RecursiveLock::Lock() {
  const uintptr_t self = Self();
  if (count_.fetch_add(1) != 0) {
    if (owner_.load() == self) {
      ++recursion_;
      if (closing_) FreeSemaphore();
      return;
    }
    auto* sem = static_cast<sem_t*>(GetSemaphore());
    // A thread cancelled here would leave its request counted for ever and
    // take a hand-over meant for another; the wait is not a cancellation point.
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    while (sem_wait(sem) != 0) {
    }
    pthread_setcancelstate(old_state, nullptr);
  }
  recursion_ = 1;
  owner_.exchange(self);
  if (closing_) FreeSemaphore();
}

void RecursiveLock::Unlock() {
  if (--recursion_ != 0) {
    count_.fetch_sub(1);
    return;
  }
  owner_.exchange(0);
  if (count_.fetch_sub(1) - 1 > 0) sem_post(static_cast<sem_t*>(GetSemaphore()));
}

void RecursiveLock::Close() {
  Lock();
  closing_ = true;
  FreeSemaphore();
  Unlock();
}

// Returns the semaphore, making it when there is none. While the owner
// replaces the field (kReplacing) the reader waits for the outcome; the owner
// puts the old value back whenever anybody waits, so a waiter never sees its
// semaphore destroyed. The releasing owner itself never meets kReplacing.
void* RecursiveLock::GetSemaphore() {
  for (;;) {
    uintptr_t current = semaphore_.load();
    if (current == kReplacing) continue;
    if (current != 0) return reinterpret_cast<void*>(current);

    auto* made = new sem_t;
    sem_init(made, 0, 0);
    uintptr_t expected = 0;
    if (semaphore_.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(made)))
      return made;
    // Another thread installed one first, or the owner is replacing it.
    sem_destroy(made);
    delete made;
  }
}

// Only the owner frees the semaphore, and only while nobody waits on it.
void RecursiveLock::FreeSemaphore() {
  uintptr_t old = semaphore_.exchange(kReplacing);
  if (recursion_ < count_.load()) {
    semaphore_.store(old);
    return;
  }
  semaphore_.store(0);
  if (old != 0) {
    auto* sem = reinterpret_cast<sem_t*>(old);
    sem_destroy(sem);
    delete sem;
  }
}
