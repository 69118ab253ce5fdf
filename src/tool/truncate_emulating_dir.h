// The truncate-emulating directory: wraps the output side of the upload's
// staging directory so that the copy engine can write storage files, which
// are written in sequence and cannot be truncated, with the same calls as
// local files. Every file it hands out tracks its own position and takes a
// truncation to exactly that position as done (TruncateEmulatingFile), and
// lies under the seek-forward emulator, which writes zeros for a forward
// seek.
#pragma once

#include <memory>

#include "file/dir.h"

namespace Tool {

// Takes over `dir`. OpenO and Create wrap what the inner directory returns;
// Remove, Rename, CreateDir, RemoveDir, OpenDirO and OpenDirOfFileO are
// passed on (directories unwrapped), each leaving exactly the inner
// directory's outcome in the wrapper; the rest are unsupported.
std::unique_ptr<ro_dir> CreateTruncateEmulatingDir(std::unique_ptr<ro_dir> dir);

// Takes over `file` (then shared by the wrapper). Writes, flushes and seeks
// go through and update the tracked position; Unlock goes through with its
// answer; Truncate to that position
// does nothing and to any other size stores 0x4000E (kFileNotSupported) "The operation is not
// supported."; the wrapped file is never asked to truncate.
std::unique_ptr<ro_file> CreateTruncateEmulatingFile(std::unique_ptr<ro_file> file);

}  // namespace Tool
