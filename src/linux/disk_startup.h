// The start-up of the disk support, made lazily by its first user: the
// snapshot module's control node prepared and opened, the lock directories,
// the volume-manager caches, both enumerations, the change handler
// registered with the notifier and the stopper kept for the exit.
#pragma once

#include "linux/disk_support.h"

namespace LinuxEx {

// True when the disk support runs afterwards: false only when it is stopped
// for good or the control node cannot be examined. `status` (left alone when
// the support is stopped for good) is 0 once the first checks passed, 1 when
// a user other than root, 2 when root cannot open the control node while the
// module is not loaded; the support then runs without the node, whose reason
// is kept in the support's ControlFailure.
bool InitInternals(DiskSupport& support, int& status);
// A user's start of the support: InitInternals unless a start-up already
// succeeded and the support runs. The check is made under the disk-support
// mutex, so two first users on two threads start it once: the second waits
// for the first and finds it running.
bool StartDiskSupport(DiskSupport& support, int& status);

}  // namespace LinuxEx
