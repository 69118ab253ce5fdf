// The exFAT processor (type 15): recognises exFAT volumes, reads their
// allocation bitmap, label and metadata areas, copies their used clusters to
// another volume and formats new volumes with one FAT.
//
// Blocks are clusters: `sectorsPerBlock` is the cluster size in sectors and
// `blockCount` the cluster count; cluster index i (cluster number i + 2)
// starts at sector heapOffset + i × sectorsPerBlock.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/framework/no_resize_fs_processor.h"
#include "fs/framework/partition_information.h"

namespace resizer {

class ExFATProcessor : public NoResizeFSProcessor {
 public:
  int32_t GetType() override { return kFsExFAT; }
  void ReadSuperblock() override;
  // Reads the root directory's first cluster and the allocation bitmap; the
  // whole check (check mode bit 0 clear) also checks both boot regions'
  // checksums and sets the bitmap against the clusters the directory tree
  // uses.
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Format() override;
  // Copies the boot regions and FAT and the allocated clusters, each to the
  // same sector of the destination, with VolumeDirty cleared.
  void Resize(FSProcessor* source) override;
  void SaveInformation(PartitionInformation* out) override;
  // Hands out the allocation bitmap, running the whole check first when the
  // read before it was a quick one: a copy trusts every bit it gets.
  void GetBitmap(Bitmap* used) override;
  void GetMetadata(NumberArray* metadata) override;

  uint32_t fatOffset = 0;
  uint32_t partitionOffset = 0;
  uint8_t fatCount = 0;
  uint32_t fatLength = 0;
  uint32_t heapOffset = 0;
  uint64_t bitmapStart = 0;  // 64 bits: a heap late on a large volume
  uint32_t bitmapSectors = 0;
  uint32_t upcaseStart = 0;
  uint32_t upcaseSectors = 0;
  uint32_t rootCluster = 0;
  // After ReadSuperblock the root's first cluster index; for a format, its
  // first sector.
  uint32_t rootLocation = 0;
  uint32_t rootSectors = 0;
  Bitmap allocation;

 private:
  bool wholeChecked_ = false;

  void ReadRootDir();
  // Throws CorruptBlockBitmap unless every cluster of a directory, a file,
  // the bitmap and the up-case table is marked used, and CorruptDirectory
  // for a file entry set that is not sound (exfat_allocation_check.cc).
  void CheckAllocation();
  // Throws InvalidFileSystem unless the checksum sector of the main and of
  // the backup boot region matches its region.
  void CheckBootRegions();
  // The whole check: boot regions and allocation; done once.
  void CheckWhole();
  void CalculateFormatParameters(TargetParameters* target);
  void WriteBootRegion(uint64_t first);
  void WriteFat(uint32_t usedClusters);
  void WriteAllocationBitmap(uint32_t usedClusters);
  void WriteUpcaseTable();
  void WriteRootDirectory();
  void WriteZeros(uint64_t first, uint64_t count);
  void CopyRuns(FSProcessor* source, const uint64_t* runs, size_t n, bool descending);
  // The sectors of the two boot sectors that a copy writes.
  std::vector<uint64_t> BootSectors() const;
  // Clears VolumeDirty in the boot sectors among `count` sectors from
  // `first` held in `data`.
  void ClearVolumeDirty(uint64_t first, uint64_t count, uint8_t* data) const;
  // The same for a copy onto its own place, which otherwise writes nothing:
  // a boot sector is rewritten only where its flag was set.
  void ClearVolumeDirtyInPlace();
};

// Stores the exFAT processor's creator at type 15 of the creator table.
void RegisterExFATProcessor();

}  // namespace resizer
