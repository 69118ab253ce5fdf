// MBR geometry and the EDD map.
#include "linux/mbr_geometry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "common/checksum.h"
#include "linux/device_identification.h"
#include "linux/disk_support.h"
#include "linux/volume_io.h"

namespace LinuxEx {
namespace {

// Four 16-byte entries start here, at 446, 462, 478 and 494.
constexpr size_t kTableOffset = 446;
constexpr size_t kSignatureOffset = 440;
constexpr uint32_t kModuleWaitMs = 15;
constexpr uint32_t kEddRetryMs = 1000;

// Same order as the `fields` array in ReadEddMap, which pairs the two by position. The signature
// comes first because reading stops at the first failure and a drive without a signature is not
// kept.
const char* const kEddFiles[] = {"/mbr_signature", "/default_cylinders", "/default_heads",
                                 "/default_sectors_per_track"};

// One used entry's geometry; false when it implies none.
bool EntryGeometry(const unsigned char* entry, int64_t& heads, int64_t& sectors) {
  // The sector byte carries two cylinder bits on top: bytes 0xC1 and 0xFF give sector 1 and
  // cylinder 1023.
  const uint32_t hS = entry[1];
  const uint32_t sS = entry[2] & 0x3F;
  const uint32_t cS = entry[3] | ((entry[2] & 0xC0u) << 2);
  const uint32_t hE = entry[5];
  const uint32_t sE = entry[6] & 0x3F;
  const uint32_t cE = entry[7] | ((entry[6] & 0xC0u) << 2);
  const uint32_t L = Common::LoadLe32(entry + 8);
  const uint32_t N = Common::LoadLe32(entry + 12);
  // A and B are the start and end addresses less their sector part, so both equal (cylinder *
  // heads + head) * sectors. Two equations in two unknowns: num / den cancels the sectors and
  // leaves the heads. Start 0/1/1 at 63 and end 1/254/63 with 32067 sectors give A = 63, B =
  // 32067, num = -16065, den = -63: 255 heads, then W = 1 and 63 sectors.
  const uint32_t A = L - (sS - 1);
  const uint32_t B = L + N - sE;
  // Widened before multiplying: a head number times a 32-bit address does not fit 32 bits.
  const int64_t num = int64_t{hE} * A - int64_t{hS} * B;
  const int64_t den = int64_t{cS} * B - int64_t{cE} * A;
  // Happens, for example, when the partition starts and ends in cylinder 0; the equations then say
  // nothing about the heads.
  if (den == 0) return false;
  if (num % den == 0) {
    heads = num / den;
    if (heads <= 0) return false;
    const uint32_t W = static_cast<uint32_t>(cS * static_cast<uint32_t>(heads) + hS);
    if (W == 0 || A % W != 0) return false;
    sectors = A / W;
  } else {
    // No whole solution, so the end is taken to lie on the last head and last sector of a
    // cylinder: end head 254 and sector 63 give 255 and 63.
    heads = int64_t{hE} + 1;
    sectors = sE;
  }
  return true;
}

bool ReadEddValue(const std::string& path, uint64_t& value) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char line[16] = {};
  const bool read = fgets(line, sizeof(line), file) != nullptr;
  fclose(file);
  if (!read) return false;
  errno = 0;
  // Base 0 accepts both decimal and 0x-prefixed text.
  value = strtoull(line, nullptr, 0);
  if (errno != 0) {
    value = 0;
    return false;
  }
  return true;
}

bool LoadEddModule(DiskSupport& support, EddState& edd) {
  // Set before the attempt, so each early return leaves it set and ParseMapToVolID does not try
  // again for the next disk.
  edd.load_failed = true;
  if (edd.modprobe.empty() || support.RunToolArgs(edd.modprobe, {"edd"}) != 0) return false;
  if (!IsEddLoaded(support)) {
    support.Sleeper().Sleep(kModuleWaitMs);
    if (!IsEddLoaded(support)) return false;
  }
  edd.load_failed = false;
  edd.loaded_here = true;
  return true;
}

}  // namespace

bool GeometryFromPartitionTable(const unsigned char* mbr, size_t length, MbrGeometry& out) {
  if (length < 512) return false;
  int64_t heads = 0;
  int64_t sectors = 0;
  bool used = false;
  for (int i = 0; i < 4; ++i) {
    const unsigned char* entry = mbr + kTableOffset + 16 * i;
    // A zero type byte marks an unused entry.
    if (entry[4] == 0) continue;
    int64_t h = 0;
    int64_t s = 0;
    if (!EntryGeometry(entry, h, s)) return false;
    // Zero means no earlier entry has set a value yet; after that all used entries must agree.
    if ((sectors != 0 && s != sectors) || (heads != 0 && h != heads)) return false;
    if (h > 255 || s > 63) return false;
    heads = h;
    sectors = s;
    used = true;
  }
  if (!used || heads == 0 || sectors == 0) return false;
  out.heads = static_cast<uint32_t>(heads);
  out.sectors = static_cast<uint32_t>(sectors);
  return true;
}

