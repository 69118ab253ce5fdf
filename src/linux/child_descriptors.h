// What a freshly forked child does to its descriptors before the exec. These
// run between fork and exec, so they only make async-signal-safe calls.
#pragma once

#include <cstddef>

namespace LinuxEx {

// Switches the guarded close's check off for this (child) process, then
// closes every descriptor from 3 up except the `keep_count` numbers in `keep`.
// `open_max` is the open-file limit, read by the owner before the fork
// (sysconf is no async-signal-safe call); it bounds the one-by-one closing
// used when the kernel has no close_range.
void CloseInheritedDescriptors(const int* keep, size_t keep_count, long open_max);

// The open-file limit to hand to CloseInheritedDescriptors.
long OpenFileLimit();

// Sets the signal mask of the calling thread to the empty set.
void UnblockAllSignals();

}  // namespace LinuxEx
