// Partition tables in the 32 KiB system area of a hybrid first session, so
// that the image also starts from a hard disk or USB stick: a classic MBR
// whose one partition is the session's disk image, or a protective MBR with a
// GUID partition table whose partition is an EFI System Partition (with its
// backup copy after the file data). Little-endian throughout.
#pragma once

#include <cstdint>
#include <vector>

#include "common/guid.h"

inline constexpr uint32_t kGptBackupBytes = 9 * 2048;

// Fills the 16-byte MBR partition entry at `entry` (CHS from LBAs with 255
// heads and 63 sectors per track).
void EncodeMbrEntry(uint8_t* entry, uint8_t status, uint8_t type, uint32_t firstLba,
                    uint32_t count);

// The boot-code template MBR for a disk image at 2048-byte sector
// `diskExtent` of `diskBytes` bytes; type 0xEF when `bootFlags` has 0x20.
void BuildHybridMbr(uint8_t* area, uint32_t diskExtent, int64_t diskBytes, uint32_t bootFlags);

// The protective MBR and primary GPT in `area`, and the 9 backup sectors in
// `backup`; `lastLba` is the image's last 512-byte LBA (the backup header).
void BuildProtectiveGptArea(uint8_t* area, uint32_t diskExtent, int64_t diskBytes, uint64_t lastLba,
                            std::vector<uint8_t>* backup);
