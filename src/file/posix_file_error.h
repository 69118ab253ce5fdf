// A failed system call of the POSIX backend as a module-4 file error: the
// caller names the error it means and the paths involved; a set of errno
// values gets a more telling code and message, the paths become the named
// parameters "path" or "path1" and "path2" (narrow text), and the errno
// record is the direct cause.
#pragma once

#include "common/error.h"

// Fills `out` and returns it. Call right after the failing call, before
// anything can change errno. `message` has passed through
// Common::MessageText; a second path without a first is ignored.
Common::Error& MakePosixFileError(Common::Error& out, Common::ErrorCode code,
                                  const char16_t* message, const char* path1, const char* path2,
                                  const Common::ErrorPlace& place);
