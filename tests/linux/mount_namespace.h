// Real mounts in tests: the test process moves into a private mount namespace
// of its own (every mount it and its children make stays there and goes away
// with it), and tells which paths have something mounted on them.
#pragma once

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>

#include <string>

#include "linux_test_support.h"
#include "support/private_mounts.h"

namespace linux_test {

// Moves the calling thread (and the children it starts from now on) into a
// private mount namespace, once per process, and checks that a tmpfs can be
// mounted there. Empty when real mounts can be made; otherwise why not, for
// the test's skip message.
inline const std::string& EnterPrivateMountNamespace() {
  static const std::string reason = []() -> std::string {
    if (const std::string& why = TestSupport::EnterPrivateMounts(); !why.empty())
      return "no private mount namespace (" + why + ")";
    TempDir probe;
    if (mount("ovq_probe", probe.path().c_str(), "tmpfs", 0, "size=64k") != 0)
      return std::string("tmpfs cannot be mounted: ") + strerror(errno);
    umount2(probe.path().c_str(), MNT_DETACH);
    return std::string();
  }();
  return reason;
}

// The mount source of the mount on `path` as /proc/self/mountinfo lists it
// (the topmost when several are stacked); empty when nothing is mounted there.
inline std::string MountSourceOn(const std::string& path) {
  std::string source;
  for (const std::string& line : SplitLines(ReadFile("/proc/self/mountinfo"))) {
    // id parent major:minor root mount-point options... - type source options
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= line.size()) {
      size_t blank = line.find(' ', start);
      if (blank == std::string::npos) blank = line.size();
      fields.push_back(line.substr(start, blank - start));
      start = blank + 1;
    }
    if (fields.size() < 5 || fields[4] != path) continue;
    for (size_t i = 5; i + 2 < fields.size(); ++i)
      if (fields[i] == "-") source = fields[i + 2];
  }
  return source;
}

}  // namespace linux_test
