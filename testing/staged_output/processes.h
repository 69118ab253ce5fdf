// What the other processes of the machine hold, as /proc shows it: the
// files and devices their descriptors reach, the files they keep mapped
// shared where they may write them (a mapping outlives the descriptor it
// was made through), and whether /proc shows every process at all.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace StagedOutput {

// A file or device another process reaches.
struct Reached {
  std::string pid;
  std::string shown;  // the path its link (or its mapping's line) names
  struct stat st {};
  // The descriptor's fdinfo lines ("flags:", "lock:", "fuse_connection:");
  // empty for a mapping.
  std::vector<std::string> info;
  // Reached through a mapping (one it may write through, unless every
  // mapping was asked for), not a descriptor.
  bool mapped = false;
};

// Which mappings of files a scan of processes counts besides their
// descriptors: none, the shared ones a process may write its file through,
// or every one (each keeps its file open, as a descriptor does).
enum class Mappings { kNone, kMayWrite, kAll };

// Every descriptor of every process but this one whose file `wanted`
// takes, and the mappings of such a file `mappings` asks for; `complete`
// false where some process could not be examined, or /proc does not show
// every process. Sockets, pipes and anonymous inodes, which name no path,
// are left out.
std::vector<Reached> OtherProcessesReach(const std::function<bool(const struct stat&)>& wanted,
                                         Mappings mappings, bool* complete);

// The descriptors of this process whose file `wanted` takes ("3", "3, 5");
// `forWriting`: only those opened for writing. "" when none.
std::string OwnDescriptors(const std::function<bool(const struct stat&)>& wanted, bool forWriting);

// How a message names a process it cannot show: one hidden by /proc's
// hidepid, in another PID namespace, or otherwise out of this one's sight.
constexpr char kUnseenProcess[] = "a process this one cannot see";

// How a message names the process `pid`: "sleep (process 12)", or
// kUnseenProcess where /proc shows not even its name (a lock's holder that
// hidepid hides names no process this one can find or stop).
std::string ProcessName(const std::string& pid);

// Whether /proc shows every process of the machine: this process runs in
// the machine's first PID namespace (in any other, the processes outside
// it are out of sight), and the /proc it reads hides none from it (its
// hidepid option leaves out the processes of other users).
bool EveryProcessInSight();

}  // namespace StagedOutput
