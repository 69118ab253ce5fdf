// Finding an outside program: the system's binary directories first, then the
// directories of PATH, with a process-wide cache of the answers.
#pragma once

#include <string>
#include <vector>

namespace LinuxEx {

// The full path of the executable regular file `name` in the first directory
// of ProgramSearchDirs(getenv("PATH")) that holds one; empty when none does
// (or when `name` is empty or holds a "/"). A cached path is returned without
// a new search while it stays executable; a missing program is searched for
// again on every call.
std::string FindProgram(const char* name);

// The directories searched, each ending in "/": "/sbin/", "/usr/sbin/",
// "/usr/local/sbin/", "/bin/", "/usr/bin/", "/usr/local/bin/", "/lib/udev/",
// then the entries of `path_value` (may be null) from left to right. A
// directory already in the list is not repeated, a relative entry is skipped,
// and an empty entry ends the reading of `path_value`.
std::vector<std::string> ProgramSearchDirs(const char* path_value);

}  // namespace LinuxEx
