// Steps of the disk support's start-up.
#include "linux/startup_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/trace.h"

namespace LinuxEx {
namespace {

// Gets the snapshot module loaded and its control node made and opened. ControlFailure carries the
// reason between steps: PrepareControlNode clears it and records a failed examine or make, and
// OpenControlDevice, which belongs after it, keeps or replaces that reason, or clears it once the
// device is open. Both must be given the same `loaded`, since it decides between character device
// and FIFO and whether a failed open changes `status`.
constexpr uint32_t kControlMajor = 127;

}  // namespace

int LoadKernelModule(DiskSupport& support, const std::string& module) {
  if (module.empty() || module[0] == '-') return -1;
  const std::string modprobe = support.FindTool("modprobe", true);
  if (modprobe.empty()) return -1;
  struct stat st;
  if (stat(support.RootPath("/etc/modprobe.d/unsupported-modules").c_str(), &st) == 0)
    return support.RunToolArgs(modprobe, {"--allow-unsupported-modules", module});
  return support.RunToolArgs(modprobe, {module});
}

bool EnsureBlkHookModule(DiskSupport& support) {
  // The result of modprobe is not looked at; /proc/modules decides, so a module loaded earlier
  // counts too. The seven-character prefix below matches both blkhook and blkhook26.
  LoadKernelModule(support, support.IsKernel26OrLater() ? "blkhook26" : "blkhook");
  FILE* modules = fopen(support.RootPath("/proc/modules").c_str(), "r");
  if (modules == nullptr) return false;
  char line[1024];
  bool found = false;
  for (;;) {
    memset(line, 0, sizeof line);
    if (fgets(line, 1023, modules) == nullptr) break;
    if (strncmp(line, "blkhook", 7) == 0) {
      found = true;
      break;
    }
  }
  fclose(modules);
  return found;
}

bool CheckCreateDir(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    unlink(path.c_str());
  }
  // Makes the last component only: the parent must exist, and the umask may narrow 0775.
  return mkdir(path.c_str(), 0775) == 0;
}

std::string ControlNodeFailure::Describe() const {
  if (step.empty()) return std::string();
  return "cannot " + step + " " + path + ": " + strerror(error_number);
}

bool PrepareControlNode(DiskSupport& support, bool loaded) {
  const std::string path = support.RootPath("/dev/hookctl");
  ControlNodeFailure& failure = support.ControlFailure();
  failure = ControlNodeFailure();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A missing node goes on to be made. After another error it is unknown what stands there, so
    // nothing is removed.
    if (errno != ENOENT) {
      failure = {"examine", path, errno};
      return false;
    }
  } else if (loaded ? S_ISCHR(st.st_mode) : S_ISFIFO(st.st_mode)) {
    return true;
  }
  unlink(path.c_str());
  if (mknod(path.c_str(), (loaded ? S_IFCHR : S_IFIFO) | 0660, makedev(kControlMajor, 0)) != 0)
    failure = {"make", path, errno};
  // True even when mknod failed: the start-up goes on to the open, which can then report the kept
  // reason.
  return true;
}

void OpenControlDevice(DiskSupport& support, bool loaded, int& status) {
  ControlNodeFailure& failure = support.ControlFailure();
  if (support.ControlFd() == -1) {
    // Read and write: a FIFO opened so does not wait for a partner.
    const std::string path = support.RootPath("/dev/hookctl");
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Saved at once, before SetControlFd or a later call could change errno.
    const int error_number = errno;
    support.SetControlFd(fd);
    if (fd < 0) {
      // A node that could not be made is missing for that reason.
      if (failure.step.empty() || error_number != ENOENT) failure = {"open", path, error_number};
      support.SetRunsWithoutControlDevice(!loaded);
      if (!loaded) status = geteuid() == 0 ? 2 : 1;
      return;
    }
  }
  failure = ControlNodeFailure();
  support.SetRunsWithoutControlDevice(false);
  fcntl(support.ControlFd(), F_SETFD, FD_CLOEXEC);
}

bool LogExecTime(DiskSupport& support, bool result, int64_t start_ms) {
  int& warnings = support.SlowEnumerationWarnings();
  if (warnings > 0) return result;
  // Both times are cut to whole seconds first: from 1999 ms to 61999 ms counts as 60 and stays
  // quiet, to 62000 ms counts as 61 and warns.
  const int64_t elapsed = support.Now() / 1000 - start_ms / 1000;
  if (elapsed <= 60) return result;
  ++warnings;
  const Common::Error error = Common::Error::WithParams(
      kSlowEnumeration,
      u"Hardware detection took a long time. Please contact the Quandor support team for "
      u"information on how to resolve this issue.",
      OV_PLACE("LogExecTime"),
      {Common::ErrorParam::Narrow("function", "LoadMaps"),
       Common::ErrorParam::Number("time", static_cast<uint64_t>(elapsed))});
  Common::TraceError(3, error);
  return result;
}

}  // namespace LinuxEx
