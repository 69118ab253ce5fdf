// A disk that forwards to another and injects faults for tests and
// ov_fsproc: a failing sector on read or write, a short write (the sectors
// before the given one are written, then "The disk is full."), and a cancel
// flag raised after a number of writes. It is a view of the same medium as
// the disk it wraps.
#pragma once

#include <cstdint>

#include "fs/framework/simple_disk.h"

namespace fsproc {

struct Faults {
  static constexpr uint64_t kNever = ~uint64_t{0};
  uint64_t failReadAt = kNever;    // absolute sector
  uint64_t failWriteAt = kNever;   // absolute sector
  uint64_t shortWriteAt = kNever;  // absolute sector
  uint64_t cancelAfterWrites = kNever;
  bool* cancelFlag = nullptr;  // raised after cancelAfterWrites writes
};

class FaultDisk : public Fdisk::SimpleDisk {
 public:
  FaultDisk(Fdisk::SimpleDisk* inner, const Faults& faults);

  int32_t GetSectorSize() override { return inner_->GetSectorSize(); }
  uint64_t GetSize() override { return inner_->GetSize(); }
  Fdisk::DiskGeometry* GetGeometry() override { return inner_->GetGeometry(); }
  Common::Error IoOp(int32_t operation, uint64_t firstSector, void* buffer,
                     uint64_t count) override;
  Fdisk::DiskIdentity GetIdentity() override { return inner_->GetIdentity(); }
  // Zeroing is one write: the inner disk's own zeroing, or zeros written
  // through IoOp when a write fault lies in the range.
  Common::Error ZeroSectors(uint64_t firstSector, uint64_t count) override;
  Common::Error Truncate(uint64_t sectors) override;
  // The inner disk's flush: a success is durable through this view too.
  Common::Error Flush() override { return inner_->Flush(); }

  // `hook` runs before each write (sectors, zeros or a shortening) reaches
  // the inner disk; it must be async-signal-safe to call.
  void SetWriteHook(void (*hook)()) { writeHook_ = hook; }

  uint64_t Reads() const { return reads_; }
  uint64_t Writes() const { return writes_; }
  uint64_t SectorsWritten() const { return sectorsWritten_; }
  // True once a read of this disk failed (injected or of the medium).
  bool ReadFailed() const { return readFailed_; }

 private:
  Fdisk::SimpleDisk* inner_;
  Faults faults_;
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
  uint64_t sectorsWritten_ = 0;
  bool readFailed_ = false;
  void (*writeHook_)() = nullptr;
};

}  // namespace fsproc
