// The process's one disk support, assembled as the programs use it: made on
// first use with the process-wide disk-change notifier (the notifier reads
// the snapshot module's control device that the support's start-up opens),
// started by its first user (the optical and tape device lists) through
// InitInternals, once however many first users come at the same time, and
// stopped for good when the process exits, which ends the
// notifier's reader thread. Tests make disk supports of their own instead.
#pragma once

#include "linux/disk_notifier.h"
#include "linux/disk_support.h"

namespace LinuxEx {

// The process-wide disk support (not started yet on first use).
DiskSupport& ProcessDiskSupport();
// The file-system guess the process-wide support is made with; a program
// that binds one above the disk support sets it before the first use.
void SetProcessFileSystemDetector(FileSystemDetector detector);
// The same, started when it was not: false when the start-up failed.
bool StartProcessDiskSupport();

}  // namespace LinuxEx
