// The processor base: placement, sector I/O, save and load, defaults.
#include "fs/framework/fs_processor.h"

#include <cstring>
#include <ctime>
#include <string>

#include "common/random.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/signatures.h"

namespace resizer {

const bool FSProcessor::kNotCanceled = false;

FSProcessor::FSProcessor() {
  Common::GetRandomBytes(volumeId, sizeof volumeId, false);
}

void FSProcessor::ReadControlStructuresSnapshot() {
  SetSnapshotBitmap(false, 0, static_cast<int32_t>(sectorsPerBlock), blockCount, nullptr);
  ReadControlStructures(0, nullptr);
}

void FSProcessor::SetFileFilterBitmap(const Bitmap*) {
  ThrowInternal("Internal error: file filtering not supported", OV_PLACE("SetFileFilterBitmap"));
}

void FSProcessor::SetVolumeLabel(TargetParameters*) {
  // A type that rewrites no label in place says so by name, rather than a
  // bare "Cannot set volume label." that gives no reason.
  const std::string said = std::string("Cannot set volume label: ") + TypeName(GetType()) +
                           " volumes take no new label in place.";
  throw Common::Error(kErrUnableToSetVolumeLabel, said.c_str(), OV_PLACE("SetVolumeLabel"));
}

void FSProcessor::GetIncrementalHash(void*, void*, void*) {
  ThrowInternal("Internal error: incremental hash not supported", OV_PLACE("GetIncrementalHash"));
}

void FSProcessor::GetFSBitmaps(void*, void*) {
  ThrowInternal("Internal error: incremental hash not supported", OV_PLACE("GetFSBitmaps"));
}

void FSProcessor::TraverseDirectoryTree(FileFilterCallback*, int32_t, bool) {
  ThrowInternal("Internal error: file filtering not supported", OV_PLACE("TraverseDirectoryTree"));
}

void FSProcessor::GetFilterBitmap(Bitmap*) {
  ThrowInternal("Internal error: file filtering not supported", OV_PLACE("GetFilterBitmap"));
}

void FSProcessor::SetPlacement(Fdisk::SimpleDisk* disk_, int32_t sectorSize_, uint64_t start_,
                               uint64_t size_, const bool* cancelFlag_, uint64_t trackedSector_) {
  if (sectorSize_ != 0 && disk_ != nullptr && sectorSize_ != disk_->GetSectorSize())
    ThrowInternal("Internal error: sector size does not match in SetPlacement",
                  OV_PLACE("SetPlacement"));
  if (sectorSize_ == 0 && disk_ == nullptr)
    ThrowInternal("Internal error: sector size not specified", OV_PLACE("SetPlacement"));
  // A placement that reaches past the end of a disk that knows its size
  // would let every later bounds check pass for sectors the disk lacks.
  if (disk_ != nullptr) {
    const uint64_t diskSize = disk_->GetSize();
    if (diskSize != 0 && (start_ > diskSize || size_ > diskSize - start_))
      throw InvalidPartitionSize(OV_PLACE("SetPlacement"));
  }
  disk = disk_;
  sectorSize = sectorSize_ != 0 ? sectorSize_ : disk_->GetSectorSize();
  start = start_;
  partitionSize = size_;
  size = size_;
  trackedSector = trackedSector_;
  cancelFlag = cancelFlag_ != nullptr ? cancelFlag_ : &kNotCanceled;
}

void FSProcessor::Transfer(bool writing, uint64_t firstSector, uint64_t count, void* buffer) {
  if (count > size || firstSector > size - count)
    ThrowInternal(writing ? "Internal error: attempt to write outside partition"
                          : "Internal error: attempt to read outside partition",
                  OV_PLACE(writing ? "Write" : "Read"));
  if (sectorSize <= 0 ||
      reinterpret_cast<uintptr_t>(buffer) % static_cast<uintptr_t>(sectorSize) != 0)
    ThrowInternal(writing ? "Internal error: unaligned write" : "Internal error: unaligned read",
                  OV_PLACE(writing ? "Write" : "Read"));
  if (disk == nullptr)
    ThrowInternal("Internal error: processor is not placed on a disk",
                  OV_PLACE(writing ? "Write" : "Read"));
  if (writing) ++attemptedWrites;
  Common::Error result = disk->IoOp(writing ? Fdisk::SimpleDisk::kWrite : Fdisk::SimpleDisk::kRead,
                                    start + firstSector, buffer, count);
  if (result) {
    Common::Error error = writing ? Common::Error(WriteError(OV_PLACE("Write")))
                                  : Common::Error(ReadError(OV_PLACE("Read")));
    error.SetCause(result);
    throw error;
  }
  if (writing) writtenSectors += count;
  if (*cancelFlag) throw Canceled(OV_PLACE(writing ? "Write" : "Read"));
}

void FSProcessor::Read(uint64_t firstSector, uint64_t count, void* buffer) {
  Transfer(false, firstSector, count, buffer);
}

void FSProcessor::Write(uint64_t firstSector, uint64_t count, void* buffer) {
  Transfer(true, firstSector, count, buffer);
}

namespace {

// Calls `op`(first block, run length, buffer offset in blocks) per run of
// consecutive block numbers.
template <typename Op>
void ForEachRun(const uint64_t* blocks, uint64_t n, Op op) {
  uint64_t i = 0;
  while (i < n) {
    uint64_t j = i + 1;
    while (j < n && blocks[j] == blocks[j - 1] + 1) ++j;
    op(blocks[i], j - i, i);
    i = j;
  }
}

}  // namespace

void FSProcessor::ReadBlockList(const uint64_t* blocks, uint64_t n, void* buffer) {
  const uint64_t blockBytes = uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
  ForEachRun(blocks, n, [&](uint64_t first, uint64_t run, uint64_t at) {
    Read(first * sectorsPerBlock, run * sectorsPerBlock,
         static_cast<uint8_t*>(buffer) + at * blockBytes);
  });
}

void FSProcessor::WriteBlockList(const uint64_t* blocks, uint64_t n, void* buffer) {
  const uint64_t blockBytes = uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
  ForEachRun(blocks, n, [&](uint64_t first, uint64_t run, uint64_t at) {
    Write(first * sectorsPerBlock, run * sectorsPerBlock,
          static_cast<uint8_t*>(buffer) + at * blockBytes);
  });
  if (n != 0) progress.Advance(writtenSectors);
}

namespace {

Fdisk::SnapshotDisk* SnapshotDiskOf(Fdisk::SimpleDisk* disk) {
  auto* snapshot = dynamic_cast<Fdisk::SnapshotDisk*>(disk);
  if (snapshot == nullptr) throw SnapshotError(OV_PLACE("SnapshotDiskOf"));
  return snapshot;
}

void ThrowSnapshotError(const Common::Error& cause, const Common::ErrorPlace& place) {
  Common::Error error = SnapshotError(place);
  error.SetCause(cause);
  throw error;
}

}  // namespace

void FSProcessor::SetSnapshotBitmap(bool prepare, int32_t firstSector, int32_t sectorsPerBit,
                                    uint64_t bitCount, const uint8_t* bits) {
  Fdisk::SnapshotDisk* snapshot = SnapshotDiskOf(disk);
  if (prepare) {
    if (Common::Error e = snapshot->PrepareSnapshot(64, sectorsPerBit, bitCount, bits))
      ThrowSnapshotError(e, OV_PLACE("SetSnapshotBitmap"));
  }
  if (Common::Error e = snapshot->SetSnapshotBitmap(firstSector, sectorsPerBit, bitCount, bits))
    ThrowSnapshotError(e, OV_PLACE("SetSnapshotBitmap"));
}

void FSProcessor::SetSnapshotBitmap(bool prepare, int32_t firstSector, int32_t sectorsPerBit,
                                    const Bitmap& bitmap) {
  SetSnapshotBitmap(prepare, firstSector, sectorsPerBit, bitmap.Count(), bitmap.Bytes());
}

uint64_t FSProcessor::GetNextSnapshotSector() {
  Fdisk::SnapshotDisk* snapshot = SnapshotDiskOf(disk);
  Fdisk::SimpleDisk* from = nullptr;
  uint64_t sector = 0;
  if (Common::Error e = snapshot->GetNextChangedSector(&from, &sector))
    ThrowSnapshotError(e, OV_PLACE("GetNextSnapshotSector"));
  if (from == nullptr) return ~uint64_t{0};
  if (from != disk) throw SnapshotError(OV_PLACE("GetNextSnapshotSector"));
  return sector;
}

uint64_t* FSProcessor::GetOpenFiles(uint64_t* count) {
  *count = 0;
  auto* snapshot = dynamic_cast<Fdisk::SnapshotDisk*>(disk);
  if (snapshot == nullptr) return nullptr;
  uint64_t* list = nullptr;
  if (Common::Error e = snapshot->GetOpenFiles(&list, count))
    ThrowSnapshotError(e, OV_PLACE("GetOpenFiles"));
  return list;
}

uint64_t FSProcessor::CheckSectorsCopied() {
  if (countedSectors != writtenSectors)
    ThrowInternal("Internal error: number of copied sectors differs from counted",
                  OV_PLACE("CheckSectorsCopied"));
  return countedSectors;
}

uint32_t FSProcessor::GetDiskGeometry() {
  if (disk == nullptr) return (16u << 16) | 63u;
  const Fdisk::DiskGeometry* g = disk->GetGeometry();
  return (uint32_t{g->highestHead} + 1) << 16 | g->sectorsPerTrack;
}

void FSProcessor::SavePlacement(PartitionInformation* out) {
  out->disk = disk;
  out->sectorSize = sectorSize;
  out->start = start;
  out->size = partitionSize;
  out->fsSize = size;
  out->declaredSize = size;
  out->trackedSector = trackedSector;
  out->cancelFlag = cancelFlag == &kNotCanceled ? nullptr : const_cast<bool*>(cancelFlag);
}

void FSProcessor::SaveInformation(PartitionInformation* out) {
  *out = PartitionInformation{};
  SavePlacement(out);
  out->type = GetType();
  out->freeBlocks = freeBlocks;
  out->badBlocks = badBlocks;
  out->sectorsPerBlock = sectorsPerBlock;
  out->blockCount = blockCount;
  out->warnings = warnings;
  out->fileCount = fileCount;
  out->directoryCount = directoryCount;
  out->totalFileBytes = totalFileBytes;
  std::memcpy(out->volumeId, volumeId, sizeof volumeId);
  std::memcpy(out->label, label, sizeof label);
}

void FSProcessor::LoadInformation(const PartitionInformation* in) {
  if (in->sectorSize == 0 || in->fsSize == 0 || in->blockCount == 0 ||
      in->blockCount < in->badBlocks || in->blockCount - in->badBlocks < in->freeBlocks)
    ThrowInternal("Internal error: invalid generic partition information",
                  OV_PLACE("LoadInformation"));
  size = in->fsSize;
  sectorSize = in->sectorSize;
  sectorsPerBlock = in->sectorsPerBlock;
  blockCount = in->blockCount;
  freeBlocks = in->freeBlocks;
  badBlocks = in->badBlocks;
  fileCount = in->fileCount;
  directoryCount = in->directoryCount;
  totalFileBytes = in->totalFileBytes;
  warnings = in->warnings;
  std::memcpy(volumeId, in->volumeId, sizeof volumeId);
  std::memcpy(label, in->label, sizeof label);
}

uint32_t CurrentTime() {
  return static_cast<uint32_t>(std::time(nullptr));
}

}  // namespace resizer
