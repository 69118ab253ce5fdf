#include "tool/cancellation.h"

#include <signal.h>

#include <atomic>

#include "file/file_error.h"

namespace Tool {
namespace {

// Lock-free, so the handler may set it.
std::atomic<int> g_cancel{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnCancelSignal(int signal_number) {
  if (g_cancel.exchange(1) != 0) {
    // Asked twice: the user does not want to wait for the clean end.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
  }
}

}  // namespace

void InstallCancelSignals() {
  struct sigaction action = {};
  action.sa_handler = &OnCancelSignal;
  sigemptyset(&action.sa_mask);
  // System calls of the other threads go on; the copy looks at the flag.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool CancelRequested() {
  return g_cancel.load() != 0;
}

void RequestCancel() {
  g_cancel.store(1);
}

void ResetCancel() {
  g_cancel.store(0);
}

Common::Error CanceledError(const Common::ErrorPlace& place) {
  return MakeFileError(kFileCanceled, place);
}

void ThrowIfCanceled(const Common::ErrorPlace& place) {
  if (CancelRequested()) throw CanceledError(place);
}

}  // namespace Tool
