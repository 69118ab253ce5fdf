// Summaries and counts of a JFS inode map against its persistent maps.
#include "fs/jfs/jfs_inode_map_check.h"

#include <bit>

#include "fs/framework/fs_errors.h"

namespace resizer::jfs {

namespace {

constexpr size_t kGroupInodes = 8, kGroupFree = 12, kGroupEntryBytes = 16;

bool SummaryBit(const uint8_t* summary, uint32_t s) {
  return (Common::LoadLe32(summary + 4 * (s / 32)) >> (31 - s % 32)) & 1;
}

}  // namespace

IagCounts CheckIagSummaries(const uint8_t* iag) {
  IagCounts counts;
  uint32_t freeExtents = 0;
  for (uint32_t s = 0; s < kExtentsPerIag; ++s) {
    const bool backed = SummaryBit(iag + kIagBackedSummary, s);
    const uint32_t word = Common::LoadLe32(iag + kIagPersistMap + 4 * s);
    const uint32_t free = kInodesPerExtent - static_cast<uint32_t>(std::popcount(word));
    // An extent that is not backed holds no inode in use.
    if (!backed && word != 0) throw CorruptInodeBitmap(OV_PLACE("CheckIagSummaries"));
    const bool noneFree = !backed || free == 0;
    if (SummaryBit(iag + kIagFullSummary, s) != noneFree)
      throw CorruptInodeBitmap(OV_PLACE("CheckIagSummaries"));
    if (!backed) {
      ++freeExtents;
      continue;
    }
    counts.inodes += kInodesPerExtent;
    counts.freeInodes += free;
  }
  if (Common::LoadLe32(iag + kIagFreeInodes) != counts.freeInodes ||
      Common::LoadLe32(iag + kIagFreeExtents) != freeExtents)
    throw CorruptInodeBitmap(OV_PLACE("CheckIagSummaries"));
  return counts;
}

void InodeGroupTally::Add(uint64_t group, const IagCounts& counts) {
  if (group >= kMaxGroups) throw CorruptInodeBitmap(OV_PLACE("InodeGroupTally"));
  groups_[group].inodes += counts.inodes;
  groups_[group].freeInodes += counts.freeInodes;
}

void InodeGroupTally::Check(const uint8_t* control) const {
  uint64_t inodes = 0, freeInodes = 0;
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    const uint8_t* entry = control + kImGroups + kGroupEntryBytes * g;
    if (Common::LoadLe32(entry + kGroupInodes) != groups_[g].inodes ||
        Common::LoadLe32(entry + kGroupFree) != groups_[g].freeInodes)
      throw CorruptInodeBitmap(OV_PLACE("InodeGroupTally"));
    inodes += groups_[g].inodes;
    freeInodes += groups_[g].freeInodes;
  }
  if (Common::LoadLe32(control + kImInodes) != inodes ||
      Common::LoadLe32(control + kImFreeInodes) != freeInodes)
    throw CorruptInodeBitmap(OV_PLACE("InodeGroupTally"));
}

}  // namespace resizer::jfs
