// Fuzzes the readers of what devices and the kernel answer: the MBR's
// partition table, the IDENTIFY words, READ CAPACITY(16), model texts, ATA
// text fields, the device-mapper dependency list and a sysfs attribute's
// number (a sector size or a size). The first byte picks
// the reader; the rest is the answer, copied into a buffer of the size the
// request gives, so that nothing may be read outside it.
#include <stdint.h>

#include <cstring>
#include <vector>

#include "linux/device_handle.h"
#include "linux/device_identification.h"
#include "linux/mbr_geometry.h"
#include "linux/raid_marking.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<unsigned char> Sized(const uint8_t* data, size_t size, size_t length) {
  std::vector<unsigned char> buffer(length, 0);
  memcpy(buffer.data(), data, size < length ? size : length);
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 6;
  ++data;
  --size;
  switch (pick) {
    case 0: {
      std::vector<unsigned char> mbr(data, data + size);
      LinuxEx::MbrGeometry geometry;
      if (LinuxEx::GeometryFromPartitionTable(mbr.data(), mbr.size(), geometry))
        Check(geometry.heads >= 1 && geometry.heads <= 255 && geometry.sectors >= 1 &&
              geometry.sectors <= 63);
      break;
    }
    case 1: {
      std::vector<unsigned char> identify = Sized(data, size, LinuxEx::kAtaIdentifySize);
      LinuxEx::SectorSizes sizes;
      LinuxEx::SectorSizesFromIdentify(identify.data(), sizes);
      bool security = false;
      bool tcg = false;
      LinuxEx::SecurityFromIdentify(identify.data(), security, tcg);
      Check(!(security && tcg));
      LinuxEx::FixAtaString(identify.data() + 54, 40);
      for (size_t i = 54; i < 94; ++i)
        if (identify[i] == 0) Check(i == 93 || identify[i + 1] == 0);
      break;
    }
    case 2: {
      std::vector<unsigned char> answer = Sized(data, size, 32);
      LinuxEx::SectorSizesFromReadCapacity(answer.data());
      break;
    }
    case 3: {
      std::vector<unsigned char> text(data, data + size);
      const std::string model = LinuxEx::CleanModelText(text.data(), text.size());
      Check(model.empty() || (model.front() != ' ' && model.back() != ' '));
      Check(model.find("  ") == std::string::npos);
      LinuxEx::IsFourKModel(model);
      break;
    }
    case 5: {
      // As read from the attribute: at most 31 bytes, NUL-ended.
      std::vector<char> text(data, data + (size < 31 ? size : 31));
      text.push_back('\0');
      uint64_t number = 0;
      if (LinuxEx::ParseSysfsNumber(text.data(), number) && LinuxEx::IsSectorSize(number))
        Check(number >= 512 && number <= 65536 && (number & (number - 1)) == 0);
      break;
    }
    default: {
      std::vector<unsigned char> answer = Sized(data, size, LinuxEx::kDmBufferSize);
      const auto deps = LinuxEx::DecodeDmDependencies(answer.data(), answer.size());
      Check(deps.size() <= LinuxEx::kDmBufferSize / 8);
      break;
    }
  }
  return 0;
}
