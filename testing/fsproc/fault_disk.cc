// Fault injection over a disk.
#include "fsproc/fault_disk.h"

#include "file/file_error.h"

namespace fsproc {

namespace {

// Subtracting only after the first test keeps the sum first + count, which could wrap, out of it.
// With first 10 and count 4, sector 13 is covered and 14 is not.
bool Covers(uint64_t first, uint64_t count, uint64_t sector) {
  return sector >= first && sector - first < count;
}

}  // namespace

FaultDisk::FaultDisk(Fdisk::SimpleDisk* inner, const Faults& faults)
    : inner_(inner), faults_(faults) {}

Common::Error FaultDisk::IoOp(int32_t operation, uint64_t firstSector, void* buffer,
                              uint64_t count) {
  if (operation == kRead) {
    ++reads_;
    // An injected read fault fails the whole request before the inner disk is asked, so the
    // sectors ahead of the bad one are not delivered either.
    Common::Error result = Covers(firstSector, count, faults_.failReadAt)
                               ? MakeFileError(kFileReadError, OV_PLACE("FaultDisk::IoOp"))
                               : inner_->IoOp(operation, firstSector, buffer, count);
    if (result) readFailed_ = true;
    return result;
  }
  ++writes_;
  // Runs ahead of the fault test, so the hook also sees a write that is then made to fail.
  if (writeHook_ != nullptr) writeHook_();
  // failWriteAt is tried first and wins when both faults lie in the range. A write of sectors 100
  // to 107 with its fault at 103 passes 100 to 102 on, counts three sectors and returns the error.
  for (uint64_t at : {faults_.failWriteAt, faults_.shortWriteAt}) {
    if (!Covers(firstSector, count, at)) continue;
    const uint64_t before = at - firstSector;
    if (before != 0) {
      if (Common::Error e = inner_->IoOp(operation, firstSector, buffer, before)) return e;
      sectorsWritten_ += before;
    }
    return MakeFileError(at == faults_.failWriteAt ? kFileWriteError : kFileDiskFull,
                         OV_PLACE("FaultDisk::IoOp"));
  }
  Common::Error result = inner_->IoOp(operation, firstSector, buffer, count);
  if (!result) sectorsWritten_ += count;
  if (faults_.cancelFlag != nullptr && writes_ >= faults_.cancelAfterWrites)
    *faults_.cancelFlag = true;
  return result;
}

Common::Error FaultDisk::ZeroSectors(uint64_t firstSector, uint64_t count) {
  // Leaves before writes_ is raised, since the zeros come back through IoOp, which does the
  // counting and meets the fault.
  if (Covers(firstSector, count, faults_.failWriteAt) ||
      Covers(firstSector, count, faults_.shortWriteAt))
    return SimpleDisk::ZeroSectors(firstSector, count);
  ++writes_;
  if (writeHook_ != nullptr) writeHook_();
  Common::Error result = inner_->ZeroSectors(firstSector, count);
  if (!result) sectorsWritten_ += count;
  if (faults_.cancelFlag != nullptr && writes_ >= faults_.cancelAfterWrites)
    *faults_.cancelFlag = true;
  return result;
}

Common::Error FaultDisk::Truncate(uint64_t sectors) {
  if (writeHook_ != nullptr) writeHook_();
  return inner_->Truncate(sectors);
}

}  // namespace fsproc
