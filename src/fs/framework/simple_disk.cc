// Shape copying and medium comparison of disks.
#include "fs/framework/simple_disk.h"

namespace Fdisk {

void SimpleDisk::CopyShapeFrom(SimpleDisk& other) {
  sectorSize = other.GetSectorSize();
  size = other.GetSize();
  const DiskGeometry* g = other.GetGeometry();
  geometry.sectorsPerTrack = g->sectorsPerTrack;
  geometry.highestHead = g->highestHead;
  const uint64_t perCylinder = uint64_t{g->highestHead + 1u} * g->sectorsPerTrack;
  geometry.cylinders = perCylinder ? size / perCylinder : 0;
}

bool SameDisk(SimpleDisk* a, SimpleDisk* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  return a->GetIdentity() == b->GetIdentity();
}

}  // namespace Fdisk
