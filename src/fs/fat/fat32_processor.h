// The FAT32 processor (type 14): the variant with a root directory that is
// an ordinary cluster chain, 32-bit FAT entries of which 28 bits count, the
// FSInfo sector and a backup boot sector in the reserved area.
#pragma once

#include "fs/fat/fat_processor.h"

namespace resizer {

class FAT32Processor : public FATProcessor {
 public:
  int32_t GetType() override { return kFsFAT32; }
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;

  void WriteBackupBootSector(const uint8_t* sector) override;
  void PrepareBootSector() override;
  void ParseBootSector(const uint8_t* sector) override;
  uint32_t AreaGrowthRoom() override { return 0xFFFF - reservedSectors; }
  void GrowArea(uint32_t sectors) override { reservedSectors += sectors; }
  bool ComputeClusters(TargetParameters* target) override;
  uint32_t FATSectorsFor() override;
  void LoadRoot() override;
  uint32_t FATEntryBits() const override { return 32; }
  void ReadRootDir(uint8_t* out, uint32_t outEntries, const NumberArray* blockMap,
                   uint32_t offset) override;
  void WriteRootDir(const uint8_t* data, uint32_t entries) override;
  void DoSetVolumeLabel() override;
  void SetDirtyBit(uint8_t* sector) override { sector[65] |= 1; }
  void WriteBootArea() override;
  void WriteFAT(uint8_t copy) override;
  void WriteStatedFreeCount() override;

  static constexpr uint64_t kMaxClusters = 0x0FFFFFEE;

 private:
  // Checks the backup boot sector and the FSInfo sector the boot sector
  // `s` names, and takes the FSInfo's free count.
  void CheckBootArea(const uint8_t* s);

  // Where the copy of the boot sector lives: where the volume's boot sector
  // says, sector 6 on a new volume.
  uint32_t backupBootSector = 6;
  // Where the volume's FSInfo sector lives, as its boot sector says.
  uint32_t fsInfoSector = 1;
};

// Stores the FAT32 creator at type 14 of the creator table.
void RegisterFAT32Processor();

}  // namespace resizer
