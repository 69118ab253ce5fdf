// Stopping a program by a signal while it writes, for the tests of what a
// stopped run leaves behind. strace stops the program (SIGSTOP) once its
// third pwrite64 is done, so that the signal comes at a known point: after
// the program made its staged file and began to write, before it is done,
// however slowly a loaded machine runs it there.
#pragma once

#include <string>
#include <vector>

namespace TestSupport {

struct StoppedRun {
  bool started = false;     // the program ran under strace
  bool stagedSeen = false;  // a hidden file appeared in the folder before the signal
  bool killedBySignal = false;
};

// Runs `argv` under strace with the default dispositions of SIGINT,
// SIGTERM and SIGHUP, waits until strace has stopped it in its writing,
// sends `sig` to it, continues it and waits for it to end. `stagedSeen`
// says a file whose name begins with "." was in `folder` at the stop.
StoppedRun StopWhileWriting(const std::vector<std::string>& argv, const std::string& folder,
                            int sig);

// As StopWhileWriting, for a program that writes in place and stages no
// file: `stagedSeen` says strace was seen to stop it after its third
// pwrite64, two writes after its first.
StoppedRun StopInThirdWrite(const std::vector<std::string>& argv, int sig);

}  // namespace TestSupport
