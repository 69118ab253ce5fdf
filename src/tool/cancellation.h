// Cancelling a transfer from outside: SIGINT or SIGTERM asks the running
// transfer to stop. The request is only noted in the handler; the copy
// fails its next write with 0x4000F "Canceled.", pauses end early, and the
// error unwinds through the drivers like any other failure, so files are
// closed (which releases their locks on the storage), partial local files
// are removed and the run ends with exit code 14. A second signal while
// the first is being handled ends the process at once.
#pragma once

#include "common/error.h"

namespace Tool {

// Installs the handlers of SIGINT and SIGTERM (the shipped program's entry).
void InstallCancelSignals();

// True once a cancel was asked for.
bool CancelRequested();

// Asks for a cancel as the signal handler does (tests), or takes the
// request back (tests, between runs).
void RequestCancel();
void ResetCancel();

// 0x4000F for the operation at `place`.
Common::Error CanceledError(const Common::ErrorPlace& place);

// Throws CanceledError when a cancel was asked for.
void ThrowIfCanceled(const Common::ErrorPlace& place);

}  // namespace Tool
