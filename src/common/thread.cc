// Threads: the state a Common::Thread shares with its running thread, and the
// thread body that runs the function and reports its end.
//
// Threads run with deferred cancellation: Terminate from another thread takes
// effect when the thread next reaches a cancellation point (a wait, a sleep,
// blocking I/O, pthread_testcancel). The body holds the state's mutex only in
// stretches without cancellation points, and the end of a cancelled thread is
// reported by an unwinding guard on that thread, so Terminate never waits for
// a lock the cancelled thread can no longer release.
//
// Functions here that block at a cancellation point with a stack buffer are
// built without address-sanitizer stack redzones: redzones left behind by a
// frame that cancellation abandons make the sanitizer's runtime fail at the
// next landing pad, a fault of the sanitizer and not of the program.
#include "common/thread.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <atomic>

#include "common/clock.h"
#include "common/error.h"

namespace Common {

struct ThreadState {
  pthread_t handle = 0;  // 0 when joined, terminated or never started
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;           // measures deadlines on the monotonic clock
  std::atomic<int64_t> refs{2};  // the object's and the running thread's
  ThreadFunction function = nullptr;
  void* argument = nullptr;
  std::atomic<uint32_t> exit_code{0xFFFFFFFFu};
  // Changed under the mutex (for the waiters), and atomic as well: the guard
  // of a cancelled thread sets it while that thread unwinds from a blocking
  // call, which Terminate's read must never race with.
  std::atomic<bool> finished{false};
};

namespace {

ThreadState* NewState(ThreadFunction function, void* argument) {
  auto* state = new ThreadState;
  state->function = function;
  state->argument = argument;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&state->cond, &attr);
  pthread_condattr_destroy(&attr);
  return state;
}

void DropReference(ThreadState* state) {
  if (state->refs.fetch_sub(1) - 1 != 0) return;
  pthread_cond_destroy(&state->cond);
  pthread_mutex_destroy(&state->mutex);
  delete state;
}

// Marks the thread finished, wakes its waiters and drops the thread's
// reference. Runs when the function returned, and during the unwinding of a
// cancelled or self-terminated thread.
class FinishGuard {
 public:
  explicit FinishGuard(ThreadState* state) : state_(state) {}
  ~FinishGuard() {
    pthread_mutex_lock(&state_->mutex);
    state_->finished = true;
    pthread_cond_broadcast(&state_->cond);
    pthread_mutex_unlock(&state_->mutex);
    DropReference(state_);
  }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  ThreadState* state_;
};

// A running thread's policy, its parameters and the policy's priority range.
struct Scheduling {
  int policy = 0;
  sched_param param{};
  int min = 0;
  int max = 0;
};

// Reads the scheduling of a thread that has not finished, under its mutex;
// false when it has finished, was joined or cannot be read.
bool ReadScheduling(const ThreadState& state, Scheduling& out) {
  if (state.finished || state.handle == 0 ||
      pthread_getschedparam(state.handle, &out.policy, &out.param) != 0)
    return false;
  out.min = sched_get_priority_min(out.policy);
  out.max = sched_get_priority_max(out.policy);
  return true;
}

extern "C" void* ThreadBody(void* argument) {
  auto* state = static_cast<ThreadState*>(argument);
  FinishGuard guard(state);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_mutex_lock(&state->mutex);
  state->handle = pthread_self();  // so that a self-Terminate knows itself at once
  pthread_mutex_unlock(&state->mutex);

  uint32_t code = state->function(state->argument);
  // The function returned: from here the thread reports its end normally.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  state->exit_code.store(code);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

}  // namespace

Thread::Thread(ThreadFunction function, void* argument) : state_(NewState(function, argument)) {
  sigset_t all, old;
  sigfillset(&all);
  int r = pthread_sigmask(SIG_SETMASK, &all, &old);
  if (r == 0) {
    pthread_t handle;
    r = pthread_create(&handle, nullptr, ThreadBody, state_);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r == 0) {
      pthread_mutex_lock(&state_->mutex);
      state_->handle = handle;
      pthread_mutex_unlock(&state_->mutex);
      return;
    }
  }
  // No thread runs: drop both references, the object's included, since a
  // constructor that throws leaves no object to release it.
  DropReference(state_);
  DropReference(state_);
  ThrowIfPosixError(r, kErrThreadCreate, OV_PLACE("Thread"));
}

