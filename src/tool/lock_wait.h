// Waiting while the storage reports a file locked by another user, as the
// upload does for its members and its commit: the waits of the timings
// record, each told on standard error.
#pragma once

#include <string>

#include "common/error.h"
#include "common/wstring.h"
#include "tool/cancellation.h"
#include "tool/console.h"
#include "tool/storage_codes.h"
#include "tool/timings.h"

namespace Tool {

// Runs `attempt` (which sets its error argument) until it succeeds, waiting
// while the storage reports the file `name` locked by another user:
// timings.lockWaits pauses of timings.lockWaitMs, each told on standard
// error. Throws the last error when it is another one or the waits are used up.
template <class Attempt>
auto WaitWhileLocked(const WString& name, const Timings& timings, const Console& console,
                     Attempt attempt) {
  int64_t left = timings.lockWaits;
  for (;;) {
    Common::Error e;
    auto result = attempt(e);
    if (e.Code() == 0) return result;
    if (!IsLockedByOther(e)) throw e;
    if (left == static_cast<int64_t>(timings.lockWaits)) {
      WriteText(console.err, "File ");
      WriteUtf8(console.err, name);
      WriteText(console.err, " is locked. Waiting for it to be released. " + std::to_string(left) +
                                 " attempt(s) left.\n");
      timings.sleeper->Sleep(timings.lockWaitMs);
    } else if (left != 0) {
      WriteText(console.err, std::to_string(left) + " attempt(s) left.\n");
      timings.sleeper->Sleep(timings.lockWaitMs);
    }
    ThrowIfCanceled(OV_PLACE("WaitWhileLocked"));
    result = {};
    if (--left == -1) throw e;
  }
}

}  // namespace Tool
