// A program stopped by a signal while strace holds it in a write.
#include "support/stopped_run.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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

}  // namespace

StoppedRun StopWhileWriting(const std::vector<std::string>& argv, const std::string& folder,
                            int sig) {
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
    run.stagedSeen = HasHiddenFile(folder);
  }
  run.started = program > 0;
  if (run.started) kill(program, sig);
  int status = 0;
  waitpid(tracer, &status, 0);
  // strace ends as its program did.
  run.killedBySignal = WIFSIGNALED(status) && WTERMSIG(status) == sig;
  return run;
}

}  // namespace TestSupport
