// Small services that ask the running system about itself or change it in
// one step: the C library version test, the error numbers of a lost network
// file system, unmounting, and the directories that mounts are made on.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/sleeper.h"

namespace LinuxEx {

struct GlibcVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// True when the running C library is older than `version` (an unparsable
// version text counts as 0.0.0).
bool IsGlibcOlderThan(const GlibcVersion& version);

// True for the error numbers that mean a network file system was lost: EIO,
// EAGAIN, ENETDOWN, ENETUNREACH, ECONNABORTED, ECONNRESET, EISCONN, ENOTCONN,
// ESHUTDOWN, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH and ESTALE.
bool IsNetworkFailureErrno(unsigned error_number);

enum UmountFlags : unsigned { kUmountForce = 1, kUmountRetryBusy = 2 };
// Unmounts `path`: a lazy unmount with a current C library; with one older
// than 2.11 a plain unmount, retried while busy (flag 2), then forced (flag 1).
// A symbolic link at `path` is not followed: the unmount fails and whatever
// the link points at stays mounted.
bool UmountWithRetries(const std::string& path, unsigned flags);
// The same with the pauses through `sleeper`, the library's age given and
// `umount` in place of umount2, so that the busy retries can be checked.
using UmountFunction = int (*)(const char* target, int flags);
bool UmountWithRetries(const std::string& path, unsigned flags, Common::Sleeper& sleeper,
                       bool old_glibc, UmountFunction umount);

// Makes a private directory (mode 0700) from "/tmp/.mnt_net_XXXXXX" and
// stores its path; false (and an empty path) when that fails.
bool MakeTempMountDir(std::string& path);

// True when `path` exists or cannot be checked for another reason than its
// absence; otherwise whether it could be made (mode 0700).
bool EnsureDirectory(const std::string& path);

// True when `path` itself (not followed if it is a link) is a directory owned
// by this process's effective user with mode 0700: one that nobody else can
// have put there or can change, and so safe to mount on again.
bool IsPrivateDirectory(const std::string& path);

// False when `path` (not followed if it is a link) is on the same device as
// its parent directory: nothing is mounted on it. True when something is, or
// when the parent cannot be looked at. `st` is the caller's lstat of `path`.
bool IsMountedOn(const std::string& path, const struct stat& st);

}  // namespace LinuxEx
