// The name probe: from the name of any volume file to the base name of the
// archive it belongs to.
#pragma once

#include <cstdint>

#include "common/error.h"

class i_dir;

namespace backupmedia {

// Opens the volume file named by `path` (relative to `directory`; the path
// may have a directory part), reads its header and rewrites the last
// component of `path` in place with the archive's base name, which is never
// longer. `volumeNumber` receives the volume's number. The path is left
// unchanged on any failure, which is the directory's or the header's error.
Common::Error GetMultiFileArchiveName(i_dir* directory, char16_t* path, uint32_t& volumeNumber);

}  // namespace backupmedia
