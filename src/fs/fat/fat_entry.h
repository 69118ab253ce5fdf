// The on-disk pieces every FAT variant shares: the 32-byte directory entry,
// long-name entries and their checksum, dot entries, DOS timestamps, entry
// names as text, and the generic boot template of new volumes.
//
// Every decoder takes the bytes it may read: an entry is 32 bytes, a run of
// entries comes with the number of entries left in its buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/wstring.h"

namespace resizer {

inline constexpr uint32_t kDirEntryBytes = 32;

// Field offsets of the 32-byte directory entry.
enum DirEntryOffset : uint32_t {
  kEntryName = 0,  // 8 bytes base name + 3 bytes extension
  kEntryAttributes = 11,
  kEntryCaseFlags = 12,
  kEntryCreateHundredths = 13,
  kEntryCreateTime = 14,
  kEntryCreateDate = 16,
  kEntryAccessDate = 18,
  kEntryClusterHigh = 20,
  kEntryModifyTime = 22,
  kEntryModifyDate = 24,
  kEntryClusterLow = 26,
  kEntryFileSize = 28,
};

enum DirEntryAttribute : uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolumeLabel = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrLongName = 0x0F,  // exactly this value
};

inline constexpr uint8_t kEntryEnd = 0x00;      // first byte: no further entries
inline constexpr uint8_t kEntryDeleted = 0xE5;  // first byte: deleted entry
inline constexpr uint8_t kEntryKanjiE5 = 0x05;  // first byte: stands for 0xE5
inline constexpr uint8_t kLongNameLast = 0x40;  // sequence flag of the name's last entry
inline constexpr uint32_t kMaxLongNameEntries = 20;

// Values the variants hand to the base: 28-bit FAT entries.
inline constexpr uint32_t kFatBad = 0x0FFFFFF7;
inline constexpr uint32_t kFatEndFirst = 0x0FFFFFF8;
inline constexpr uint32_t kFatEndLast = 0x0FFFFFFF;

// Cluster index markers (cluster number - 2 otherwise).
inline constexpr uint32_t kNoCluster = 0xFFFFFFFF;
inline constexpr uint32_t kFixedRoot = 0xFFFFFFFE;
inline constexpr uint32_t kInvalidCluster = 0xFFFFFFFD;

// The 8-bit checksum of an 11-byte short name that long-name entries carry.
uint8_t ShortNameChecksum(const uint8_t* name11);

// The number n of long-name entries of a valid run starting at `entry`
// (followed by its short entry), or 0; `entriesLeft` counts the entries from
// `entry` to the end of the buffer.
uint32_t CountLongNameEntries(const uint8_t* entry, uint64_t entriesLeft);

// The number n of long-name entries of a run as valid, but followed by an
// entry with the label bit (which no file takes for its name), or 0.
uint32_t CountLabelLongNameEntries(const uint8_t* entry, uint64_t entriesLeft);

// Whether a long-name entry's type byte (12) and cluster field (26-27),
// which the format keeps 0, are 0.
bool LongNameFieldsClear(const uint8_t* entry);

// Whether the 11 bytes of a short name hold only characters a short name
// may: no control character, none of `"*./:<>?\|` nor 0x7F, and no blank
// first. A first byte 0x05 stands for 0xE5. Lower-case letters, the
// characters `+,;=[]` and bytes from 0x80 up pass, as fsck.fat lets them.
// Dot entries and volume labels follow rules of their own.
bool ShortNameValid(const uint8_t* name11);

// "." (dots 1) or ".." (dots 2) with the directory attribute and no label.
bool IsDotEntry(const uint8_t* entry, int dots);

// DOS date, time and hundredths as milliseconds since 1970, local time.
int64_t DosTimeToMs(uint16_t date, uint16_t time, uint8_t hundredths);

// The current local time in DOS form: date << 16 | time.
uint32_t CurrentDosTimestamp();

// The 8.3 name of a short entry as text: OEM code page, trailing blanks
// dropped, lower case where the case flags say so, "." before a non-blank
// extension. Empty when the OEM conversion fails.
WString ShortEntryName(const uint8_t* entry);

// The 8.3 name as a narrow upper-case text ("NAME.EXT") for page-file tests.
void ShortEntryNameNarrow(const uint8_t* entry, char out[13]);

// The long name of the n long-name entries that precede `shortEntry`
// (entry 1 next to it), cut at the first zero unit.
WString LongEntryName(const uint8_t* shortEntry, uint32_t n);

// The generic 512-byte boot sector that boots nothing and says so.
void CopyGenericBootTemplate(uint8_t* sector512);

}  // namespace resizer