bool GuessGeometryFromMBR(DiskSupport& support, UnixVolID& disk) {
  if (disk.sectorSize == 0 || disk.sectorSize > (1u << 16)) return false;
  std::vector<unsigned char> sector(disk.sectorSize);
  if (VolumeIo(support, disk).OpInt(OP_READ, 0, sector.data(), 1)) return false;
  // Stored before the table is judged, so a disk without a usable table still gets its checksum.
  if (disk.sectorSize == 512) disk.mbr_checksum = Common::Adler32(sector.data(), 512, 1);
  MbrGeometry geometry;
  if (!GeometryFromPartitionTable(sector.data(), sector.size(), geometry)) return false;
  SetMaxLocus(disk, static_cast<uint8_t>(geometry.sectors),
              static_cast<uint8_t>(geometry.heads - 1),
              disk.size / geometry.heads / geometry.sectors);
  // Zero counts as no signature and leaves `nt` and the BIOS number alone. The lookup's result is
  // ignored, since the geometry found here stands without it; a match may replace it with the
  // firmware's.
  const uint32_t signature = Common::LoadLe32(sector.data() + kSignatureOffset);
  if (signature != 0) {
    disk.nt = signature;
    ParseMapToVolID(support, disk);
  }
  return true;
}

bool ParseMapToVolID(DiskSupport& support, UnixVolID& disk) {
  EddState& edd = support.Edd();
  if (!edd.first_call_done) {
    edd.first_call_done = true;
    edd.modprobe = support.FindTool("modprobe", true);
  }
  // One failed load ends the lookup for the disks that follow, too.
  if (edd.load_failed) return false;
  if (!edd.map_read) {
    if (!IsEddLoaded(support) && !LoadEddModule(support, edd)) return false;
    if (!ReadEddMap(support)) return false;
    // The map stays in memory and `map_read` keeps later calls from needing the module, which is
    // removed only if it was loaded here.
    if (edd.loaded_here) support.RunToolArgs(edd.modprobe, {"-r", "edd"});
  }
  for (const auto& [number, drive] : edd.map) {
    if (drive.mbr_signature != disk.nt) continue;
    const uint64_t heads = drive.default_heads;
    const uint64_t sectors = drive.default_sectors_per_track;
    // The limits keep the divisions below off zero and the values within 8 bits. Outside them the
    // disk keeps its geometry but still gets its number.
    if (drive.default_cylinders != 0 && drive.default_cylinders != ~uint64_t{0} && heads >= 1 &&
        heads <= 255 && sectors >= 1 && sectors <= 255) {
      SetMaxLocus(disk, static_cast<uint8_t>(sectors), static_cast<uint8_t>(heads - 1),
                  disk.size / heads / sectors);
    }
    disk.bn = number;
    return true;
  }
  return false;
}

bool IsEddLoaded(DiskSupport& support) {
  struct stat st;
  // The directory alone is proof enough; the module list is the fallback. The space after the name
  // there keeps longer module names from matching.
  if (stat(support.Edd().directory.c_str(), &st) == 0) return true;
  FILE* modules = fopen(support.RootPath("/proc/modules").c_str(), "r");
  if (modules == nullptr) return false;
  char line[1024];
  bool found = false;
  while (!found && fgets(line, sizeof(line), modules) != nullptr)
    found = strncmp(line, "edd ", 4) == 0;
  fclose(modules);
  return found;
}

bool ReadEddMap(DiskSupport& support) {
  EddState& edd = support.Edd();
  DIR* dir = opendir(edd.directory.c_str());
  if (dir == nullptr) {
    support.Sleeper().Sleep(kEddRetryMs);
    dir = opendir(edd.directory.c_str());
    if (dir == nullptr) return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    unsigned number = 0;
    // The hexadecimal suffix is the BIOS number: int13_dev80 gives 128. Other directory entries
    // fail the match.
    if (sscanf(entry->d_name, "int13_dev%x", &number) != 1 || number == 0) continue;
    EddDisk drive;
    uint64_t* fields[] = {&drive.mbr_signature, &drive.default_cylinders, &drive.default_heads,
                          &drive.default_sectors_per_track};
    for (size_t i = 0; i < 4; ++i)
      if (!ReadEddValue(edd.directory + entry->d_name + kEddFiles[i], *fields[i])) break;
    if (drive.mbr_signature != ~uint64_t{0}) edd.map.emplace(number, drive);
  }
  closedir(dir);
  // Set even when no drive was found, so an empty result is not read again.
  edd.map_read = true;
  return true;
}

}  // namespace LinuxEx
