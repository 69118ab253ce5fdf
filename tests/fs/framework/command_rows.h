// What the tables of held, mounted and served outputs share: a built
// program run from a command template, its output and errors read
// together, and the shell lines that undo a test's loop devices, mounts
// and holders when it ends, whichever way it ends.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "command_template.h"
#include "fs_test_support.h"

namespace fstest {

// The system folders, where Debian keeps mkfs, losetup and the rest.
inline constexpr char kSbinPath[] = "PATH=$PATH:/usr/sbin:/sbin; ";

// The template `line` ("fsproc label {DST} NEW") as a shell line of the
// built program over `words`.
inline std::string Command(const std::string& line,
                           const std::map<std::string, std::string>& words) {
  return WithProgram(FillWords(line, words));
}

// `line` run with what it says on either stream; leaks are not judged (a
// refused run ends early on purpose).
inline RunResult Said(const std::string& line) {
  return Run("{ ASAN_OPTIONS=detect_leaks=0 " + line + " 2>&1; }");
}

// Shell lines run when the object goes, last first.
struct Undo {
  std::vector<std::string> lines;
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) Run(std::string(kSbinPath) + *l);
  }
};

// A loop device over `file` (losetup's `options` added), detached by
// `undo`; "" where losetup refuses.
inline std::string AttachLoop(const std::string& file, Undo* undo,
                              const std::string& options = "") {
  const RunResult r =
      Run(std::string(kSbinPath) + "losetup -f --show " + options + " '" + file + "'");
  if (r.exitCode != 0) return "";
  const std::string device = r.out.substr(0, r.out.find('\n'));
  undo->lines.push_back("losetup -d " + device);
  return device;
}

// Mounts an overlay of the folders `lower`, `upper` and `work` at
// `merged`; false where overlayfs cannot be mounted here.
inline bool MountOverlay(const std::string& lower, const std::string& upper,
                         const std::string& work, const std::string& merged) {
  return Run("mount -t overlay overlay -o 'lowerdir=" + lower + ",upperdir=" + upper +
             ",workdir=" + work + "' '" + merged + "'")
             .exitCode == 0;
}

// A program run in the background under strace, which stops it (SIGSTOP)
// just after the first of the system calls `calls` ("pwrite64,fsync") that
// it makes, each kind once: a run stopped so holds its destination until
// it is continued, whatever the machine's load, where a delay would let a
// slow test see it too late. Its output and exit status go to `out`, and
// strace's account to `out`.strace.
struct StoppedRun {
  std::string out, tracerFile;

  // `every`: stopped after each such call, not only the first; `onPath`,
  // when not empty, counts only the calls on that path or a descriptor
  // open on it.
  void Start(const std::string& line, const std::string& calls, bool every = false,
             const std::string& onPath = "") {
    Run("rm -f '" + out + "' '" + out + ".strace' '" + tracerFile + "'; ( " + kSbinPath +
        "ASAN_OPTIONS=detect_leaks=0 strace -f -o '" + out + ".strace' " +
        (onPath.empty() ? "" : "-P '" + onPath + "' ") + "-e trace=" + calls +
        " -e inject=" + calls + ":signal=SIGSTOP:when=" + (every ? "1+ " : "1 ") + line + " > '" +
        out + "' 2>&1 & echo $! > '" + tracerFile + "'; wait $!; echo exit=$? >> '" + out +
        "' ) > /dev/null 2>&1 &");
  }
  // How many times strace has stopped the program so far.
  int Stops() const {
    std::ifstream in(out + ".strace");
    int stops = 0;
    for (std::string line; std::getline(in, line);)
      stops += line.find("--- stopped by SIGSTOP ---") != std::string::npos ? 1 : 0;
    return stops;
  }
  // The traced program's process number; "" before it started.
  std::string Program() const {
    std::string tracer;
    std::getline(std::ifstream(tracerFile), tracer);
    if (tracer.empty()) return "";
    std::string children;
    std::getline(std::ifstream("/proc/" + tracer + "/task/" + tracer + "/children"), children);
    return children.substr(0, children.find(' '));
  }
  // Whether strace has stopped the program (it shows as "tracing stop" at
  // each call strace looks at too, so its account is asked).
  bool Stopped() const {
    std::ifstream in(out + ".strace");
    for (std::string line; std::getline(in, line);)
      if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) return true;
    return false;
  }
  // Whether the run has ended (its exit status written).
  bool Ended() const {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("exit=", 0) == 0) return true;
    return false;
  }
  // The program continued at each stop until the run ends; what it said,
  // ending "exit=N".
  std::string Wait() const {
    while (!Ended()) {
      if (const std::string p = Program(); !p.empty()) kill(std::stoi(p), SIGCONT);
      usleep(50000);
    }
    return Run("cat '" + out + "'").out;
  }
};

// Starts python3 running `hold` (a few statements over the modules fcntl,
// os and struct) and then waiting a minute, and gives the number of the
// process that holds what it took once it has taken it ("" when it never
// did): the one that reached the end of `hold`, a child where `hold` forked
// and its parent ended.
inline std::string StartPythonHolder(const std::string& d, const std::string& hold) {
  const std::string ready = d + "holder.ready";
  Run("rm -f '" + ready + "'; ( exec python3 -c \"import fcntl, os, struct, time; " + hold +
      "; w = open('" + ready + ".part', 'w'); w.write(str(os.getpid())); w.close(); os.rename('" +
      ready + ".part', '" + ready + "'); time.sleep(60)\" ) > /dev/null 2>&1 &");
  if (Run("for i in $(seq 400); do [ -e '" + ready + "' ] && exit 0; sleep 0.05; done; exit 1")
          .exitCode != 0)
    return "";
  return Run("cat '" + ready + "'").out;
}

// Ends the process `pid` and waits until it is gone.
inline void StopHolder(const std::string& pid) {
  Run("kill " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done");
}

}  // namespace fstest
