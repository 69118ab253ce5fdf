// What a freshly forked child does to its descriptors before the exec. These
// run between fork and exec, so they only make async-signal-safe calls.
#pragma once

#include <cstddef>

namespace LinuxEx {

// Switches the guarded close's check off for this (child) process, then
// closes every descriptor from 3 up except the `keep_count` numbers in `keep`.
void CloseInheritedDescriptors(const int* keep, size_t keep_count);

// Sets the signal mask of the calling thread to the empty set.
void UnblockAllSignals();

}  // namespace LinuxEx
