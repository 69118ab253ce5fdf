// Closes a bad descriptor in the way named by argv[1], so the guarded-close
// test can watch the action QUANDOR_SAFE_CLOSE chose from outside.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/guarded_close.h"

int main(int argc, char** argv) {
  // Exit codes tell the watching test what happened: 0 is the expected result, 2 a bad argument, 3
  // a wrong result, 4 or 5 a failed setup.
  if (argc < 2) return 2;
  const char* how = argv[1];
  if (strcmp(how, "close") == 0) {
    int r = close(987);
    return (r == -1 && errno == EBADF) ? 0 : 3;
  }
  if (strcmp(how, "plugin") == 0) {
    void* lib = dlopen(argv[2], RTLD_NOW);
    if (lib == nullptr) return 4;
    auto fn = reinterpret_cast<int (*)(int)>(dlsym(lib, "plugin_close"));
    if (fn == nullptr) return 5;
    int r = fn(988);
    return (r == -1 && errno == EBADF) ? 0 : 3;
  }
  if (strcmp(how, "fclose_full") == 0) {
    FILE* f = fopen("/dev/full", "w");
    if (f == nullptr) return 4;
    // Full buffering holds the short text back until fclose flushes it, so ENOSPC comes from
    // fclose itself.
    setvbuf(f, nullptr, _IOFBF, 4096);
    fputs("data that cannot be flushed", f);
    int r = fclose(f);
    return (r == EOF && errno == ENOSPC) ? 0 : 3;
  }
  if (strcmp(how, "child") == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      // The check is turned off in the child only. If a close there killed the child, WIFEXITED
      // would be false and the result 3.
      LinuxEx::DisableCloseCheck();
      for (int fd = 900; fd < 920; ++fd) close(fd);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 3;
  }
  return 2;
}
