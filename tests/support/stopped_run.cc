// A program stopped by a signal once strace has stopped it in a write.
#include "support/stopped_run.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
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

// Whether strace's account `log` says it stopped its program.
bool StoppedByStrace(const std::string& log) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) return true;
  return false;
}

double Seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs `argv` under strace, which stops it (SIGSTOP) once its third
// pwrite64 is done; then asks `ready` of the program, sends `sig` to it,
// continues it and waits for it to end. The stop is waited for, not a
// time: a loaded machine only makes the program slower to get there.
StoppedRun Stop(const std::vector<std::string>& argv, int sig,
                const std::function<bool(pid_t)>& ready) {
  StoppedRun run;
  char log[] = "/tmp/ov_stopped_run_XXXXXX";
  const int fd = mkstemp(log);
  if (fd < 0) return run;
  close(fd);
  std::vector<std::string> line = {"strace", "-qq",
                                   "-o",     log,
                                   "-e",     "trace=pwrite64",
                                   "-e",     "inject=pwrite64:signal=SIGSTOP:when=3"};
  line.insert(line.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& a : line) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t tracer = fork();
  if (tracer < 0) {
    unlink(log);
    return run;
  }
  if (tracer == 0) {
    // As a shell's foreground command: the signals at their defaults (a
    // background job would ignore SIGINT). The leak checker cannot run
    // under ptrace.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Until strace has stopped the program, or it ended first (a bound of
  // minutes keeps a program that hangs from holding the test forever).
  int status = 0;
  bool ended = false;
  const double until = Seconds() + 300;
  while (!(ended = waitpid(tracer, &status, WNOHANG) == tracer) && !StoppedByStrace(log) &&
         Seconds() < until)
    usleep(10000);
  // The program is strace's only child.
  pid_t program = 0;
  if (!ended) {
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                           "/children");
    children >> program;
  }
  run.started = program > 0;
  run.stagedSeen = run.started && StoppedByStrace(log) && ready(program);
  if (run.started) {
    // The signal waits while the program is stopped, and is the first
    // thing it meets once continued.
    kill(program, sig);
    while (!(ended = waitpid(tracer, &status, WNOHANG) == tracer)) {
      kill(program, SIGCONT);
      usleep(10000);
    }
  }
  if (!ended) {
    kill(tracer, SIGKILL);
    waitpid(tracer, &status, 0);
  }
  unlink(log);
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
  return Stop(argv, sig, [](pid_t) { return true; });
}

}  // namespace TestSupport
