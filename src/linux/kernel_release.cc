/*
 * Reads the running kernel's release text and compares its first two numbers with 2.6, so 2.10
 * counts as later.
 */
#include "linux/kernel_release.h"

#include <sys/utsname.h>

#include <cstdio>

namespace LinuxEx {

std::string RunningKernelRelease() {
  utsname name;
  if (uname(&name) != 0) return std::string();
  return name.release;
}

bool IsKernel26OrLater(const std::string& release) {
  unsigned major = 0;
  unsigned minor = 0;
  int used = 0;
  if (sscanf(release.c_str(), "%u.%u%n", &major, &minor, &used) != 2 || used == 0) return false;
  // %u would also accept leading blanks or a sign, so the first character must be a digit.
  if (release[0] < '0' || release[0] > '9') return false;
  return major > 2 || (major == 2 && minor >= 6);
}

}  // namespace LinuxEx
