// The records a request passes to the processors: the volume description
// (placement in, detected type and geometry out, and the saved description a
// processor can be re-created from), what a request asks of a destination,
// and the progress receiver.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "fs/framework/simple_disk.h"

namespace resizer {

// Type codes; the creator table is indexed by them.
enum FSType : int32_t {
  kFsNone = 0,
  kFsReiser4 = 1,
  kFsReiserFS = 2,
  kFsJFS = 3,
  kFsExt4 = 4,
  kFsExt3 = 5,
  kFsExt2 = 6,
  kFsHFSPlus = 7,
  kFsHFSX = 8,
  kFsXFS = 9,
  kFsNTFS = 10,
  kFsReFS = 11,
  kFsHPFS = 12,
  kFsFAT16 = 13,  // FAT12 and FAT16
  kFsFAT32 = 14,
  kFsExFAT = 15,
  kFsLinuxSwap = 16,
  kFsGFS2 = 17,
  kFsLvmPv = 18,
  kFsOracleASM = 19,
  kFsTypeCount = 22,  // 20 and 21 have no processor
};

inline constexpr uint32_t kAllTypes = 0xFFFFFFFFu;
inline constexpr int kLabelUnits = 256;

// One volume's description. A zeroed description with an empty error is the
// starting value everywhere; it is copied by value, error included.
struct PartitionInformation {
  Fdisk::SimpleDisk* disk = nullptr;  // not owned
  int32_t sectorSize = 0;
  uint64_t start = 0;  // sectors
  uint64_t size = 0;   // sectors: the placement
  uint64_t trackedSector = 0;
  bool* cancelFlag = nullptr;
  int32_t type = kFsNone;  // in: detection hint; out: detected type
  uint32_t allowedTypes = 0;
  uint32_t warnings = 0;
  uint64_t fsSize = 0;
  uint64_t declaredSize = 0;
  uint32_t sectorsPerBlock = 0;
  uint64_t blockCount = 0;
  uint64_t freeBlocks = 0;
  uint8_t processorWords1[44] = {};
  char16_t label[kLabelUnits] = {};
  uint8_t volumeId[16] = {};
  bool checked = false;
  uint64_t totalFileBytes = 0;
  uint64_t badBlocks = 0;
  uint64_t processorWord = 0;
  uint64_t fileCount = 0;
  uint64_t directoryCount = 0;
  uint64_t processorWords2[24] = {};
  Common::Error error;
};

// Receives progress reports: position in the request's range, the scale 1000,
// the byte position and a context value. Supplied by the caller.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void Report(int32_t position, int32_t scale, uint64_t bytePosition, uint64_t context) = 0;
};

// What a request asks of a destination, and the label of a label request.
struct TargetParameters {
  int32_t destinationType = kFsNone;
  int32_t sectorsPerBlock = 0;  // 0: the processor chooses or keeps the source's
  uint32_t initialMftRecords = 0;
  uint32_t bytesPerInode = 0;
  uint32_t featureValues = 0;
  uint32_t featureMask = 0;
  uint8_t keepStart = 0;
  uint8_t minimalSize = 0;
  uint8_t newVolumeId = 0;
  uint8_t labelGiven = 0;
  char16_t label[kLabelUnits] = {};
  uint32_t hiddenSectorsBase = 0;
  uint8_t keepBootGeometry = 0;
  ProgressCallback* progressCallback = nullptr;
  uint64_t* progressCounter = nullptr;
  uint8_t markDirty = 0;
  uint32_t preferredSectorsPerBlock = 0;
  // Layout words of the FAT processors (0 / false: the processor chooses).
  uint32_t reservedSectors = 0;
  uint8_t fatCount = 0;
  uint16_t rootDirSectors = 0;    // FAT12/16 fixed root area
  uint32_t clusterAlignment = 0;  // sectors
  uint8_t allowHugeClusters = 0;  // 128-sector clusters allowed
  uint8_t exactLayout = 0;        // keep the data area where the plan puts it
  uint8_t allowSmallFAT32 = 0;    // FAT32 below 65536 clusters
};

}  // namespace resizer
