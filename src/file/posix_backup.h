// The backup and restore of one entry of a local directory, answered by
// posix_dir for its IOCTL codes "BKUP" and "RSTR" (BackupRequest).
//
// On top of the common chunks (backup.h) the backup writes the entry's
// extended attributes (chunk kind 7) and, for regular files and
// directories, its inode flags (kind 8); the restore sets them again. Every
// attribute call acts on the entry itself and never follows a symbolic
// link; the restore never writes through a link planted at its target.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "file/backup.h"

class posix_dir;

// "BKUP": writes the backup stream of entry `name` of `dir`, or of `dir`
// itself when `name` is null, into `streams.sink`.
Common::Error PosixBackupEntry(posix_dir& dir, BackupStreams& streams, const char16_t* name);

// "RSTR": creates entry `name` of `dir` again from the chunks of
// `streams.source`; null restores onto `dir` itself. A name that is not one
// path component is refused with 0x40007 (kFileOpenError).
Common::Error PosixRestoreEntry(posix_dir& dir, BackupStreams& streams, const char16_t* name);

// The names of the extended attributes of `path` (not following a link), in
// the system's order. A failure to list gives an empty list and its error in
// `error` (not one to report). A list that keeps changing while it is read
// gives false with its error in `error`.
bool GetXAttrNameList(const char* path, std::vector<std::string>& names, Common::Error& error);

// One lgetxattr call: `length` receives its result; -1 stores the error.
void GetXattr(Common::Error& error, const char* path, const char* name, void* buffer, size_t size,
              ssize_t& length);

// One lsetxattr call with flags 0.
Common::Error SetXattr(const char* path, const char* name, const void* value, size_t length);
