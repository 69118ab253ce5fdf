// Event: a manual- or auto-reset event with timed waits, over pthreads.
//
// A wait of 0 ms polls, -1 waits without limit. Failures are thrown as
// Common::Error of module 0 (0xE Set, 0xF Reset, 0x11 Wait, with the inner
// failure as cause). Timed waits run on the monotonic clock, so a step of the
// wall clock neither fires nor stalls them.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "common/noncopyable.h"

struct EventWaiterList;

class Event : Common::NonCopyable {
 public:
  Event(bool manual_reset, bool initially_signalled);
  ~Event();
  void Set();
  void Reset();
  // True when this event was signalled for the caller within `milliseconds`
  // (0 polls; -1, or any negative value, waits without limit).
  bool Wait(int64_t milliseconds);
  void WaitForever() { Wait(-1); }

 private:
  friend class EventWaiter;
  pthread_mutex_t mutex_;
  EventWaiterList* waiters_ = nullptr;
  bool manual_reset_;
  bool signalled_;
};
