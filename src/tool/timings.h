// The waits and pauses of the transfer tool, in one record with the
// product's values, handed down from the entry to the drivers and the
// directory over several storage clients. Every pause goes through the
// record's sleeper, which tests replace to see the exact pauses without
// waiting.
#pragma once

#include <cstdint>

#include "common/sleeper.h"

namespace Tool {

using Common::Sleeper;

// The sleeper of the shipped program: Common::Sleep in short steps, ending
// early once a cancel is asked for (cancellation.h).
Sleeper& SystemSleeper();

struct Timings {
  // Upload: waits while the storage reports a member locked by another user.
  uint32_t lockWaitMs = 20000;
  uint32_t lockWaits = 41;
  // Upload: whole attempts, and the pause before the next one after a
  // transient failure.
  uint32_t uploadAttempts = 20;
  uint32_t attemptPauseMs = 600000;
  // Directory over several storage clients: pause before a broken
  // connection is restored on a new client.
  uint32_t restorePauseMs = 10000;
  // Directory over several storage clients: new clients made for broken
  // connections in one run before a failure is given up, as many as the
  // upload's attempts.
  uint32_t restoreAttempts = 20;
  // Not owned; never null.
  Sleeper* sleeper = &SystemSleeper();
};

// The product's timings.
inline Timings ProductTimings() {
  return Timings();
}

}  // namespace Tool
