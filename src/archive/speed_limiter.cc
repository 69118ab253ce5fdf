// Speed limiters for reading archives and writing volume files.
//
// Windows and sleeps run on the monotonic clock, so that a change of the
// system's wall-clock time neither skips nor stretches a pause.
#include "archive/speed_limiter.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "archive/file_proxy.h"
#include "file/file_delegate.h"

namespace backupmedia {

namespace {

// Slows a file's reads or writes by sleeping before transfers. MakeLimiter turns the speed code
// into a percent or absolute limiter; its Read or Write enters Throttle, which waits and then
// calls back into DoTransfer for the real work. The window state lives in SpeedLimitatorBase and
// lasts across calls, so many small transfers are paced as one stream. That state has no lock, and
// the rate or share must be set before the first transfer.
constexpr int64_t kNsPerMs = 1000000;

class MonotonicSpeedClock : public SpeedClock {
 public:
  int64_t NowNs() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  void SleepNs(int64_t ns) override {
    if (ns <= 0) return;
    timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // When a signal interrupts the sleep, nanosleep stores the unslept rest in `left`, so the loop
    // waits only for what remains; other failures end the wait.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

bool IsUnlimited(int64_t speed) {
  return speed == 0 || speed < -99;
}

// Reading side: an owning ri_file delegate whose Read is throttled.
class ReadLimiter : public ri_file_delegate_holder<std::unique_ptr<ri_file>>,
                    public SpeedLimitatorBase {
 public:
  ReadLimiter(std::unique_ptr<ri_file> file, SpeedClock& clock, bool percent)
      : ri_file_delegate_holder(std::move(file)), SpeedLimitatorBase(clock, percent) {}

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    Throttle(buffer, size, count);
  }

 protected:
  bool HasError() override { return InError(); }
  void DoTransfer(void* buffer, uint64_t size, uint64_t& count) override {
    // The qualified call bypasses this class's own Read, which would enter Throttle again without
    // end.
    ri_file_delegate_base::Read(buffer, size, count);
  }
};

// Writing side: a FileProxy whose Write is throttled.
class WriteLimiter : public FileProxy, public SpeedLimitatorBase {
 public:
  WriteLimiter(std::unique_ptr<o_file> file, SpeedClock& clock, bool percent)
      : FileProxy(std::move(file)), SpeedLimitatorBase(clock, percent) {}

  void Write(const void* data, uint64_t size, uint64_t& count) override {
    // The data is only passed on, never changed.
    Throttle(const_cast<void*>(data), size, count);
  }

