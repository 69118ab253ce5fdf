// Descriptor and signal set-up of a started child.
#include "linux/child_descriptors.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace LinuxEx {
namespace {

// Closes [first, last]; close_range when the kernel has it, else one by one
// (failures on numbers that are not open are expected and ignored).
void CloseRange(unsigned first, unsigned last, long limit) {
  if (first > last) return;
  if (close_range(first, last, 0) == 0) return;
  if (limit < 0 || limit > INT_MAX) limit = INT_MAX;
  unsigned end = static_cast<unsigned>(limit);  // one past the last to try
  if (last < end) end = last + 1;
  for (unsigned fd = first; fd < end; ++fd) CloseInChild(static_cast<int>(fd));
}

}  // namespace

void CloseInChild(int fd) {
  syscall(SYS_close, fd);
}

void CloseInheritedDescriptors(const int* keep, size_t keep_count, long open_max) {
  // Close the gaps between the kept numbers, taken in ascending order without
  // sorting (no allocation here): repeatedly find the smallest kept number
  // above the current start.
  unsigned start = 3;
  for (;;) {
    long next = -1;
    for (size_t i = 0; i < keep_count; ++i) {
      if (keep[i] < 0 || static_cast<unsigned>(keep[i]) < start) continue;
      if (next < 0 || keep[i] < next) next = keep[i];
    }
    if (next < 0) {
      CloseRange(start, UINT_MAX, open_max);
      return;
    }
    if (static_cast<unsigned>(next) > start)
      CloseRange(start, static_cast<unsigned>(next) - 1, open_max);
    start = static_cast<unsigned>(next) + 1;
  }
}

long OpenFileLimit() {
  return sysconf(_SC_OPEN_MAX);
}

void ResetCaughtSignals() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL) continue;
    if (current.sa_handler == SIG_IGN && signal_number != SIGPIPE) continue;
    struct sigaction reset = {};
    reset.sa_handler = SIG_DFL;
    sigaction(signal_number, &reset, nullptr);
  }
}

void UnblockAllSignals() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace LinuxEx
