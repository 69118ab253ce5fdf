// A mount namespace of the test process's own: every mount it and its
// children make stays there and goes away with it.
//
// The new namespace starts with a copy of every mount of the machine,
// other tests' loop, FUSE and overlay mounts among them, and a copy holds
// its file system as the original does: after the other test unmounts its
// volume, the kernel still has it mounted here, and refuses to mount it
// again ("already mounted or mount point busy") until this process ends.
// So those copies are let go at once.
#pragma once

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

// Whether a line of /proc/self/mountinfo is a volume a test mounted: one
// on a loop or mapped device, a FUSE volume or an overlay.
inline bool IsTestMount(const std::string& type, const std::string& source) {
  return type.rfind("fuse", 0) == 0 || type == "overlay" || source.rfind("/dev/loop", 0) == 0 ||
         source.rfind("/dev/mapper/", 0) == 0 || source.rfind("/dev/dm-", 0) == 0;
}

// Lets go, in this mount namespace, of the test volumes copied into it
// (the deepest first), except those at or below `keep`.
inline void DetachCopiedTestMounts(const std::string& keep = "") {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options... - type source options
    std::istringstream fields(line);
    std::string skip, point, word, type, source;
    fields >> skip >> skip >> skip >> skip >> point;
    while (fields >> word && word != "-") {
    }
    fields >> type >> source;
    if (!IsTestMount(type, source)) continue;
    if (!keep.empty() && point.rfind(keep, 0) == 0) continue;
    points.push_back(point);
  }
  std::sort(points.begin(), points.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& point : points) umount2(point.c_str(), MNT_DETACH);
}

// Moves the process (its threads' children from now on) into a mount
// namespace of its own, once; empty when mounts can be made there, else
// why not, for the test's skip message.
inline const std::string& EnterPrivateMounts() {
  static const std::string reason = []() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
    // Without this a mount made here could show in the namespace left.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("private mounts: ") + strerror(errno);
    DetachCopiedTestMounts();
    return std::string();
  }();
  return reason;
}

// A shell line that does what DetachCopiedTestMounts does, for a command
// run in a mount namespace of its own (unshare --mount): every test volume
// but those at or below `keep`.
inline std::string DetachCopiedTestMountsLine(const std::string& keep) {
  return "awk '{ for (i = 7; $i != \"-\"; i++); t = $(i + 1); s = $(i + 2); "
         "if ((t ~ /^fuse/ || t == \"overlay\" || s ~ /^\\/dev\\/(loop|mapper\\/|dm-)/) && "
         "index($5, \"" +
         keep +
         "\") != 1) print length($5), $5 }' /proc/self/mountinfo | sort -rn | "
         "while read n p; do umount -l \"$p\"; done 2>/dev/null; ";
}

}  // namespace TestSupport