 protected:
  bool HasError() override { return InError(); }
  void DoTransfer(void* buffer, uint64_t size, uint64_t& count) override {
    // Cleared before the error test, so a write refused because of an earlier error reports no
    // bytes moved.
    count = 0;
    if (InError()) return;
    inner_->Write(buffer, size, count);
    MoveInnerError();
  }
};

template <class Limiter, class File>
std::unique_ptr<File> MakeLimiter(std::unique_ptr<File> file, int64_t speed, uint32_t alignment,
                                  SpeedClock& clock) {
  if (file == nullptr || IsUnlimited(speed)) return file;
  const bool percent = speed < 0;
  std::unique_ptr<Limiter> limiter(new (std::nothrow) Limiter(std::move(file), clock, percent));
  if (limiter == nullptr) return nullptr;
  // The code gives the share left for transfers, the limiter needs the share to sleep: -30 becomes
  // 100 - 30 = 70 percent.
  if (percent)
    limiter->SetPercent(static_cast<uint32_t>(100 + speed));
  else
    limiter->SetAbsolute(speed, AbsoluteLimiterChunk(speed, alignment));
  return limiter;
}

}  // namespace

SpeedClock::~SpeedClock() = default;

SpeedClock& SystemSpeedClock() {
  static MonotonicSpeedClock clock;
  return clock;
}

SpeedLimitatorBase::~SpeedLimitatorBase() = default;

uint32_t AbsoluteLimiterChunk(int64_t rate, uint32_t alignment) {
  if (alignment == 0) alignment = 1;
  const uint64_t sum =
      static_cast<uint64_t>(rate) + static_cast<uint64_t>(alignment) - 1;  // below 2^64
  // With rate 1000000 and alignment 4096 the sum is 1004095, and cutting the remainder 575 gives
  // 1003520. A huge rate is capped first, giving 0xFFFFF000 for that alignment. For a positive
  // rate the result is at least one alignment unit; a chunk of 0 would keep ThrottleAbsolute
  // looping without progress.
  const uint64_t capped = std::min<uint64_t>(sum, 0xFFFFFFFF);
  return static_cast<uint32_t>(capped - capped % alignment);
}

void SpeedLimitatorBase::Throttle(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (percent_)
    ThrottlePercent(buffer, size, count);
  else
    ThrottleAbsolute(buffer, size, count);
}

void SpeedLimitatorBase::ThrottleAbsolute(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (HasError() || size == 0) return;
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (;;) {
    if (windowTransfers_ == 0) {
      windowStartNs_ = clock_.NowNs();
    } else {
      // The time the window's bytes should have taken: 3000000 bytes at 1000000 per second make
      // 3000 ms, so the next chunk starts no earlier than 3 seconds after the window began. If
      // that moment has passed, there is no sleep.
      const int64_t ms = windowBytes_ * 1000 / rate_;
      const int64_t delay = windowStartNs_ + ms * kNsPerMs - clock_.NowNs();
      if (delay >= 0) clock_.SleepNs(delay);
      // The window is renewed only after the sleep above, so the time owed for its bytes is
      // already paid. Starting afresh also drops credit gathered while the caller was idle, which
      // would otherwise allow a long burst.
      if (windowTransfers_ > 9) {
        windowStartNs_ = clock_.NowNs();
        windowBytes_ = 0;
        windowTransfers_ = 0;
      }
    }
    const uint64_t n = std::min<uint64_t>(size, chunk_);
    uint64_t done = 0;
    DoTransfer(bytes, n, done);
    count += done;
    windowBytes_ += static_cast<int64_t>(done);
    ++windowTransfers_;
    // A short transfer ends the loop like an error does, and `count` keeps the sum of the chunks
    // that got through.
    if (HasError() || done != n || size == n) return;
    size -= n;
    bytes += n;
  }
}

void SpeedLimitatorBase::ThrottlePercent(void* buffer, uint64_t size, uint64_t& count) {
  count = 0;
  if (HasError() || size == 0) return;
  if (windowTransfers_ == 0) {
    windowStartNs_ = clock_.NowNs();
  } else {
    const int64_t elapsedMs = (clock_.NowNs() - windowStartNs_) / kNsPerMs;
    // Elapsed time includes earlier sleeps, so the target covers the whole window and only the
    // part not yet slept is added. With a share of 70 and transfers of 30 ms, the first pause is
    // 21 ms; after the next transfer 81 ms have elapsed, the target is 56 and the pause is 35 ms.
    const int64_t target = elapsedMs * sleepShare_ / 100;
    if (target > sleptTargetMs_) clock_.SleepNs((target - sleptTargetMs_) * kNsPerMs);
    sleptTargetMs_ = target;
    // Both window values restart together; a kept sleptTargetMs_ would suppress the pauses of the
    // new window until its target caught up.
    if (windowTransfers_ > 9) {
      windowStartNs_ = clock_.NowNs();
      sleptTargetMs_ = 0;
      windowTransfers_ = 0;
    }
  }
  DoTransfer(buffer, size, count);
  ++windowTransfers_;
}

std::unique_ptr<ri_file> CreateSpeedLimitedReader(std::unique_ptr<ri_file> file, int64_t speed,
                                                  uint32_t alignment, SpeedClock& clock) {
  return MakeLimiter<ReadLimiter>(std::move(file), speed, alignment, clock);
}

std::unique_ptr<o_file> CreateSpeedLimitedWriter(std::unique_ptr<o_file> file, int64_t speed,
                                                 uint32_t alignment, SpeedClock& clock) {
  return MakeLimiter<WriteLimiter>(std::move(file), speed, alignment, clock);
}

}  // namespace backupmedia
