// Fuzzes the copy of a FAT volume into new layouts: the planning, the copy
// items and their schedule, the directory conversion with a block map and
// the FAT rebuilt from it. The input is the body of a FAT12 volume whose
// boot sector the harness writes itself (512-byte sectors, two-sector
// clusters, 1 reserved sector, 2 FATs of 1 sector, a root area of 16
// entries, 512 sectors in all, as mkfs.fat makes it): first the two FAT
// copies (1024 bytes), then the root area (512 bytes), then the clusters.
// Each round copies it to another disk or moves it on its own: smaller and
// larger clusters, FAT32, a moved start.
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/error.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fs/fat/fat_entry.h"
#include "fuzz_fat_volume.h"
#include "fuzz_writable_volume_disk.h"

namespace {

constexpr uint32_t kSectors = 512;

using VolumeDisk = fuzzing::WritableVolumeDisk;

struct Round {
  bool sameDisk;
  bool fat32;
  uint64_t start;    // sectors
  uint64_t sectors;  // of the destination
  uint32_t cluster;  // sectors
};

const Round kRounds[] = {
    {false, false, 0, 1024, 1},  // smaller clusters on another disk
    {false, true, 0, 1024, 1},   // to FAT32
    {true, false, 3, 500, 4},    // larger clusters, start moved
    {true, false, 0, 400, 2},    // shrink in place
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> volume((kSectors + 8) * 512);
  fuzzing::FatBootSector(volume.data(), 2, 1, kSectors);
  std::memcpy(volume.data() + 512, data, std::min<size_t>(size, kSectors * 512 - 512));
  for (const Round& round : kRounds) {
    VolumeDisk disk(512, volume);
    VolumeDisk other(512, std::vector<uint8_t>(round.sameDisk ? 0 : round.sectors * 512));
    resizer::FAT16Processor source;
    std::unique_ptr<resizer::FATProcessor> dest;
    if (round.fat32)
      dest = std::make_unique<resizer::FAT32Processor>();
    else
      dest = std::make_unique<resizer::FAT16Processor>();
    try {
      source.SetPlacement(&disk, 512, 0, kSectors, nullptr, 0);
      source.ReadSuperblock();
      dest->SetPlacement(round.sameDisk ? &disk : &other, 512, round.start, round.sectors, nullptr,
                         0);
      dest->copyBufferBytes = 4096;
      resizer::TargetParameters target;
      target.sectorsPerBlock = static_cast<int32_t>(round.cluster);
      target.allowSmallFAT32 = 1;
      dest->CalculateParameters(&target, &source);
      dest->Resize(&source);
    } catch (const Common::Error&) {
    }
  }
  return 0;
}
