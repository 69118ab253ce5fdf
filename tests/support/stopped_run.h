// Stopping a program by a signal while it writes, for the tests of what a
// stopped run leaves behind. strace holds the program in one of its writes
// (a delay injected into its third pwrite64), so that the signal comes at a
// known point: after the program made its staged file, before it is done.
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
// SIGTERM and SIGHUP, waits for a file whose name begins with "." in
// `folder`, sends `sig` to the program and waits for it to end.
StoppedRun StopWhileWriting(const std::vector<std::string>& argv, const std::string& folder,
                            int sig);

// As StopWhileWriting, for a program that writes in place and stages no
// file: the signal comes while strace holds it in its third pwrite64, two
// writes after its first (`stagedSeen` then says the program was seen
// held there).
StoppedRun StopInThirdWrite(const std::vector<std::string>& argv, int sig);

}  // namespace TestSupport
