// The sector-addressed disk the processors read and write through.
//
// Processors never touch devices or files directly: the caller supplies a
// SimpleDisk (an open block device, an image file, a journal-replaying view).
// A disk reports its sector size, its size in sectors (0: unknown) and the
// boot-sector geometry, and moves whole sectors with IoOp.
//
// Two disk objects may stand for one medium (two opens of one image file or
// device). Whether two disks are the same medium decides the copy direction
// of an overlapping move, so it is answered by the medium's identity, never
// by comparing object addresses.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Fdisk {

// CHS geometry reported to boot sectors.
struct DiskGeometry {
  uint8_t sectorsPerTrack = 63;
  uint8_t highestHead = 15;  // 16 heads
  uint64_t cylinders = 0;
};

// What a disk is a view of: a device number (block devices), or a file
// system's device and inode (image files), or failing both the object itself.
struct DiskIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  const void* object = nullptr;
  bool operator==(const DiskIdentity&) const = default;
};

class SimpleDisk {
 public:
  enum Operation : int32_t { kRead = 2, kWrite = 3 };

  SimpleDisk() = default;
  SimpleDisk(const SimpleDisk&) = delete;
  SimpleDisk& operator=(const SimpleDisk&) = delete;
  virtual ~SimpleDisk() = default;

  virtual int32_t GetSectorSize() { return sectorSize; }
  // Size in sectors; 0 when the disk does not know it.
  virtual uint64_t GetSize() { return size; }
  virtual DiskGeometry* GetGeometry() { return &geometry; }
  // Reads (kRead) or writes (kWrite) `count` sectors from `firstSector`.
  virtual Common::Error IoOp(int32_t operation, uint64_t firstSector, void* buffer,
                             uint64_t count) = 0;
  // The medium this disk is a view of. Default: this object alone.
  virtual DiskIdentity GetIdentity() { return DiskIdentity{0, 0, this}; }
  // Makes `count` sectors from `firstSector` read as zeros. Default: writes
  // zeros through IoOp; a disk that can clear a range without moving the
  // bytes (an image file, a device with a zeroing command) does so instead.
  virtual Common::Error ZeroSectors(uint64_t firstSector, uint64_t count);
  // Makes every write done so far durable on the medium, as a native tool
  // does before it reports success. Default: nothing to do (a disk in
  // memory, a view whose writes go through another disk).
  virtual Common::Error Flush() { return Common::NoError(); }
  // Ends the medium after its first `sectors` sectors (fewer than it has),
  // so that it holds nothing past a volume that ends there. Default: "The
  // operation is not supported." (a device, a disk in memory, a view of
  // another disk); an image file shortens itself.
  virtual Common::Error Truncate(uint64_t sectors);

  int32_t sectorSize = 0;
  uint64_t size = 0;
  DiskGeometry geometry;

 protected:
  // Takes the other disk's sector size, size and sectors per track and heads,
  // and computes the cylinders from them.
  void CopyShapeFrom(SimpleDisk& other);
  // Sets the size to `sectors` and the cylinders the geometry gives it.
  void SetSectors(uint64_t sectors);
};

// True when both disks are views of one medium.
bool SameDisk(SimpleDisk* a, SimpleDisk* b);

// A disk that shows a volume with its journal applied.
class JournalReplayDisk : public SimpleDisk {
 public:
  // Writes the replayed blocks to their home places.
  virtual Common::Error Commit() = 0;
  // Restores a journal block that the journal stored escaped.
  virtual void Unescape(void* block) = 0;
};

// A disk that can keep a snapshot of its volume. No disk of this program
// implements it; the processor base reaches it only when a request asks for
// snapshot reading.
class SnapshotDisk : public SimpleDisk {
 public:
  virtual Common::Error PrepareSnapshot(int32_t value, int32_t sectorsPerBit, uint64_t bitCount,
                                        const uint8_t* bits) = 0;
  virtual Common::Error SetSnapshotBitmap(int32_t firstSector, int32_t sectorsPerBit,
                                          uint64_t bitCount, const uint8_t* bits) = 0;
  virtual Common::Error GetNextChangedSector(SimpleDisk** disk, uint64_t* sector) = 0;
  virtual Common::Error GetOpenFiles(uint64_t** list, uint64_t* count) = 0;
};

}  // namespace Fdisk
