// Directory entries, long names, timestamps and the generic boot template.
#include "fs/fat/fat_entry.h"

#include <cstring>
#include <ctime>

#include "common/byte_order.h"
#include "common/text_conversion.h"

namespace resizer {

// Decodes and checks raw directory entries, and builds timestamps and a boot sector, keeping no
// state between calls. LongNameRunLength does the checking of a long-name run, this checksum
// included, and the two Count functions split its result by the entry that follows, so at most one
// of them is nonzero for the same run. The name functions expect a run length that was already
// validated, since they do not check it again.
uint8_t ShortNameChecksum(const uint8_t* name11) {
  uint8_t sum = name11[0];
  // Rotates the sum right by one bit, then adds the next byte and drops the carry: 0x41 becomes
  // 0xA0, and adding 0x42 gives 0xE2.
  for (int i = 1; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

namespace {

// The number n of long-name entries of a run starting at `entry` whose
// order, cluster fields and checksums hold up to the entry in use that
// follows it, or 0; what that entry is, the callers judge.
uint32_t LongNameRunLength(const uint8_t* entry, uint64_t entriesLeft) {
  const uint8_t first = entry[0];
  if ((first & kLongNameLast) == 0) return 0;
  // Clears only the 0x40 flag: 0x43 gives 3, while a stray 0x80 bit stays and makes the number too
  // large for the next test.
  const uint32_t n = first & 0xBF;
  // The short entry must lie in the buffer as well, so a run of 3 needs at least 4 entries left.
  if (n < 1 || n > kMaxLongNameEntries || n >= entriesLeft) return 0;
  // The attribute byte of the first entry is not tested here; callers must have seen kAttrLongName
  // in it.
  if (Common::LoadLe16(entry + kEntryClusterLow) != 0) return 0;
  const uint8_t checksum = entry[13];
  for (uint32_t k = 1; k < n; ++k) {
    const uint8_t* e = entry + k * kDirEntryBytes;
    // Sequence numbers fall towards the short entry: a run of 3 reads 0x43, 2, 1.
    if (e[0] != n - k || e[kEntryAttributes] != kAttrLongName ||
        Common::LoadLe16(e + kEntryClusterLow) != 0 || e[13] != checksum)
      return 0;
  }
  const uint8_t* shortEntry = entry + n * kDirEntryBytes;
  if (shortEntry[0] == kEntryDeleted || shortEntry[0] == kEntryEnd) return 0;
  return ShortNameChecksum(shortEntry) == checksum ? n : 0;
}

}  // namespace

uint32_t CountLongNameEntries(const uint8_t* entry, uint64_t entriesLeft) {
  const uint32_t n = LongNameRunLength(entry, entriesLeft);
  if (n == 0 || (entry[n * kDirEntryBytes + kEntryAttributes] & kAttrVolumeLabel)) return 0;
  return n;
}

uint32_t CountLabelLongNameEntries(const uint8_t* entry, uint64_t entriesLeft) {
  const uint32_t n = LongNameRunLength(entry, entriesLeft);
  if (n == 0) return 0;
  const uint8_t attributes = entry[n * kDirEntryBytes + kEntryAttributes];
  // kAttrLongName contains the label bit, so a run that meets another long-name entry must be
  // ruled out here.
  return (attributes & kAttrVolumeLabel) && attributes != kAttrLongName ? n : 0;
}

bool LongNameFieldsClear(const uint8_t* entry) {
  return entry[12] == 0 && Common::LoadLe16(entry + kEntryClusterLow) == 0;
}

bool ShortNameValid(const uint8_t* name11) {
  static const char kForbidden[] = "\"*./:<>?\\|\x7F";
  if (name11[0] == ' ') return false;
  for (int i = 0; i < 11; ++i) {
    const uint8_t b = name11[i];
    if (i == 0 && b == kEntryKanjiE5) continue;
    // The test below 0x20 comes first because strchr would find a zero byte at the string's
    // terminator.
    if (b < 0x20 || (b < 0x80 && std::strchr(kForbidden, b) != nullptr)) return false;
  }
  return true;
}

bool IsDotEntry(const uint8_t* entry, int dots) {
  static const char kDot[] = ".          ";
  static const char kDotDot[] = "..         ";
  if (std::memcmp(entry, dots == 1 ? kDot : kDotDot, 11) != 0) return false;
  return (entry[kEntryAttributes] & 0x18) == kAttrDirectory;
}

int64_t DosTimeToMs(uint16_t date, uint16_t time, uint8_t hundredths) {
  std::tm t{};
  // Seconds are stored in steps of two; the hundredths, counted in units of 10 ms, can add the odd
  // second, so 150 adds 1500 ms.
  t.tm_sec = (time & 0x1F) * 2;
  t.tm_min = (time >> 5) & 0x3F;
  t.tm_hour = (time >> 11) & 0x1F;
  t.tm_mday = date & 0x1F;
  t.tm_mon = ((date >> 5) & 0x0F) - 1;
  // tm_year counts from 1900: date 0x5821 holds year 44, month 1 and day 1, which is 1 January
  // 2024.
  t.tm_year = (date >> 9) + 80;
  t.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&t);
  return static_cast<int64_t>(seconds) * 1000 + int64_t{hundredths} * 10;
}

uint32_t CurrentDosTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // A clock set before 1980 gives year 0 rather than a negative number that would spill over the
  // field.
  const uint32_t year =
      t.tm_year + 1900 < 1980 ? 0 : static_cast<uint32_t>(t.tm_year + 1900 - 1980);
  return (static_cast<uint32_t>(t.tm_mday) << 16) | (static_cast<uint32_t>(t.tm_hour) << 11) |
         (static_cast<uint32_t>(t.tm_min) << 5) | (static_cast<uint32_t>(t.tm_sec) >> 1) |
         (year << 25) | (static_cast<uint32_t>(t.tm_mon + 1) << 21);
}

namespace {

// OEM bytes without trailing blanks as text, lower-cased on request.
bool NamePart(const uint8_t* bytes, size_t n, bool lower, WString* out) {
  char part[8];
  std::memcpy(part, bytes, n);
  // Replaced in the local copy before the conversion, so the entry itself stays unchanged.
  if (part[0] == static_cast<char>(kEntryKanjiE5)) part[0] = static_cast<char>(kEntryDeleted);
  while (n > 0 && part[n - 1] == ' ') --n;
  out->clear();
  // An all-blank part is a valid empty text; only a failed conversion returns false.
  if (n == 0) return true;
  if (!Common::OemToWide(*out, part, n)) return false;
  if (lower) Common::ToLowerWide(*out);
  return true;
}

}  // namespace

WString ShortEntryName(const uint8_t* entry) {
  WString base, ext;
  const uint8_t flags = entry[kEntryCaseFlags];
  if (!NamePart(entry, 8, flags & 0x08, &base) || !NamePart(entry + 8, 3, flags & 0x10, &ext))
    return WString();
  if (!ext.empty()) base += u"." + ext;
  return base;
}

void ShortEntryNameNarrow(const uint8_t* entry, char out[13]) {
  size_t n = 0;
  size_t base = 8;
  while (base > 0 && entry[base - 1] == ' ') --base;
  // Bytes are copied without conversion or case flags, and "WIN386  SWP" becomes "WIN386.SWP". The
  // longest result, 8 + 1 + 3 characters and the terminator, fills out exactly.
  for (size_t i = 0; i < base; ++i) out[n++] = static_cast<char>(entry[i]);
  size_t ext = 3;
  while (ext > 0 && entry[8 + ext - 1] == ' ') --ext;
  if (ext > 0) {
    out[n++] = '.';
    for (size_t i = 0; i < ext; ++i) out[n++] = static_cast<char>(entry[8 + i]);
  }
  out[n] = 0;
}

WString LongEntryName(const uint8_t* shortEntry, uint32_t n) {
  static const uint8_t kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  WString name;
  for (uint32_t k = 1; k <= n; ++k) {
    // The name runs backwards through the buffer: the entry next to the short one holds the first
    // 13 units, the one before it the next 13.
    const uint8_t* e = shortEntry - k * kDirEntryBytes;
    for (uint8_t off : kUnitOffsets) {
      const char16_t unit = Common::LoadLe16(e + off);
      // A name of exactly 13 * n units has no zero unit and ends with the loop instead.
      if (unit == 0) return name;
      name.push_back(unit);
    }
  }
  return name;
}

void CopyGenericBootTemplate(uint8_t* s) {
  static const uint8_t kStart[] = {0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C,
                                   0xFB, 0xFC, 0x8E, 0xD8, 0xEB, 0x2F};
  static const uint8_t kPrint[] = {0xBE, 0xB9, 0x7D, 0xAC, 0xB4, 0x0E, 0xB3, 0x07, 0xCD, 0x10,
                                   0xAC, 0x84, 0xC0, 0x75, 0xF5, 0x98, 0xCD, 0x16, 0xCD, 0x19};
  static const char kMessage[] = "Non-system disk, press any key...";
  std::memset(s, 0, 512);
  s[0] = 0xE9, s[1] = 0xA9, s[2] = 0x01;
  std::memcpy(s + 3, "VOLKRIT0", 8);
  std::memcpy(s + 0x1AC, kStart, sizeof kStart);
  s[0x1B9] = 0x0D;
  // The pieces lie end to end: 33 message characters from 0x1BA reach 0x1DB, two single bytes
  // follow, and the name starts at 0x1DD. A longer message would be overwritten by that name.
  std::memcpy(s + 0x1BA, kMessage, sizeof kMessage - 1);
  s[0x1BA + sizeof kMessage - 1] = 0x07;
  s[0x1BB + sizeof kMessage - 1] = 0x00;
  std::memcpy(s + 0x1DD, "VOLKRIT SYS", 11);
  std::memcpy(s + 0x1E8, kPrint, sizeof kPrint);
  s[0x1FE] = 0x55, s[0x1FF] = 0xAA;
}

}  // namespace resizer
