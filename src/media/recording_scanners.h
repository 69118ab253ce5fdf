// The output scanners of the recording programs: deterministic matchers over
// the text a command printed (its output followed by the runner's end marker
// "\n"). Unless a scanner says otherwise a pattern must start a line, a line
// is ended by "\n" or "\r\n", and a number that does not fit 32 bits is no
// match. Each scanner also reports whether it saw a line that decides its
// result, so that a failed command is not mistaken for a blank disc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace backupmedia {

// A run of decimal digits as a 32-bit number; false for an empty run or a
// value above 0xFFFFFFFF.
bool ParseDecimal32(std::string_view digits, uint32_t& value);

// "-msinfo": the first line "digits,digits".
struct MultisessionInfo {
  bool found = false;
  uint32_t lastStart = 0;  // start of the last session on the disc
  uint32_t nextStart = 0;  // first sector the next session may use
};
MultisessionInfo ScanMultisessionInfo(std::string_view output);

// "-toc": the last track line's lba and the lead-out's (0 stored as
// 0xFFFF0000); the lead-out stays 0 when none is printed (a blank disc).
struct TableOfContents {
  bool leadOutSeen = false;
  uint32_t lastTrackLba = 0;
  uint32_t leadOutLba = 0;
};
TableOfContents ScanTableOfContents(std::string_view output);

// "-atip": the disc's capacity code: 0 no usable disc, 0xFFFFFFFF a DVD,
// else the capacity of a CD in 2048-byte sectors (332848 when no line
// decides). Patterns may start anywhere in a line; the first found decides.
struct AtipResult {
  bool decided = false;
  uint32_t capacity = 332848;
};
AtipResult ScanAtip(std::string_view output);
inline constexpr uint32_t kAtipDvd = 0xFFFFFFFF;

// growisofs "-dry-run": every matching line overwrites its value.
struct DvdProbe {
  uint32_t previousStart = 0;
  uint32_t lastRecorded = 0;
  uint32_t nextStart = 0;
  uint32_t capacity = 0;   // sectors, one per mille held back
  uint32_t emulation = 0;  // 0 none, 1 pseudo-overwrite, 2 rewritable
};
void ScanDvdProbe(std::string_view output, DvdProbe& probe);

// "-prcap": whether the drive writes, and the inquiry texts it reports
// (trimmed), each absent when no line gave it.
struct RecorderCapabilities {
  bool writes = false;
  std::optional<std::string> vendor;
  std::optional<std::string> product;
  std::optional<std::string> revision;
};
RecorderCapabilities ScanCapabilities(std::string_view output);

// Drops trailing blanks and NULs from `text` and turns the NULs left inside
// into blanks.
std::string CopyTrimmed(std::string_view text);

// The burn-progress scanner, fed the burning program's output as it
// arrives: "BURN-Free" state lines and "(fifo NN%)" tokens.
class BurnOutputScanner {
 public:
  // Scans the complete tokens of `text` (all of it when `atEnd`) and
  // returns how many leading bytes were consumed; the rest is to be given
  // again with more output behind it.
  size_t Scan(std::string_view text, bool atEnd);

  bool burnFreeOn = false;
  bool fifoLow = false;
};

}  // namespace backupmedia
