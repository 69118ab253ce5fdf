// The processor of raw volumes (type 0): a volume seen as plain sectors.
//
// Detection falls back to it when nothing is recognised and no type was
// hinted; a request for a destination of type 0 uses it to copy any volume
// sector by sector, keeping the source's description. It converts between
// sector sizes where the source's file system allows it, patches the boot
// sector of boot-sector file systems for their new place, and its Format
// wipes the areas where file-system signatures live.
#pragma once

#include "fs/framework/fs_processor.h"

namespace resizer {

class NoFSProcessor : public FSProcessor {
 public:
  NoFSProcessor();
  int32_t GetType() override { return kFsNone; }
  void ReadSuperblock() override { blockCount = size; }
  void ReadControlStructures(int32_t, const PartitionInformation*) override {}
  void ReadControlStructuresSnapshot() override {}
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void FixAfterRestore(TargetParameters* target) override;
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;
  void GetBitmap(Bitmap*) override {}

  // Patches a sector-0 image for this placement; true when it did.
  bool PatchBootSector(uint8_t* sector);

  bool fixBootSector = false;
  uint32_t hiddenSectors = 0;
  PartitionInformation sourceInfo;

 private:
  void BootSettings(const TargetParameters* target);
  void FixBootSector();
  void FixBootCopies();
  void CopyBackwards(FSProcessor* source, uint8_t* buffer, uint64_t chunk);
  void CopyForwards(FSProcessor* source, uint8_t* buffer, uint64_t units, uint64_t unitBytes);

  uint64_t partitionOffset_ = 0;  // exFAT's PartitionOffset for this place
  uint64_t copySectors_ = 0;      // source sectors the copy takes
};

}  // namespace resizer
