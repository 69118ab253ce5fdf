// The process-wide file-lock registry: every local file of the program is
// opened, byte-range locked and closed through it.
//
// POSIX record locks belong to the process: two descriptors of one file in
// one process never conflict, and closing any descriptor of a file drops all
// the locks the process holds on it. The registry gives locks per-descriptor
// behaviour instead: a request that conflicts with a range held through
// another descriptor of this process is refused (or waits), and a descriptor
// is not closed while any lock on its file is held but parked, and handed
// out again to the next open of that file with the same flags.
//
// The three calls behave like the system calls they replace: -1 comes with
// errno set. A descriptor from Open must be locked and closed through the
// registry only.
#pragma once

#include <fcntl.h>

namespace FileLockRegistry {

// open(2) through the registry; descriptors are opened close-on-exec.
int Open(const char* path, int flags, int mode);

// fcntl(2) record locking: `command` F_SETLK or F_SETLKW, `lock->l_type`
// F_RDLCK, F_WRLCK or F_UNLCK, `l_whence` SEEK_SET. An unlock names exactly
// a range the descriptor holds. EFAULT for a null lock; EOPNOTSUPP for
// another command or whence; EINVAL for a negative start or length, a range
// past the largest offset, an unknown type or an unlock of a range not held;
// EBADF for a descriptor the registry does not hold; EAGAIN for a conflict
// without waiting.
int Lock(int fd, int command, struct flock* lock);

// close(2) through the registry: drops every hold of the descriptor, then
// closes it, or parks it while other locks on its file remain.
int Close(int fd);

}  // namespace FileLockRegistry
