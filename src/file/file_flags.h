// The file-system flags of a directory entry (the inode flags lsattr shows
// for a local file), read through the entry's "GUFL" IOCTL.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "file/dir.h"

// Opens `name` in `dir` for shared reading and asks it for its flags. On
// success returns no error and writes the flags; when the file does not
// answer "GUFL" returns its error (0x4000E, kFileNotSupported, when it does not know the code)
// and writes 0. When the open fails, returns the directory's error, taken
// out of `dir`, and leaves `flags` as it was.
Common::Error GetFileSystemFlags(i_dir* dir, const char16_t* name, uint32_t& flags);
