// The download target: the write-only directory through which the download
// creates its local files.
//
// The storage keeps a backup as two files, the image (named like the
// archive, ending in ".ybk") and the journal (the same name followed by
// ".jrnl" or ".meta"). Locally they become one multi-volume archive in the
// packed online stream layout again: creating a ".ybk" name starts a new
// archive and gives the file the image is written into; creating the
// matching journal name gives the journal stream, whose Flush appends the
// journal, the (empty) online metadata, the trailer and the tail and signs
// the whole. Any other name is made as a plain file. The image must
// therefore be written completely before its journal file is created.
//
// Names come from the storage's listing: only names of one path component
// are created, so nothing is ever made outside the target directory.
#pragma once

#include <memory>

#include "file/dir.h"

namespace Backup::Online {

// The target directory over `local`, which it takes over. Never fails.
std::unique_ptr<ro_dir> CreateVsdDir(std::unique_ptr<rio_dir> local);

// A file that passes everything to `target` except Flush, which does
// nothing; the target's pending error moves into it.
std::unique_ptr<ro_file> CreateSkipFlushFile(std::shared_ptr<ro_file> target);

}  // namespace Backup::Online
