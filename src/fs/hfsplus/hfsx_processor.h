// The processor of HFSX volumes (type 8), the case-sensitive HFS Plus:
// signature "HX", version 5, binary catalog names when the catalog says so.
// Volumes it formats compare names binary, and on journaled volumes of
// 10 GiB and more it plans a metadata zone after the reserved blocks and
// keeps the next-allocation hint out of it.
#pragma once

#include "fs/hfsplus/hfsplus_processor.h"

namespace resizer {

class HFSXProcessor : public HFSPlusProcessor {
 public:
  int32_t GetType() override;
  void CheckSignature(uint16_t signature) override;
  uint16_t GetSignature() override;
  void CheckVersion(uint16_t version) override;
  uint16_t GetVersion() override;
  bool IsCaseSensitive() override;
  uint32_t AdjustNextAllocation(uint32_t hint, uint32_t zoneHint, uint32_t freeBlocks) override;
  void SetCatalogKeyCompareType(uint8_t* headerRecord) override;
  void SetRootFolderFlags(uint8_t* folderRecord) override;
  void CalculateMetadataSizes(uint32_t* allocationBlocks, uint32_t* extentsBlocks,
                              uint32_t* catalogBlocks) override;

  // The metadata zone; both 0: none.
  uint32_t zoneFirstBlock = 0;
  uint32_t zoneLastBlock = 0;
};

// Stores the HFSX creator at type 8 of the creator table.
void RegisterHFSXProcessor();

}  // namespace resizer
