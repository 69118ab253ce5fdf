// Fuzzes the FAT processors from the boot sector on. The first input byte
// chooses the sector size (bit 0: 4096, else 512) and the variant (bit 1:
// FAT32, else FAT12/16); the rest is laid over the start of a zeroed
// 512 KiB volume. Boot-sector parsing, the FAT read with its copies
// compared, the tree walk, the bitmap and a listing must end in a result or
// a clear error, never in a read outside the volume, a hang or a crash.
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/error.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat32_processor.h"
#include "fuzz_writable_volume_disk.h"

namespace {

using VolumeDisk = fuzzing::WritableVolumeDisk;

class IncludeAll : public resizer::FileFilterCallback {
 public:
  int32_t OnFile(BackupFileInfo& entry) override {
    entry.GetModificationTime();
    entry.GetAllocatedSize();
    return resizer::IncludeAndEnter;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t ss = (data[0] & 1) ? 4096 : 512;
  std::vector<uint8_t> volume(512 * 1024);
  std::memcpy(volume.data(), data + 1, std::min(size - 1, volume.size()));
  VolumeDisk disk(ss, std::move(volume));
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<resizer::FATProcessor> p;
    if (data[0] & 2)
      p = std::make_unique<resizer::FAT32Processor>();
    else
      p = std::make_unique<resizer::FAT16Processor>();
    try {
      p->SetPlacement(&disk, ss, 0, disk.GetSize(), nullptr, 0);
      p->ReadSuperblock();
      if (round == 0) {
        p->ReadControlStructures(0, nullptr);
        resizer::Bitmap used;
        p->GetBitmap(&used);
      } else {
        IncludeAll sink;
        p->TraverseDirectoryTree(&sink, 0, false);
        resizer::Bitmap filter;
        p->GetFilterBitmap(&filter);
      }
    } catch (const Common::Error&) {
    }
  }
  return 0;
}
