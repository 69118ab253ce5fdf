// The trailer at the end of an archive's last volume: reading it, checking
// it against the volume's own header and handing out the list of volumes.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/volume_format.h"
#include "common/error.h"
#include "file/file.h"

namespace backupmedia {

// Reads the trailer at the end of `file`, the volume whose header carries
// `setId`, `volumeId` and `volumeNumber`, and fills `entries` (cleared
// first) with one entry per volume of the set, volume 1 first. A legacy
// trailer gives entries with volume id 0 and is not compared with the
// header. Moves the file's position.
//   0x40012 (kFileNotLastVolume) "This is not the last volume of the backup archive.": no trailer.
//   0x4000D (kFileCorrupted) "The file is corrupted.": a trailer that does not fit the file
//     or does not repeat the volume's header.
//   0x40006 (kFileNoMemory) "Not enough memory to complete the operation."
//   Errors of the file's reads and seeks as the file stored them.
Common::Error CheckLastVolume(ri_file& file, uint64_t setId, uint32_t volumeId,
                              uint32_t volumeNumber, std::vector<VolumeTrailerEntry>& entries);

}  // namespace backupmedia
