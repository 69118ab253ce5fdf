// Fuzzes the FAT directory decoders. The input is the body of a FAT12
// volume whose boot sector the harness writes itself (512-byte sectors,
// one-sector clusters, 1 reserved sector, 2 FATs of 2 sectors, a root area
// of 16 entries, 512 sectors in all): first the two FAT copies (2048
// bytes), then the root area (512 bytes), then the clusters. The entry
// decoders run over the input directly, then the tree walk, the listing
// with varying answers, the label and a restore repair with a file filter.
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/error.h"
#include "fs/fat/fat16_processor.h"
#include "fs/fat/fat_entry.h"
#include "fuzz_fat_volume.h"
#include "fuzz_writable_volume_disk.h"

namespace {

constexpr uint32_t kSectors = 512;

using VolumeDisk = fuzzing::WritableVolumeDisk;

// Answers by the entry's name so that every answer is reached.
class VaryingSink : public resizer::FileFilterCallback {
 public:
  int32_t OnFile(BackupFileInfo& entry) override {
    uint32_t h = 0;
    for (const char16_t* n = entry.GetName(); *n != 0; ++n) h = h * 31 + *n;
    entry.GetCreationTime();
    entry.GetShortName();
    return static_cast<int32_t>(h % 5);
  }
};

void Decode(const uint8_t* data, size_t size) {
  const size_t entries = size / 32;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t* e = data + i * 32;
    if (e[11] == resizer::kAttrLongName) {
      const uint32_t n = resizer::CountLongNameEntries(e, entries - i);
      if (n != 0) resizer::LongEntryName(e + n * 32, n);
    } else {
      resizer::ShortEntryName(e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decode(data, size);
  std::vector<uint8_t> volume(kSectors * 512);
  fuzzing::FatBootSector(volume.data(), 1, 2, kSectors);
  std::memcpy(volume.data() + 512, data, std::min<size_t>(size, volume.size() - 512));
  VolumeDisk disk(512, std::move(volume));
  for (int round = 0; round < 3; ++round) {
    resizer::FAT16Processor p;
    try {
      p.SetPlacement(&disk, 512, 0, kSectors, nullptr, 0);
      p.ReadSuperblock();
      if (round == 0) {
        p.ReadControlStructures(0, nullptr);
        resizer::Bitmap used;
        p.GetBitmap(&used);
      } else if (round == 1) {
        VaryingSink sink;
        p.TraverseDirectoryTree(&sink, 0, false);
        resizer::Bitmap filter;
        p.GetFilterBitmap(&filter);
        resizer::FAT16Processor q;
        q.SetPlacement(&disk, 512, 0, kSectors, nullptr, 0);
        q.ReadSuperblock();
        q.SetFileFilterBitmap(&filter);
        resizer::TargetParameters target;
        target.keepBootGeometry = 1;
        q.FixAfterRestore(&target);
      } else {
        resizer::TargetParameters target;
        target.labelGiven = 1;
        std::memcpy(target.label, u"FUZZ", 10);
        p.SetVolumeLabel(&target);
      }
    } catch (const Common::Error&) {
    }
  }
  return 0;
}
