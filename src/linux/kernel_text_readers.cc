/*
 * Scans text listings into fields with bounded widths; a partitions list is read and closed in one
 * call, while table lines come one by one from a stream the caller keeps.
 */
#include "linux/kernel_text_readers.h"

namespace LinuxEx {

void ReadPartitionRecords(FILE* file,
                          const std::function<void(const char* name, DeviceNumber)>& record) {
  if (file == nullptr) return;
  char line[512];
  for (int i = 0; i < 2; ++i)
    if (fgets(line, sizeof(line), file) == nullptr) break;
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long blocks = 0;
  char name[64];
  // The name buffer is reused for the next record, so a callback that keeps the name must copy it.
  while (fscanf(file, "%u %u %llu %63s\n", &major, &minor, &blocks, name) == 4)
    record(name, MakeDevice(major, minor));
  fclose(file);
}

// The name and type have no initial value, so use them only when 4 is returned.
int ScanDmTableLine(FILE* table, DmTableLine& line) {
  return fscanf(table, "%1023[^:]: %llu %llu %1023s", line.name, &line.start, &line.length,
                line.type);
}

bool SkipRestOfLine(FILE* stream) {
  char rest[1024];
  return fgets(rest, sizeof(rest), stream) != nullptr;
}

}  // namespace LinuxEx
