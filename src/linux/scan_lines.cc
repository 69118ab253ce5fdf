// Parsers of the texts the device scan reads.
#include "linux/scan_lines.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "linux/device_naming.h"

namespace LinuxEx {
namespace {

// strtoul/strtoull in base 0; false when no digits were read.
template <typename T, typename Parse>
bool Number(const char*& at, T& out, Parse parse) {
  // Base 0 takes "0x10" as 16 and "010" as 8. `at` moves past the number only on success, so calls
  // can be chained along a line.
  char* end = nullptr;
  const auto value = parse(at, &end, 0);
  if (end == at) return false;
  out = static_cast<T>(value);
  at = end;
  return true;
}

}  // namespace

// The line "8 1 512000 sda1" gives major 8, minor 1, 512000 blocks and the name "sda1". `out` may
// be partly filled when the result is false.
bool ParsePartitionLine(const char* line, PartitionLine& out) {
  const char* at = line;
  if (!Number(at, out.major, strtoul) || !Number(at, out.minor, strtoul) ||
      !Number(at, out.blocks, strtoull))
    return false;
  while (isspace(static_cast<unsigned char>(*at))) ++at;
  if (strstr(at, "kvdisk") != nullptr || strstr(at, "rvdisk") != nullptr || out.major == 2)
    return false;
  size_t length = 0;
  while (at[length] != 0 && !isspace(static_cast<unsigned char>(at[length]))) ++length;
  out.name.assign(at, length);
  if (out.name.find("quandor_snapshot") != std::string::npos) return false;
  return IsSafeDeviceName(out.name);
}

bool ParseEsxDiskLine(const char* line, std::string& path) {
  unsigned a = 0, b = 0, c = 0;
  char text[1024];
  // All four conversions must succeed, otherwise `path` keeps its old value. The width 1023 leaves
  // room for the NUL in `text`.
  if (sscanf(line, "vmhba%u:%u:%u %1023s", &a, &b, &c, text) != 4) return false;
  path = text;
  return true;
}

bool ParsePowerPathLine(const char* line, std::string& name) {
  const char* first = line;
  while (*first == ' ') ++first;
  if (!isdigit(static_cast<unsigned char>(*first))) return false;
  const char* sd = strstr(line, "sd");
  // A numbered line without "sd" is still a path line, so it gives true with an empty name.
  if (sd == nullptr) {
    name.clear();
    return true;
  }
  const char* blank = strchr(sd, ' ');
  name = blank == nullptr ? std::string(sd) : std::string(sd, blank);
  return true;
}

bool HasPartitionTable(const unsigned char* sector, size_t size) {
  if (size < 512 || sector[510] != 0x55 || sector[511] != 0xAA) return false;
  bool any = false;
  // The four 16-byte entries start at 446, 462, 478 and 494. The mask 0x7F ignores the top bit, so
  // only 0x00 and 0x80 pass, and the sector count lies at byte 12 of an entry. A signed sector
  // whose four counts are all zero is not a table.
  for (size_t entry = 446; entry < 510; entry += 16) {
    if ((sector[entry] & 0x7F) != 0) return false;
    any = any || Common::LoadLe32(sector + entry + 12) != 0;
  }
  return any;
}

bool IsSkippedModel(const std::string& model) {
  return model.rfind("HP iLO", 0) == 0;
}

bool IsMmcBootArea(uint32_t major, const std::string& device) {
  return major == 179 &&
         (device.find("rpmb") != std::string::npos || device.find("boot") != std::string::npos);
}

}  // namespace LinuxEx
