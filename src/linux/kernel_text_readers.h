// Readers of the text lists that several caches of the disk support scan:
// the records of a partitions list and the lines of a "dmsetup table".
#pragma once

#include <cstdio>
#include <functional>

#include "linux/device_number.h"

namespace LinuxEx {

// Drops the heading and the blank line of a partitions list, then calls
// `record` with the name (at most 63 characters) and device number of each
// "major minor blocks name" record, until one does not fit. Closes `file`
// (null: nothing is read).
void ReadPartitionRecords(FILE* file,
                          const std::function<void(const char* name, DeviceNumber)>& record);

// One line of "dmsetup table --noheadings": the mapped device's name (up to
// its ":", at most 1023 characters), the segment and the target type; the
// target's arguments are left in the stream.
struct DmTableLine {
  char name[1024];
  unsigned long long start = 0;
  unsigned long long length = 0;
  char type[1024];
};
// The number of fields read (4 for a whole line), EOF at the end.
int ScanDmTableLine(FILE* table, DmTableLine& line);
// Drops the rest of the current line (1023 characters a read); false at the
// end of the output.
bool SkipRestOfLine(FILE* stream);

}  // namespace LinuxEx
