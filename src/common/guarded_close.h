// The program supplies its own close() and fclose(), which forward to the C
// library's and treat a close of a bad descriptor (or a failed fclose of a bad
// stream) as a programming error: abort, a debug trap or nothing, as
// QUANDOR_SAFE_CLOSE chose at start-up.
#pragma once

namespace LinuxEx {

enum class SafeCloseMode { kNothing = 0, kAbort = 1, kDebugTrap = 2 };

// Switches the check off in a forked child before it closes descriptors.
void DisableCloseCheck();
void BadCloseAction();
// Reads QUANDOR_SAFE_CLOSE: unset -> abort; contains "break" -> trap;
// contains "abort" -> abort; anything else -> nothing.
SafeCloseMode ReadSafeCloseMode();
SafeCloseMode CurrentSafeCloseMode();

}  // namespace LinuxEx
