// The FAT12/16 processor (type 13): the variant with a fixed root-directory
// area before the clusters and 12- or 16-bit FAT entries. A volume is FAT12
// when it has at most 4084 clusters, FAT16 from 4085 up, as the kernel and
// fsck.fat decide it.
#pragma once

#include "fs/fat/fat_processor.h"

namespace resizer {

class FAT16Processor : public FATProcessor {
 public:
  FAT16Processor();

  int32_t GetType() override { return kFsFAT16; }
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;

  void CalculateRootSize(TargetParameters* target) override;
  uint32_t RequiredClusters() override;
  uint32_t FirstDataSectorOf() override;
  void PrepareBootSector() override;
  void ParseBootSector(const uint8_t* sector) override;
  uint32_t AreaGrowthRoom() override;
  void GrowArea(uint32_t sectors) override { rootSectors += sectors; }
  uint32_t FixedRootSectors() const override { return rootSectors; }
  bool ComputeClusters(TargetParameters* target) override;
  uint32_t FATSectorsFor() override;
  void LoadRoot() override;
  uint32_t FATEntryBits() const override { return IsFat12() ? 12 : 16; }
  void ReadRootDir(uint8_t* out, uint32_t outEntries, const NumberArray* blockMap,
                   uint32_t offset) override;
  void WriteRootDir(const uint8_t* data, uint32_t entries) override;
  void DoSetVolumeLabel() override;
  void SetDirtyBit(uint8_t* sector) override { sector[37] |= 1; }
  void WriteBootArea() override;
  void WriteFAT(uint8_t copy) override;

  bool IsFat12() const { return blockCount <= kFat12MaxClusters; }

  static constexpr uint64_t kFat12MaxClusters = 4084;
  static constexpr uint64_t kFat16MaxClusters = 65525;

  uint32_t rootSectors = 0;
  RawBuffer rootArea;

 private:
  void AllocateRootArea();
  uint32_t RootAreaEntries() const;
};

// Stores the FAT12/16 creator at type 13 of the creator table.
void RegisterFAT16Processor();

}  // namespace resizer
