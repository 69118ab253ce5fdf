// Volume headers: building them for writers, and reading and checking them
// at the start of a volume file (current and legacy layouts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "archive/volume_format.h"
#include "common/error.h"
#include "file/file.h"

namespace backupmedia {

// Fills a current header: magic, length 32, the set id and volume number,
// dataOffset 32 + extra and a fresh non-zero random volume id; flags and
// checksum 0.
void InitVolumeHeader(TapeBackupVolumeHeader& header, uint64_t setId, uint32_t volumeNumber,
                      uint32_t extra);

// Sets the checksum: the field is zeroed, a length above 32 is lowered to 32,
// then Adler-32 (start 1) over the first headerLength stored bytes.
void SetVolumeHeaderChecksum(TapeBackupVolumeHeader& header);

// The header's 32 bytes as stored on disk.
std::array<uint8_t, kVolumeHeaderSize> VolumeHeaderToDisk(const TapeBackupVolumeHeader& header);

// Fills `header` from the first 32 bytes of `bytes` (current layout); false,
// with `header` untouched, when fewer than 32 bytes are given.
bool VolumeHeaderFromDisk(Common::ByteSpan bytes, TapeBackupVolumeHeader& header);

// Checks a header in current layout held in [bytes, bytes + size): a known
// magic, a non-zero volume number and set id, and for current headers longer
// than 24 bytes the checksum. Failures are 0x4000D (kFileCorrupted) "The file
// is corrupted." with the failed check as "reason".
Common::Error CheckVolumeHeader(const uint8_t* bytes, size_t size);

// Reads and checks the header at the file's current position (the start of a
// volume). `allowFlag0` false refuses a header with flags bit 0 set. A stored
// dataOffset of 0 is handed out as the header length. When the read meets a
// byte range locked by another process (0x40017, kFileLockFailed), it waits for a shared lock
// on the first 36 bytes and reads once more.
Common::Error ReadVolumeHeader(ri_file& file, TapeBackupVolumeHeader& header, bool allowFlag0);

// A fresh random volume id, never 0.
uint32_t NewVolumeId();
// A fresh random archive set id, never 0.
uint64_t NewArchiveSetId();

}  // namespace backupmedia
