// Plain directories as file spaces for the archive writer.
//
// A wrapper puts the volume files of an archive into a read-write directory
// and wraps each in limiters: a speed limiter, a size limiter that ends the
// volume at the maximum volume size (or at the free space of the disk), and,
// with a free-space reserve, a checker that refuses writes that would eat
// into the reserve. It carries the settings that may change while an
// archive is written: volume size and speed ("SPLT"), reserve ("FREE") and
// credentials ("SPWD").
//
// The read-only wrapper is the space the writer factory puts over every
// plain target directory; it can also seek in and cut the volume it made
// last. The wrapper with reserve keeps 512 KiB of the disk free and measures
// free space for real (an optical recorder's staging directory).
//
// A volume is never created over an existing file: a name that is taken
// gives 0x40013 (kFileAlreadyExists) "The file (folder) already exists.", so that writing one
// archive cannot destroy another whose name equals one of its volume names.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/file_space.h"
#include "file/dir.h"

namespace backupmedia {

// Over `directory` (taken over) with the limits of `options`; null when the
// directory is null.
std::unique_ptr<ExtendedFileSpace> CreateRoFileSpaceWrapper(std::unique_ptr<rio_dir> directory,
                                                            const ArchiveWriterOptions& options);

// Over `directory` (taken over), keeping 0x80000 bytes of the disk free;
// asks each directory entered for a file factory. Null when the directory
// is null.
std::unique_ptr<ExtendedFileSpace> CreateFileSpaceWrapperWithReserve(
    std::unique_ptr<rio_dir> directory, int64_t maxVolumeSize);

}  // namespace backupmedia
