// The texts the device scan reads: lines of the kernel's partition list,
// lines of the ESX disk query and of the PowerPath query, sector 0 of a disk,
// and the models and node names of devices never offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace LinuxEx {

struct PartitionLine {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t blocks = 0;  // 1-KiB blocks
  std::string name;     // the kernel name
};
// False for a line that is skipped: no numbers (the heading, a blank line),
// the floppy major, a "kvdisk" or "rvdisk" line, a snapshot device, or a
// name that would leave the device directory.
bool ParsePartitionLine(const char* line, PartitionLine& out);

// "vmhbaA:B:C path": the device path into `path`; false for other lines.
bool ParseEsxDiskLine(const char* line, std::string& path);

// A line of "powermt display dev=NAME" whose first non-blank character is a
// digit: the native path's name from its first "sd" to the next blank (the
// rest of the line when none follows, empty without "sd"). False otherwise.
bool ParsePowerPathLine(const char* line, std::string& name);

// True when sector 0 holds a partition table: the 0x55AA signature, boot
// indicators 0x00 or 0x80 only and at least one entry with sectors.
bool HasPartitionTable(const unsigned char* sector, size_t size);

// Management processors listed as disks ("HP iLO" models).
bool IsSkippedModel(const std::string& model);
// The boot and replay-protected areas of an embedded card (major 179).
bool IsMmcBootArea(uint32_t major, const std::string& device);

}  // namespace LinuxEx
