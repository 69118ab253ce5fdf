// Speed limiters: reading or writing at a limited speed, by sleeping
// between transfers. The limit is one signed speed code:
//   0 or below -99  no limit (no limiter is made);
//   -1 to -99       transfers may take that share of wall time, in percent;
//   above 0         at most that many bytes per second.
// The archive reader wraps its joined stream in a reading limiter; the file
// spaces wrap each volume file they create in a writing limiter.
#pragma once

#include <cstdint>
#include <memory>

#include "file/file.h"

namespace backupmedia {

// The time source and the sleeper of the limiters: the monotonic clock and
// nanosleep in the program; tests replace both.
class SpeedClock {
 public:
  virtual ~SpeedClock();
  // Monotonic nanoseconds.
  virtual int64_t NowNs() = 0;
  virtual void SleepNs(int64_t ns) = 0;
};

// The program's clock.
SpeedClock& SystemSpeedClock();

// The throttling shared by both sides. A percent limiter sleeps so that the
// time slept in a window of up to 10 transfers is its sleep share of the
// time elapsed since the window began; an absolute limiter splits transfers
// into chunks of about one second's worth and starts each no earlier than
// the bytes already moved in its window allow.
class SpeedLimitatorBase {
 public:
  // `percent` picks the percent limiter, else the absolute one.
  SpeedLimitatorBase(SpeedClock& clock, bool percent) : clock_(clock), percent_(percent) {}
  virtual ~SpeedLimitatorBase();

  void SetPercent(uint32_t sleepShare) { sleepShare_ = sleepShare; }
  void SetAbsolute(int64_t rate, uint32_t chunk) {
    rate_ = rate;
    chunk_ = chunk;
  }

 protected:
  // Whether the limiter's own slot holds an error.
  virtual bool HasError() = 0;
  // One transfer without throttling.
  virtual void DoTransfer(void* buffer, uint64_t size, uint64_t& count) = 0;

  // One throttled transfer by the limiter's kind; `count` starts at 0.
  void Throttle(void* buffer, uint64_t size, uint64_t& count);
  void ThrottleAbsolute(void* buffer, uint64_t size, uint64_t& count);
  void ThrottlePercent(void* buffer, uint64_t size, uint64_t& count);

 private:
  SpeedClock& clock_;
  bool percent_;                  // percent limiter, else absolute
  uint32_t sleepShare_ = 0;       // percent of wall time to sleep (percent limiter)
  int64_t sleptTargetMs_ = 0;     // sleeping reached so far in the window (percent limiter)
  int64_t rate_ = 0;              // bytes per second (absolute limiter)
  uint32_t chunk_ = 0;            // largest transfer (absolute limiter)
  int64_t windowBytes_ = 0;       // bytes moved in the window (absolute limiter)
  uint32_t windowTransfers_ = 0;  // transfers in the window; 0: no window open
  int64_t windowStartNs_ = 0;
};

// The largest transfer of an absolute limiter: one second's worth of bytes
// rounded up to `alignment`, at most the largest 32-bit multiple of it.
uint32_t AbsoluteLimiterChunk(int64_t rate, uint32_t alignment);

// `file` itself when `speed` sets no limit, else a limiter that owns it.
// Null only when the limiter cannot be allocated (the file is then deleted).
std::unique_ptr<ri_file> CreateSpeedLimitedReader(std::unique_ptr<ri_file> file, int64_t speed,
                                                  uint32_t alignment,
                                                  SpeedClock& clock = SystemSpeedClock());
std::unique_ptr<o_file> CreateSpeedLimitedWriter(std::unique_ptr<o_file> file, int64_t speed,
                                                 uint32_t alignment,
                                                 SpeedClock& clock = SystemSpeedClock());

}  // namespace backupmedia
