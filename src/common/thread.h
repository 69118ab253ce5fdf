// Threads: Common::Thread runs one function on a new POSIX thread created with
// every signal blocked, and hands its creator a ThreadAccessor to join, wait
// with a time-out, terminate, prioritise and read the exit code.
//
// Join, Wait and Terminate are called from one controlling thread (the
// creator); a thread may also Terminate itself. Timed waits run on the
// monotonic clock. Termination is deferred: Terminate from another thread ends
// the thread at its next cancellation point (a wait, a sleep, blocking I/O,
// pthread_testcancel) and returns once it has ended; a thread that never
// reaches a cancellation point cannot be terminated, and Terminate then waits
// until its function returns by itself.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "common/noncopyable.h"

namespace Common {

using ThreadFunction = uint32_t (*)(void* argument);

// Priorities: 0 lowest, 1 below normal, 2 normal, 3 highest.
class ThreadAccessor {
 public:
  virtual ~ThreadAccessor() = default;
  virtual void Join() = 0;
  // True when the thread ended within the time.
  virtual bool Wait(uint32_t milliseconds) = 0;
  // Ends the thread (see the note on deferred termination above).
  virtual void Terminate() = 0;
  virtual pthread_t GetHandle() = 0;
  virtual void SetPriority(int priority) = 0;
  virtual int GetPriority() = 0;
  // All bits set until the thread function returned.
  virtual uint32_t GetExitCode() = 0;
};

struct ThreadState;

class Thread : public ThreadAccessor, NonCopyable {
 public:
  // Starts the thread; throws Error(0x7) with the pthread result as cause.
  Thread(ThreadFunction function, void* argument);
  ~Thread() override;
  void Join() override;
  bool Wait(uint32_t milliseconds) override;
  void Terminate() override;
  pthread_t GetHandle() override;
  void SetPriority(int priority) override;
  int GetPriority() override;
  uint32_t GetExitCode() override;

 private:
  ThreadState* state_;
};

// Sleeps the whole time, resuming after interruptions.
void Sleep(uint32_t milliseconds);
pthread_t GetCurrentThreadId();

}  // namespace Common
