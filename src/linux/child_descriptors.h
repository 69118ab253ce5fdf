// What a freshly started child does to its descriptors and signals before
// the exec. These run between fork (or vfork) and exec, so they only make
// async-signal-safe system calls and change no memory the owner may share:
// descriptors are closed by the kernel directly, past the program's guarded
// close and its process-wide check flag.
#pragma once

#include <cstddef>

namespace LinuxEx {

// Closes `fd` in the child (the result is not looked at).
void CloseInChild(int fd);

// Closes every descriptor from 3 up except the `keep_count` numbers in
// `keep`. `open_max` is the open-file limit, read by the owner before the
// fork (sysconf is no async-signal-safe call); it bounds the one-by-one
// closing used when the kernel has no close_range.
void CloseInheritedDescriptors(const int* keep, size_t keep_count, long open_max);

// The open-file limit to hand to CloseInheritedDescriptors.
long OpenFileLimit();

// Sets every signal that has a handler back to its default action (ignored
// signals stay ignored), so that no handler of the owner runs in a child that
// shares the owner's memory; SIGPIPE, which an owner ignores to see its
// own readers go, goes back to its default too, since a program expects to
// end when its reader goes.
void ResetCaughtSignals();

// Sets the signal mask of the calling thread to the empty set.
void UnblockAllSignals();

}  // namespace LinuxEx
