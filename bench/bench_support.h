// Small helpers shared by the benchmarks: the peak memory counter every
// benchmark reports, and running a reference tool to its end.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <initializer_list>
#include <vector>

extern char** environ;

namespace bench {

// Peak resident memory of this process so far, in MiB.
inline double PeakMemoryMiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs a program found on PATH with `args` (args[0] is its name) and waits
// for it; true when it exited with status 0.
inline bool RunProgram(std::initializer_list<const char*> args) {
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t child;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
