// Steps of the disk support's start-up: loading a kernel module, finding the
// snapshot module in the kernel's list, preparing its control node (a
// character device when the module is loaded, a FIFO otherwise) and opening
// it, the lock directories, and the one warning of a slow enumeration.
#pragma once

#include <cstdint>
#include <string>

#include "linux/disk_support.h"

namespace LinuxEx {

constexpr Common::ErrorCode kSlowEnumeration = 0x59000E;

// Runs modprobe (from the tool table or the program lookup) for `module`;
// its exit code, or -1 when it did not run or the name could be an option.
int LoadKernelModule(DiskSupport& support, const std::string& module);
// Loads the snapshot module and tells whether /proc/modules lists it.
bool EnsureBlkHookModule(DiskSupport& support);
// True when `path` is a directory afterwards (anything else there is removed).
bool CheckCreateDir(const std::string& path);
// Makes /dev/hookctl the node wanted unless it already is; false when it
// cannot be examined. A failure (to examine or to make it) is kept in the
// support's ControlFailure.
bool PrepareControlNode(DiskSupport& support, bool loaded);
// Opens the control node into ControlFd when it is not open yet. When it
// cannot be opened, the reason is kept in ControlFailure (the failure to make
// it when that is why it is missing) and the start-up goes on without it;
// with the module not loaded `status` is then 2 for root and 1 for other
// users, and the support runs without the control device (the FIFO stands in
// for nothing the enumeration needs).
void OpenControlDevice(DiskSupport& support, bool loaded, int& status);
// Returns `result`; traces 0x59000E once per disk support when more than 60
// whole seconds passed since `start_ms` (the support's monotonic clock).
bool LogExecTime(DiskSupport& support, bool result, int64_t start_ms);

}  // namespace LinuxEx
