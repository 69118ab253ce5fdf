// The upload source: a local backup archive shown as a read-only directory.
//
// A backup is kept locally as one multi-volume ".ybk" archive whose content
// is a packed online stream. The storage keeps it as two files: the image
// under the archive's name and the journal under that name followed by
// ".jrnl" (disk backup) or ".meta" (file backup). The directory made here
// lists exactly those two names, journal first, and opening one gives the
// matching frame of the archive's content; the unlisted name
// "OV_parameters" gives the online metadata. Every open reads the archive
// anew, so the files it hands out can be read side by side.
#pragma once

#include <memory>

#include "common/wstring.h"
#include "file/dir.h"

namespace Backup::Online {

// The directory over the archive whose volumes lie in `volumes`, which is
// taken over. Throws Common::Error: code 1 when the directory holds no
// ".ybk" file or volumes of more than one archive, or when the archive's
// name does not say what kind of backup it is; the volume header's error
// when a volume cannot be read.
std::unique_ptr<ri_dir> OpenOVasDir(std::unique_ptr<ri_dir> volumes);

// The directory over the archive to which the volume `name` in `volumes`
// belongs. Throws Common::Error as the other form; code 1 also when the
// name does not end in ".ybk".
std::unique_ptr<ri_dir> OpenOVasDir(std::unique_ptr<ri_dir> volumes, const WString& name);

// The name of the archive to which the volume `name` in `directory`
// belongs, read from the volume's header. Throws Common::Error.
WString GetArchiveName(i_dir* directory, const WString& name);

// The name under which the storage keeps the archive's journal: the
// archive's name followed by ".jrnl" when the letter before its extension
// is "D", ".meta" when it is "F". Throws Common::Error (code 1) otherwise
// and for names shorter than six characters.
WString GetSatelliteFileName(const WString& archive);

}  // namespace Backup::Online
