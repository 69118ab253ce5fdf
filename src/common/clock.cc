// Clocks: wall-clock stamps, monotonic time for time-outs, the zone bias.
#include "common/clock.h"

#include <sys/time.h>
#include <time.h>

namespace Common {

int64_t CurrentTimeMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

timespec MonotonicDeadline(int64_t milliseconds) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(milliseconds / 1000);
  ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Both parts are below one second, so one carry is enough: 1500 ms from 10.7 s gives 11 s and
  // 1200000000 ns, which becomes 12.2 s.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

int64_t LocalTimeZoneBiasMs() {
  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  // tm_gmtoff counts seconds east of UTC, so the sign flips: at UTC+2 it is 7200 and the result is
  // -7200000.
  return -static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

}  // namespace Common
