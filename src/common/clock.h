// Clocks: wall-clock milliseconds for stamps, monotonic milliseconds for
// time-outs and deadlines, and the local zone's bias.
#pragma once

#include <time.h>

#include <cstdint>

namespace Common {

// Wall-clock milliseconds since 1970 (stamps only).
int64_t CurrentTimeMs();
// Monotonic milliseconds from an arbitrary origin (deadlines and time-outs).
int64_t MonotonicMs();
// The absolute CLOCK_MONOTONIC time `milliseconds` (>= 0) from now, for the
// timed waits of condition variables and semaphores.
timespec MonotonicDeadline(int64_t milliseconds);
// Minus the local offset from UTC in ms for now; positive west of Greenwich.
int64_t LocalTimeZoneBiasMs();

}  // namespace Common
