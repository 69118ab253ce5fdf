// Debug logs: plain text files a component may write its own diagnostic
// lines into, switched on by an environment variable. The log "<name>" is
// on while the variable NAME_LOG (the name upper-cased, then "_LOG") exists,
// whatever its value, and appends to /var/lib/Quandor/DebugLogs/<name>.log
// (folder mode 0750, file mode 0640). Each opening writes a banner line
// with the local time.
#pragma once

#include <memory>

#include "file/file.h"
#include "file/posix_dir.h"

namespace Common {

// The log `name` for appending, or null when it is switched off or cannot
// be opened (the caller then runs without it). Every write goes to the end
// of the file; after each write or flush the returned file's error slot
// tells about that call.
std::unique_ptr<o_file> OpenDebugLog(const char* name);

// The same below `system_state`, the directory standing for /var/lib
// (tests point it at a directory of their own).
std::unique_ptr<o_file> OpenDebugLogIn(posix_dir& system_state, const char* name);

}  // namespace Common