Thread::~Thread() {
  pthread_mutex_lock(&state_->mutex);
  if (state_->handle != 0) {
    pthread_detach(state_->handle);
    state_->handle = 0;
  }
  pthread_mutex_unlock(&state_->mutex);
  DropReference(state_);
}

void Thread::Join() {
  pthread_mutex_lock(&state_->mutex);
  pthread_t handle = state_->handle;
  pthread_mutex_unlock(&state_->mutex);
  if (handle == 0) return;
  pthread_join(handle, nullptr);
  pthread_mutex_lock(&state_->mutex);
  state_->handle = 0;
  pthread_mutex_unlock(&state_->mutex);
}

[[gnu::no_sanitize_address]] bool Thread::Wait(uint32_t milliseconds) {
  const timespec deadline = MonotonicDeadline(milliseconds);
  pthread_mutex_lock(&state_->mutex);
  // Wake-ups without an end (spurious ones) wait again for the rest of the time.
  while (!state_->finished) {
    int r = pthread_cond_timedwait(&state_->cond, &state_->mutex, &deadline);
    if (r != 0 && r != EINTR) break;
  }
  bool finished = state_->finished;
  pthread_mutex_unlock(&state_->mutex);
  if (!finished) return false;
  Join();
  return true;
}

void Thread::Terminate() {
  pthread_mutex_lock(&state_->mutex);
  if (state_->finished) {
    pthread_mutex_unlock(&state_->mutex);
    return;
  }
  pthread_t handle = state_->handle;
  if (handle != 0 && pthread_equal(handle, pthread_self())) {
    // Ending itself: the body's guard reports the end while the stack unwinds.
    pthread_mutex_unlock(&state_->mutex);
    pthread_exit(nullptr);
  }
  if (handle != 0) pthread_cancel(handle);
  // The cancelled thread takes the mutex to report its end, so it must not be
  // held while joining.
  pthread_mutex_unlock(&state_->mutex);
  if (handle != 0) pthread_join(handle, nullptr);
  pthread_mutex_lock(&state_->mutex);
  state_->handle = 0;
  state_->finished = true;
  pthread_cond_broadcast(&state_->cond);
  pthread_mutex_unlock(&state_->mutex);
}

pthread_t Thread::GetHandle() {
  pthread_mutex_lock(&state_->mutex);
  pthread_t handle = state_->handle;
  pthread_mutex_unlock(&state_->mutex);
  return handle;
}

void Thread::SetPriority(int priority) {
  pthread_mutex_lock(&state_->mutex);
  Scheduling now;
  if (ReadScheduling(*state_, now)) {
    switch (priority) {
      case 0:
        now.param.sched_priority = now.min;
        break;
      case 1:
        now.param.sched_priority = (now.min + now.max) / 2 - 1;
        break;
      case 2:
        now.param.sched_priority = (now.min + now.max) / 2;
        break;
      case 3:
        now.param.sched_priority = now.max;
        break;
      default:
        break;
    }
    pthread_setschedparam(state_->handle, now.policy, &now.param);
  }
  pthread_mutex_unlock(&state_->mutex);
}

int Thread::GetPriority() {
  pthread_mutex_lock(&state_->mutex);
  int result = 2;
  Scheduling now;
  if (ReadScheduling(*state_, now)) {
    const int p = now.param.sched_priority;
    if (p <= now.min)
      result = 0;
    else if (p < (now.min + now.max) / 2)
      result = 1;
    else if (p >= now.max)
      result = 3;
  }
  pthread_mutex_unlock(&state_->mutex);
  return result;
}

uint32_t Thread::GetExitCode() {
  return state_->exit_code.load();
}

[[gnu::no_sanitize_address]] void Sleep(uint32_t milliseconds) {
  timespec want{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec rest;
  while (nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

pthread_t GetCurrentThreadId() {
  return pthread_self();
}

}  // namespace Common
