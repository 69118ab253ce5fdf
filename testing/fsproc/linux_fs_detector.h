// Binds the Linux disk support's file-system guess to the processors'
// detection: the device's sectors are shown to resizer::DetectFileSystem as a
// minimal disk, and the type it finds is handed back. The disk support lies
// below the processors and cannot call them itself.
#pragma once

#include "linux/disk_support.h"

namespace fsproc {

// The detector for DiskSupportSetup::detector.
LinuxEx::FileSystemDetector LinuxFileSystemDetector();

}  // namespace fsproc
