// The program's own close() and fclose().
//
// They are exported from every executable (see CMakeLists.txt), so code in
// libraries loaded at run time binds to them too. The next definitions in
// lookup order (the sanitizer's interceptors in test builds, else the C
// library's) are resolved once at start-up with dlsym(RTLD_NEXT), so a forked
// child never has to resolve them. errno is kept as the C library left it.
#include "common/guarded_close.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

using CloseFn = int (*)(int);
using FcloseFn = int (*)(FILE*);

std::atomic<CloseFn> g_close{nullptr};
std::atomic<FcloseFn> g_fclose{nullptr};
std::atomic<int> g_mode{static_cast<int>(LinuxEx::SafeCloseMode::kAbort)};
std::atomic<bool> g_child{false};

template <typename Fn>
Fn Resolve(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  if (fn == nullptr) {
    LinuxEx::BadCloseAction();
    abort();
  }
  slot.store(fn, std::memory_order_release);
  return fn;
}

// Takes the bad-close action when a close failed because the descriptor or
// stream was not open (outside a forked child); keeps errno for the caller.
int CheckClose(int result) {
  if (result != 0 && !g_child.load(std::memory_order_relaxed)) {
    const int saved = errno;
    if (saved == EBADF) LinuxEx::BadCloseAction();
    errno = saved;
  }
  return result;
}

__attribute__((constructor(101))) void InitGuardedClose() {
  g_mode.store(static_cast<int>(LinuxEx::ReadSafeCloseMode()));
  Resolve(g_close, "close");
  Resolve(g_fclose, "fclose");
}

}  // namespace

namespace LinuxEx {

void DisableCloseCheck() {
  g_child.store(true);
}

void BadCloseAction() {
  switch (static_cast<SafeCloseMode>(g_mode.load())) {
    case SafeCloseMode::kDebugTrap:
      __asm__ volatile("int3");
      break;
    case SafeCloseMode::kAbort:
      abort();
    case SafeCloseMode::kNothing:
      break;
  }
}

SafeCloseMode ReadSafeCloseMode() {
  const char* value = getenv("QUANDOR_SAFE_CLOSE");
  if (value == nullptr) return SafeCloseMode::kAbort;
  if (strstr(value, "break") != nullptr) return SafeCloseMode::kDebugTrap;
  if (strstr(value, "abort") != nullptr) return SafeCloseMode::kAbort;
  return SafeCloseMode::kNothing;
}

SafeCloseMode CurrentSafeCloseMode() {
  return static_cast<SafeCloseMode>(g_mode.load());
}

}  // namespace LinuxEx

extern "C" {

__attribute__((visibility("default"))) int close(int fd) {
  return CheckClose(Resolve(g_close, "close")(fd));
}

// Only a bad stream takes the action; a failed final flush (a full disk, an
// I/O error) is an ordinary failure the caller must see, not a crash.
__attribute__((visibility("default"))) int fclose(FILE* stream) {
  return CheckClose(Resolve(g_fclose, "fclose")(stream));
}

}  // extern "C"
