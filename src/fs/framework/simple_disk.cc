// Shape copying and medium comparison of disks.
#include "fs/framework/simple_disk.h"

#include <algorithm>
#include <cstring>

#include "file/file_error.h"
#include "fs/framework/raw_buffer.h"

namespace Fdisk {

// Default behaviour for disks that do not supply their own: copying another disk's shape, zeroing
// through IoOp in pieces, refusing truncation, and telling whether two objects view one medium.
void SimpleDisk::CopyShapeFrom(SimpleDisk& other) {
  sectorSize = other.GetSectorSize();
  const DiskGeometry* g = other.GetGeometry();
  geometry.sectorsPerTrack = g->sectorsPerTrack;
  geometry.highestHead = g->highestHead;
  // Comes after the geometry is copied, since the cylinder count is derived from it.
  SetSectors(other.GetSize());
}

void SimpleDisk::SetSectors(uint64_t sectors) {
  size = sectors;
  // With 63 sectors and highest head 15 a cylinder is 1008 sectors, so 2097152 sectors give 2080
  // cylinders; the remainder is dropped.
  const uint64_t perCylinder = uint64_t{geometry.highestHead + 1u} * geometry.sectorsPerTrack;
  geometry.cylinders = perCylinder ? size / perCylinder : 0;
}

Common::Error SimpleDisk::ZeroSectors(uint64_t firstSector, uint64_t count) {
  const uint64_t ss = static_cast<uint64_t>(GetSectorSize());
  if (ss == 0 || count == 0) return IoOp(kWrite, firstSector, nullptr, 0);
  // At most 1 MiB per write, 2048 sectors of 512 bytes; at least one sector, so the loop advances.
  const uint64_t chunk = std::max<uint64_t>(1, (uint64_t{1} << 20) / ss);
  resizer::RawBuffer zeros;
  zeros.Allocate(std::min(chunk, count) * ss, ss);
  std::memset(zeros.Data(), 0, std::min(chunk, count) * ss);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(chunk, count - done);
    if (Common::Error e = IoOp(kWrite, firstSector + done, zeros.Data(), n)) return e;
    done += n;
  }
  return Common::NoError();
}

Common::Error SimpleDisk::Truncate(uint64_t) {
  return MakeFileError(kFileNotSupported, OV_PLACE("SimpleDisk::Truncate"));
}

bool SameDisk(SimpleDisk* a, SimpleDisk* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  return a->GetIdentity() == b->GetIdentity();
}

}  // namespace Fdisk
