// C library version, network error numbers, unmounting and mount directories.
#include "linux/system_probes.h"

#include <errno.h>
#include <gnu/libc-version.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/thread.h"

namespace LinuxEx {
namespace {

// The version text is parsed once per process; call_once makes concurrent first callers wait until
// the value is stored, so no caller sees a half-written version.
GlibcVersion RunningGlibc() {
  static GlibcVersion version;
  static std::once_flag once;
  std::call_once(once, [] {
    int major = 0, minor = 0, patch = 0;
    const int read = sscanf(gnu_get_libc_version(), "%d.%d.%d", &major, &minor, &patch);
    // Two numbers are enough: "2.31" gives read == 2 and becomes 2.31.0. With fewer, version stays
    // 0.0.0 and so compares as older than 2.11.0.
    if (read >= 2) version = {major, minor, read >= 3 ? patch : 0};
  });
  return version;
}

bool IsOldGlibc() {
  static bool old;
  static std::once_flag once;
  std::call_once(once, [] { old = IsGlibcOlderThan({2, 11, 0}); });
  return old;
}

}  // namespace

bool IsGlibcOlderThan(const GlibcVersion& version) {
  const GlibcVersion running = RunningGlibc();
  // The first part that differs decides, compared as numbers: running 2.9.3 against 2.11.0 has
  // equal majors and 9 < 11, so it is older, although as text "9" sorts after "11".
  if (running.major != version.major) return running.major < version.major;
  if (running.minor != version.minor) return running.minor < version.minor;
  return running.patch < version.patch;
}

bool IsNetworkFailureErrno(unsigned error_number) {
  switch (error_number) {
    case EIO:
    case EAGAIN:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNABORTED:
    case ECONNRESET:
    case EISCONN:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ESTALE:
      return true;
    default:
      return false;
  }
}

bool UmountWithRetries(const std::string& path, unsigned flags) {
  return UmountWithRetries(path, flags, Common::SystemSleeper(), IsOldGlibc(), &umount2);
}

bool UmountWithRetries(const std::string& path, unsigned flags, Common::Sleeper& sleeper,
                       bool old_glibc, UmountFunction umount) {
  // Every unmount refuses a symbolic link at the path: a link planted there
  // must not redirect the unmount to whatever it points at.
  const char* target = path.c_str();
  // A lazy unmount detaches a busy mount as well, so neither the retries nor flags matter on this
  // path.
  if (!old_glibc) return umount(target, MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
  if (umount(target, UMOUNT_NOFOLLOW) == 0) return true;
  if (errno != EBUSY) return false;
  if (flags & kUmountRetryBusy) {
    // With the attempt above this makes up to three plain unmounts, 1200 ms of pauses in all. A
    // failure here is not examined until the loop ends.
    for (uint32_t pause : {200u, 1000u}) {
      sleeper.Sleep(pause);
      if (umount(target, UMOUNT_NOFOLLOW) == 0) return true;
    }
    // errno is that of the last retry; a mount that failed for a reason other than being busy is
    // not forced.
    if (errno != EBUSY) return false;
  }
  if (flags & kUmountForce) return umount(target, MNT_FORCE | UMOUNT_NOFOLLOW) == 0;
  return false;
}

bool MakeTempMountDir(std::string& path) {
  path.clear();
  // A writable array, because mkdtemp puts the chosen name over the X's in place.
  char buffer[] = "/tmp/.mnt_net_XXXXXX";
  if (mkdtemp(buffer) == nullptr) return false;
  path = buffer;
  return true;
}

bool EnsureDirectory(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 || errno != ENOENT) return true;
  // Makes the last component only, so a missing parent directory gives false.
  return mkdir(path.c_str(), 0700) == 0;
}

bool IsPrivateDirectory(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  // The mask keeps the set-id and sticky bits too, so mode 01700 is refused as well as 0755.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

bool IsMountedOn(const std::string& path, const struct stat& st) {
  // "/mnt/a" has the parent "/mnt", "/a" has "/", and a bare "a" has ".".
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat parent_st;
  if (stat(parent.c_str(), &parent_st) != 0) return true;
  return st.st_dev != parent_st.st_dev;
}

}  // namespace LinuxEx
