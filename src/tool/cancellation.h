// Cancelling a transfer from outside: SIGINT, SIGTERM or SIGHUP asks the
// running transfer to stop, and so does a console whose reader has gone
// (a write to standard output or error that fails with EPIPE, as after
// "| head -1"; SIGPIPE itself is ignored, so it kills nothing). One thread takes the signals (every
// other thread blocks them, and children unblock them before they exec) and only notes the request;
// the copy fails its next write with 0x4000F "Canceled.", pauses end early, and the error unwinds
// through the drivers like any other failure, so files are closed (which releases their locks on
// the storage), partial local files are removed and the run ends with exit code 14. The signal also
// says at once on standard error that the run is being canceled, and makes the storage requests in
// flight fail, so a request that waits for a stalled gateway ends within a second instead of at its
// time-out; the run sees the cancel only after that, so the clean-up it then
// sends is not cut by the same cancel. A console that went cuts nothing and
// says nothing at once: no one waits, and its EPIPE meets the run's last
// lines, while the run cleans up; the run says it as it ends canceled, and
// not at all when its work was whole before it saw it. A second signal while the first is
// being handled ends the process at once; a console that went is not a
// first signal, so the user's one Ctrl-C after it is still a clean cancel.
#pragma once

#include <functional>

#include "common/error.h"

namespace Tool {

// Starts the thread that takes SIGINT, SIGTERM and SIGHUP and blocks them in
// the caller, so in every thread it makes later (the shipped program's
// entry, before it starts any thread); ignores SIGPIPE, so that a reader
// that goes is seen by the console's writes (ConsoleGone). The program's
// first code blocks these signals before main, so one that came while the
// program started is pending and taken here: the run then ends as canceled
// before it begins. A signal the program was started with ignored (nohup)
// stays ignored, and is unblocked here with SIGPIPE.
void InstallCancelSignals();

// A write to the console failed with EPIPE: its reader has gone, and with
// it the user. Asks for a cancel as a signal does the first time, seen by
// the run at once and said only as the run ends canceled; later calls do
// nothing (the run's own last lines meet the same closed pipe).
void ConsoleGone();

// True when the cancel asked for came from a console whose reader went.
bool ReaderWent();

// Registers `hook`, run on a thread of its own when a signal asks for a
// cancel (not for RequestCancel), and by CutRequestsInFlight; it must be
// safe to call at any time.
void OnCancel(std::function<void()> hook);

// Makes the storage requests in flight fail now, as the signal's own cut
// does, unless a shield is up. The signal cuts once, and a thread that had
// not yet seen the cancel may send a request after that cut: a caller that
// has seen the cancel and waits for such threads calls this until they end,
// so a gateway that holds their request up does not hold the cancel up.
void CutRequestsInFlight();

// True once a cancel was asked for and the storage requests then in flight
// were made to fail.
bool CancelRequested();

// True from the moment a cancel signal arrives, before the requests in
// flight are cut: a failure seen now may be the cut itself, and is not
// worth a new connection.
bool CancelAsked();

// Says the run's last line through `say` and marks the run completed: the
// line a cancel signal brings is said before it or not at all, so a signal
// as the run ends never says "Canceling" after the run said it completed.
void SayCompleted(const std::function<void()>& say);

// Asks for a cancel as the signal handler does (tests), or takes the
// request back (tests, between runs).
void RequestCancel();
void ResetCancel();

// 0x4000F for the operation at `place`.
Common::Error CanceledError(const Common::ErrorPlace& place);

// Throws CanceledError when a cancel was asked for.
void ThrowIfCanceled(const Common::ErrorPlace& place);

// While one exists, a cancel does not cut the storage's connections: the
// upload's commit holds one, so that it can put the box's previous members
// back after a cancel. The commit looks at the cancel itself between steps.
// Raise it before the last look at the cancel that precedes the commit: a
// cancel then either finds the shield up (nothing is cut) or has cut what
// was in flight before the shield, and that look sees it.
class CommitShield {
 public:
  CommitShield();
  ~CommitShield();
  CommitShield(const CommitShield&) = delete;
  CommitShield& operator=(const CommitShield&) = delete;
};

}  // namespace Tool
