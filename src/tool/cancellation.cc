#include "tool/cancellation.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "file/file_error.h"

namespace Tool {
namespace {

// Lock-free, so the handler may set it.
std::atomic<int> g_cancel{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Set by the first cancel signal: a second one ends the process. A cancel
// for a console that went sets only g_cancel.
std::atomic<int> g_signaled{0};
// Set when the cancel was asked by a console whose reader went.
std::atomic<int> g_gone{0};
// Set once the storage requests in flight were made to fail: only then does
// the run see the cancel, so that the clean-up it sends after it is not cut
// by the same cancel.
std::atomic<int> g_seen{0};
std::atomic<int> g_shields{0};
// Set once the run has said "Completed successfully.": a signal after that
// finds nothing to cancel and says nothing (the run is whole, it exits 0).
bool g_completed = false;
// The handler wakes the watcher through this pipe (write is safe in a handler).
int g_wake[2] = {-1, -1};

std::mutex& HooksMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::function<void()>>& Hooks() {
  static auto* hooks = new std::vector<std::function<void()>>();  // outlives exit
  return *hooks;
}

// The watcher's wake-up byte.
constexpr char kWakeSignal = 1;

// Asks the watcher for the cancel, once; without a watcher the run sees
// the cancel at once (nothing to cut).
void AskForCancel(char why) {
  if (g_cancel.exchange(1) != 0) return;
  if (g_wake[1] >= 0)
    (void)!write(g_wake[1], &why, 1);
  else
    g_seen.store(1);
}

void OnCancelSignal(int signal_number) {
  if (g_signaled.exchange(1) != 0) {
    // Asked twice: the user does not want to wait for the clean end.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
    return;
  }
  const int saved = errno;
  AskForCancel(kWakeSignal);
  errno = saved;
}

// Waits for the cancel signals, which every other thread blocks: the first
// wakes the watcher, a second ends the process at once.
void TakeCancelSignals(sigset_t signals) {
  int signal_number = 0;
  for (;;) {
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (g_signaled.exchange(1) != 0) break;
    AskForCancel(kWakeSignal);
  }
  // Asked twice: the user does not want to wait for the clean end.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal_number, &fallback, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  raise(signal_number);
}

// Taken while the requests in flight are cut (and, by the watcher, until
// the run may see the cancel), and by a shield as it is raised: so a shield
// raised before the run's last look at the cancel either keeps the cut
// from happening, or is raised only after the cut, when the run's look
// sees the cancel.
std::mutex& ShieldMutex() {
  static std::mutex mutex;
  return mutex;
}

// Orders the watcher's line against the run's last one: the watcher's comes
// before "Completed successfully." or not at all.
std::mutex& CompletedMutex() {
  static std::mutex mutex;
  return mutex;
}

// Runs the hooks unless a shield is up; the caller holds ShieldMutex.
void CutLocked() {
  // The commit looks at the cancel between its steps and puts back what it
  // moved; its requests must not be cut.
  if (g_shields.load() != 0) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> hold(HooksMutex());
    hooks = Hooks();
  }
  for (const auto& hook : hooks) hook();
}

// Says at once that the run is ending, and ends the storage requests that
// wait for the gateway, so a stalled request does not hold the cancel up.
// Runs for the whole process: a cancel taken back (ResetCancel) may be
// asked for again.
void WatchForCancel() {
  for (;;) {
    char byte = 0;
    const ssize_t got = read(g_wake[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    static const char kText[] = "\nCanceling the operation...\n";
    {
      std::lock_guard<std::mutex> hold(CompletedMutex());
      if (g_completed) continue;
      (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
    }
    std::lock_guard<std::mutex> shield(ShieldMutex());
    CutLocked();
    g_seen.store(1);
  }
}

}  // namespace

void InstallCancelSignals() {
  // A cancel signal the program was started with ignored (nohup, a job a
  // shell without job control runs in the background) stays ignored, as
  // the user or the shell meant: the run goes on after such a SIGHUP or
  // SIGINT. Once our handler is set, later calls see it, not the start.
  sigset_t signals, ignored;
  sigemptyset(&signals);
  sigemptyset(&ignored);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current = {};
    const bool was_ignored =
        sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    sigaddset(was_ignored ? &ignored : &signals, signal_number);
  }
  // Handlers first: the program's first code blocked the signals, and one
  // may be pending; wherever they are unblocked below, it finds the
  // handler, never the default action that ends the process unsaid.
  struct sigaction action = {};
  action.sa_handler = &OnCancelSignal;
  sigemptyset(&action.sa_mask);
  // System calls of the other threads go on; the copy looks at the flag.
  action.sa_flags = SA_RESTART;
  // SIGINT, SIGTERM, and SIGHUP (a closed terminal or ssh session: the
  // user is gone, the run ends cleanly), unless ignored from the start.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&signals, signal_number)) sigaction(signal_number, &action, nullptr);
  // A reader that goes ("| head -1") would kill the process with its locks
  // held on the storage; ignored, the write fails with EPIPE instead and
  // the console asks for the cancel (ConsoleGone). Children get it back
  // at its default before they exec.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // Whether a thread waits for the signals (one did since an earlier call).
  bool taken = g_wake[0] >= 0;
  if (!taken && pipe2(g_wake, O_CLOEXEC) == 0) {
    // Every thread made from here on, the caller's included, blocks the
    // signals; one thread takes them with sigwait (a signal pending since
    // the start too). A handler would run on whichever thread the kernel
    // picks, and some runtimes defer it to that thread's next call into
    // them, which a thread about to end never makes. Children unblock all
    // signals before they exec.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
      std::thread(WatchForCancel).detach();
    } catch (const std::system_error&) {
      // Without its watcher the handler notes the cancel itself.
      close(g_wake[0]);
      close(g_wake[1]);
      g_wake[0] = g_wake[1] = -1;
    }
    if (g_wake[0] >= 0) {
      try {
        std::thread(TakeCancelSignals, signals).detach();
        taken = true;
      } catch (const std::system_error&) {
        // The handler takes them, and wakes the watcher.
      }
    }
  }
  // Where no thread waits for the signals, the handler notes them.
  if (!taken) pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  // What the program's first code blocked and no thread takes: ignored
  // signals (a pending one is dropped as it is unblocked) and SIGPIPE.
  sigaddset(&ignored, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &ignored, nullptr);
}

void ConsoleGone() {
  // No one waits for this cancel to be said: the run says it as it ends
  // canceled (ReaderWent), and says nothing of it when its work was whole
  // before it saw it; said at once, it would stand before "Completed
  // successfully." then. Nothing is cut either: a reader that went waits
  // for nothing, and its EPIPE comes mostly with the run's last lines,
  // where a cut would fail the run's own clean-up (the unlock of its run
  // file, then every removal of it).
  if (g_cancel.exchange(1) != 0) return;
  g_gone.store(1);
  g_seen.store(1);
}

bool ReaderWent() {
  return g_gone.load() != 0;
}

void CutRequestsInFlight() {
  std::lock_guard<std::mutex> shield(ShieldMutex());
  CutLocked();
}

void OnCancel(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(HooksMutex());
  Hooks().push_back(std::move(hook));
}

bool CancelRequested() {
  return g_seen.load() != 0;
}

bool CancelAsked() {
  return g_cancel.load() != 0 || g_seen.load() != 0;
}

void RequestCancel() {
  g_cancel.store(1);
  g_seen.store(1);
}

void SayCompleted(const std::function<void()>& say) {
  std::lock_guard<std::mutex> hold(CompletedMutex());
  g_completed = true;
  say();
}

void ResetCancel() {
  g_seen.store(0);
  g_cancel.store(0);
  g_signaled.store(0);
  g_gone.store(0);
  std::lock_guard<std::mutex> hold(CompletedMutex());
  g_completed = false;
}

Common::Error CanceledError(const Common::ErrorPlace& place) {
  return MakeFileError(kFileCanceled, place);
}

void ThrowIfCanceled(const Common::ErrorPlace& place) {
  if (CancelRequested()) throw CanceledError(place);
}

CommitShield::CommitShield() {
  std::lock_guard<std::mutex> hold(ShieldMutex());
  ++g_shields;
}

CommitShield::~CommitShield() {
  --g_shields;
}

}  // namespace Tool
