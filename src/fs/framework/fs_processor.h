// The abstract base of every file-system processor.
//
// One processor object per volume and per request, placed on a disk and
// reading and writing the volume in sectors relative to its start. The base
// supplies the placement, bounded and cancellable sector I/O, block-list I/O
// with progress, the defaults of the optional operations, the generic save
// and load of a volume description, and the snapshot hand-over.
#pragma once

#include <cstdint>

#include "fs/framework/backup_file_info.h"
#include "fs/framework/bitmap.h"
#include "fs/framework/number_array.h"
#include "fs/framework/partition_information.h"
#include "fs/framework/progress.h"
#include "fs/framework/simple_disk.h"

namespace resizer {

class FSProcessor {
 public:
  FSProcessor();
  FSProcessor(const FSProcessor&) = delete;
  FSProcessor& operator=(const FSProcessor&) = delete;
  virtual ~FSProcessor() = default;

  virtual int32_t GetType() = 0;
  // Throws InvalidFileSystem when the volume is not of this type,
  // ErrorInSuperblock when it is but cannot be handled.
  virtual void ReadSuperblock() = 0;
  virtual void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) = 0;
  virtual void ReadControlStructuresSnapshot();
  // On a destination: fixes its geometry from the target and the source.
  virtual void CalculateParameters(TargetParameters* target, FSProcessor* source) = 0;
  // On a destination: brings the source's content into it.
  virtual void Resize(FSProcessor* source) = 0;
  virtual void Format() = 0;
  virtual void SetFileFilterBitmap(const Bitmap* filter);
  virtual void FixAfterRestore(TargetParameters* target) {}
  virtual void SaveInformation(PartitionInformation* out);
  virtual void LoadInformation(const PartitionInformation* in);
  virtual void SetVolumeLabel(TargetParameters* target);
  // Whether SetVolumeLabel sets the volume's needs-check flag on the
  // target's markDirty: the file systems whose native checker reads one.
  virtual bool KeepsDirtyFlag() const { return false; }
  virtual void GetBitmap(Bitmap* used) = 0;
  virtual void GetBitmapSnapshot(Bitmap* used) { GetBitmap(used); }
  // A disk showing the volume with its journal applied, owned by the caller.
  virtual Fdisk::JournalReplayDisk* CreateJournalReplayDisk() { return nullptr; }
  virtual void GetIncrementalHash(void* arg1, void* arg2, void* arg3);
  virtual void GetFSBitmaps(void* arg1, void* arg2);
  virtual void GetMetadata(NumberArray* metadata) { metadata->Init(1, 0); }
  virtual void TraverseDirectoryTree(FileFilterCallback* sink, int32_t tag, bool withHash);
  virtual void GetFilterBitmap(Bitmap* filter);
  virtual void SetExcludePagefiles(bool exclude) {}

  // Placement. A non-zero sector size must match the disk's; 0 takes the
  // disk's. The placement must lie inside the disk when the disk reports a
  // size.
  void SetPlacement(Fdisk::SimpleDisk* disk, int32_t sectorSize, uint64_t start, uint64_t size,
                    const bool* cancelFlag, uint64_t trackedSector);
  // Sector I/O relative to `start`, bounded by `size`; buffers must be aligned
  // to the sector size; a set cancel flag throws Canceled after the transfer.
  void Read(uint64_t firstSector, uint64_t count, void* buffer);
  void Write(uint64_t firstSector, uint64_t count, void* buffer);
  // Blocks listed in `blocks`, block i at buffer offset i blocks; each run of
  // consecutive numbers is one transfer.
  void ReadBlockList(const uint64_t* blocks, uint64_t n, void* buffer);
  void WriteBlockList(const uint64_t* blocks, uint64_t n, void* buffer);

  void SetSnapshotBitmap(bool prepare, int32_t firstSector, int32_t sectorsPerBit,
                         uint64_t bitCount, const uint8_t* bits);
  void SetSnapshotBitmap(bool prepare, int32_t firstSector, int32_t sectorsPerBit,
                         const Bitmap& bitmap);
  uint64_t GetNextSnapshotSector();
  // The files open on the volume, as its snapshot disk lists them (the
  // caller frees the array); a disk that takes no snapshots is read as it
  // lies and has none: null with a count of 0.
  uint64_t* GetOpenFiles(uint64_t* count);

  // The running operation can no longer be cancelled.
  void ResetCancelFlag() { cancelFlag = &kNotCanceled; }
  uint64_t CheckSectorsCopied();
  uint32_t GetDiskGeometry();
  void SavePlacement(PartitionInformation* out);
  bool CancelRequested() const { return *cancelFlag; }

  Fdisk::SimpleDisk* disk = nullptr;
  int32_t sectorSize = 0;
  uint64_t start = 0;
  uint64_t partitionSize = 1;
  uint64_t size = 1;
  uint64_t freeBlocks = 0;
  uint64_t badBlocks = 0;
  uint32_t sectorsPerBlock = 1;
  uint64_t blockCount = 0;
  uint32_t warnings = 0;
  uint64_t writtenSectors = 0;
  // Writes handed to the disk, failed ones included: a failed write may have
  // changed part of its range.
  uint64_t attemptedWrites = 0;
  char16_t label[kLabelUnits] = {};
  uint8_t volumeId[16] = {};
  uint64_t fileCount = 0;
  uint64_t directoryCount = 1;
  uint64_t totalFileBytes = 0;
  uint64_t trackedSector = 0;
  int32_t hashMode = 0;
  uint64_t countedSectors = 0;
  const bool* cancelFlag = &kNotCanceled;
  Progress progress;

  static const bool kNotCanceled;

 private:
  void Transfer(bool writing, uint64_t firstSector, uint64_t count, void* buffer);
};

// The current time in seconds since 1970, cut to 32 bits.
uint32_t CurrentTime();

}  // namespace resizer
