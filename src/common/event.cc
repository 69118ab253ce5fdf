// Event: each blocking Wait puts a waiter (its own condition variable and
// mutex) on the event's list; Set hands the signal to waiters in list order,
// one for an auto-reset event, all for a manual-reset one. A waiter whose time
// ran out marks itself so that no later Set hands it a signal it would lose.
#include "common/event.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace {

// Scoped lock of an event's or a waiter's mutex; a failed lock throws 0x13.
class MutexLocker {
 public:
  explicit MutexLocker(pthread_mutex_t* mutex) : mutex_(mutex) {
    Common::ThrowIfPosixError(pthread_mutex_lock(mutex_), Common::kErrMutexLock,
                              OV_PLACE("MutexLocker"));
  }
  ~MutexLocker() { pthread_mutex_unlock(mutex_); }
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// Marks a waiter whose time ran out: no Set may choose it any more.
Event* const kTimedOut = reinterpret_cast<Event*>(~uintptr_t{0});

}  // namespace

class EventWaiter;

// The waiters of an event, in the order they started waiting.
struct EventWaiterList {
  std::vector<EventWaiter*> nodes;
};

// One blocking Event::Wait call; lives on that call's stack.
class EventWaiter {
 public:
  EventWaiter() {
    pthread_condattr_t attr;
    int r = pthread_condattr_init(&attr);
    if (r == 0) {
      r = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
      if (r == 0) r = pthread_cond_init(&cond_, &attr);
      pthread_condattr_destroy(&attr);
    }
    Common::ThrowIfPosixError(r, Common::kErrEventCondition, OV_PLACE("EventWaiter"));
  }
  ~EventWaiter() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
  }
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // Blocks until a Set chooses this waiter or the time runs out (-1: no limit).
  // Returns the event that woke it, null or kTimedOut.
  Event* Block(int64_t milliseconds) {
    MutexLocker lock(&mutex_);
    if (milliseconds < 0) {
      while (waker_ == nullptr)
        Common::ThrowIfPosixError(pthread_cond_wait(&cond_, &mutex_), Common::kErrEventCondition,
                                  OV_PLACE("Wait"));
      return waker_;
    }
    timespec deadline = Common::MonotonicDeadline(milliseconds);
    while (waker_ == nullptr) {
      int r = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
      if (r == ETIMEDOUT) break;
      Common::ThrowIfPosixError(r, Common::kErrEventCondition, OV_PLACE("Wait"));
    }
    if (waker_ == nullptr) waker_ = kTimedOut;
    return waker_;
  }

  // Called by Set under the event's mutex: takes the signal when still waiting.
  bool Wake(Event* event) {
    MutexLocker lock(&mutex_);
    if (waker_ != nullptr) return false;
    waker_ = event;
    Common::ThrowIfPosixError(pthread_cond_signal(&cond_), Common::kErrEventCondition,
                              OV_PLACE("Set"));
    return true;
  }

 private:
  pthread_cond_t cond_;
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  Event* waker_ = nullptr;
};

namespace {

// Keeps a waiter on the event's list for the time it blocks. The waiter leaves
// the list on every way out, a thrown error and a thread's cancellation
// included, so a later Set never touches a waiter that is gone.
class WaiterRegistration {
 public:
  WaiterRegistration(pthread_mutex_t* event_mutex, EventWaiterList* list, EventWaiter* waiter)
      : event_mutex_(event_mutex), list_(list), waiter_(waiter) {}
  ~WaiterRegistration() {
    pthread_mutex_lock(event_mutex_);
    auto& nodes = list_->nodes;
    nodes.erase(std::remove(nodes.begin(), nodes.end(), waiter_), nodes.end());
    pthread_mutex_unlock(event_mutex_);
  }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

 private:
  pthread_mutex_t* event_mutex_;
  EventWaiterList* list_;
  EventWaiter* waiter_;
};

}  // namespace

Event::Event(bool manual_reset, bool initially_signalled)
    : mutex_(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP),
      manual_reset_(manual_reset),
      signalled_(initially_signalled) {}

Event::~Event() {
  pthread_mutex_lock(&mutex_);
  delete waiters_;
  waiters_ = nullptr;
  pthread_mutex_unlock(&mutex_);
  pthread_mutex_destroy(&mutex_);
}

void Event::Set() {
  try {
    MutexLocker lock(&mutex_);
    if (signalled_) return;
    signalled_ = true;
    if (waiters_ == nullptr) return;
    for (EventWaiter* waiter : waiters_->nodes) {
      if (waiter->Wake(this) && !manual_reset_) {
        signalled_ = false;
        break;
      }
    }
  } catch (const Common::Error& inner) {
    Common::Error e(Common::kErrEventSet, OV_PLACE("Set"));
    e.SetCause(inner);
    throw e;
  }
}

void Event::Reset() {
  try {
    MutexLocker lock(&mutex_);
    signalled_ = false;
  } catch (const Common::Error& inner) {
    Common::Error e(Common::kErrEventReset, OV_PLACE("Reset"));
    e.SetCause(inner);
    throw e;
  }
}

bool Event::Wait(int64_t milliseconds) {
  try {
    EventWaiter waiter;
    {
      MutexLocker lock(&mutex_);
      if (signalled_) {
        signalled_ = manual_reset_;  // an auto-reset event consumes the signal
        return true;
      }
      if (milliseconds == 0) return false;
      if (waiters_ == nullptr) waiters_ = new EventWaiterList;
      waiters_->nodes.push_back(&waiter);
    }
    WaiterRegistration registration(&mutex_, waiters_, &waiter);
    return waiter.Block(milliseconds) == this;
  } catch (const Common::Error& inner) {
    Common::Error e(Common::kErrEventWait, OV_PLACE("Wait"));
    e.SetCause(inner);
    throw e;
  }
}
