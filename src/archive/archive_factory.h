// The single entry point through which archives are created for writing,
// and the target resolution behind it: a target directory and a path below
// it give an archive on a tape drive, an appender for an FTP location, or a
// multi-volume archive over a file space that puts the volumes on an
// optical recorder or into a plain directory.
#pragma once

#include <memory>

#include "archive/file_space.h"
#include "archive/media_device.h"
#include "archive/volume_request.h"
#include "file/dir.h"

namespace backupmedia {

// Creates the archive whose base name is the last component of `path`
// (relative to `target`, which is only borrowed). The callback is taken
// over in every case. Null when no archive could be made.
std::unique_ptr<rio_file> CreateMultiFileArchive(i_dir* target, const char16_t* path,
                                                 std::unique_ptr<VolumeRequestCallback> callback,
                                                 const ArchiveWriterOptions& options);

// The device record of a directory of an optical or tape device.
bool FindDevice(i_dir* dir, uint32_t kind, MediaDeviceInfo& out);

// Whether the directory's login information names the scheme "ftp". A
// directory that does not answer keeps no error.
bool IsFtpTarget(i_dir* dir);

// The space the factory hands to the writer: it chooses a concrete space
// per target directory and forwards to it. Exposed for tests.
std::unique_ptr<ExtendedFileSpace> CreateUniFileSpace(std::unique_ptr<i_dir> target,
                                                      const ArchiveWriterOptions& options);

}  // namespace backupmedia
