// A program stopped by a signal while strace holds it in a write.
#include "support/stopped_run.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace TestSupport {
namespace {

bool HasHiddenFile(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name[0] == '.') found = true;
  }
  closedir(d);
  return found;
}

// True while `pid` is held in a pwrite64 (strace delays its entry).
bool InPwrite(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(syscall >> number) && number == SYS_pwrite64;
}

// Runs `argv` under strace, waits until `ready` says so of the program,
// sends `sig` to it and waits for it to end.
StoppedRun Stop(const std::vector<std::string>& argv, int sig,
                const std::function<bool(pid_t)>& ready) {
  StoppedRun run;
  std::vector<std::string> line = {"strace", "-qq",
                                   "-o",     "/dev/null",
                                   "-e",     "trace=pwrite64",
                                   "-e",     "inject=pwrite64:delay_enter=3000000:when=3"};
  line.insert(line.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& a : line) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t tracer = fork();
  if (tracer < 0) return run;
  if (tracer == 0) {
    // As a shell's foreground command: the signals at their defaults (a
    // background job would ignore SIGINT). The leak checker cannot run
    // under ptrace.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The program is strace's only child.
  pid_t program = 0;
  for (int i = 0; i < 200 && (program == 0 || !run.stagedSeen); ++i) {
    usleep(25000);
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                           "/children");
    children >> program;
    run.stagedSeen = program > 0 && ready(program);
  }
  run.started = program > 0;
  if (run.started) kill(program, sig);
  int status = 0;
  waitpid(tracer, &status, 0);
  // strace ends as its program did.
  run.killedBySignal = WIFSIGNALED(status) && WTERMSIG(status) == sig;
  return run;
}

}  // namespace

StoppedRun StopWhileWriting(const std::vector<std::string>& argv, const std::string& folder,
                            int sig) {
  return Stop(argv, sig, [&](pid_t) { return HasHiddenFile(folder); });
}

StoppedRun StopInThirdWrite(const std::vector<std::string>& argv, int sig) {
  return Stop(argv, sig, InPwrite);
}

}  // namespace TestSupport
