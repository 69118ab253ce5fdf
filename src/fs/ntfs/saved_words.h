// Where the NTFS processor keeps its own values in the processor words of a
// saved volume description (PartitionInformation::processorWords2), written
// by SaveInformation and taken back by LoadInformation and by a later check
// in restored mode.
#pragma once

#include <cstdint>

namespace resizer::ntfs {

enum SavedWord : uint32_t {
  // Eight cluster requirements, at 2^i times the cluster size; from i = 1
  // on they count compressed units stored plain.
  kSavedReqBlocks = 0,
  kSavedIndexStatistics = 8,  // seven index statistics
  kSavedBackupBootInMiddle = 15,
  kSavedRecordBytes = 16,
  kSavedRecordCount = 17,
  kSavedFreeRecords = 18,
  kSavedHardLinkSurplus = 19,
  kSavedBootSectors = 20,
  kSavedLogFileClusters = 21,
  // Clusters the compressed units stored plain take whole in a copy into
  // smaller clusters.
  kSavedPlainUnitClusters = 22,
};

}  // namespace resizer::ntfs
