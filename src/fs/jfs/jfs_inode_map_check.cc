// Summaries and counts of a JFS inode map against its persistent maps.
#include "fs/jfs/jfs_inode_map_check.h"

#include <bit>

#include "fs/framework/fs_errors.h"

namespace resizer::jfs {

namespace {

// Byte offsets inside one group's entry of the control page. Entry g starts at kImGroups + 16 * g,
// so group 3's lies at 2048 + 48 = 2096.
constexpr size_t kGroupInodeFree = 0, kGroupExtentFree = 4, kGroupInodes = 8, kGroupFree = 12;
constexpr size_t kGroupEntryBytes = 16;
constexpr uint32_t kNone = 0xFFFFFFFFu;

[[noreturn]] void Corrupt() {
  throw CorruptInodeBitmap(OV_PLACE("InodeMapTally"));
}

// The first item is the most significant bit: s = 37 reads the second word (37 / 32 = 1) and
// shifts it right by 31 - 5 = 26.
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
    // A set bit is an inode in use, so a word of 0xFFFF0000 leaves 32 - 16 = 16 free.
    const uint32_t free = kInodesPerExtent - static_cast<uint32_t>(std::popcount(word));
    // An extent that is not backed holds no inode in use.
    if (!backed && word != 0) throw CorruptInodeBitmap(OV_PLACE("CheckIagSummaries"));
    // An unbacked extent has a zero word and so `free` = 32, yet its summary bit must be set; that
    // is why backing is tested first.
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
  counts.freeExtents = freeExtents;
  return counts;
}

// Call once per IAG in map order, with the counts CheckIagSummaries returned for it: the position
// in iags_ is the number by which the lists name an IAG.
void InodeMapTally::Add(const uint8_t* iag, uint64_t group, const IagCounts& counts) {
  // A free IAG belongs to no group; any other to one of the volume's.
  const bool free = counts.freeExtents == kExtentsPerIag;
  // Guards the group arrays below. A free IAG's group goes unchecked, as it is never used as an
  // index and CheckGroupList matches no free IAG.
  if (!free && group >= kMaxGroups) Corrupt();
  if (free) {
    ++freeIags_;
  } else {
    groups_[group].inodes += counts.inodes;
    groups_[group].freeInodes += counts.freeInodes;
    // One IAG can count for both lists: with 100 extents backed and 5 inodes free it belongs on
    // each.
    if (counts.freeInodes > 0) ++inodeListLength_[group];
    if (counts.freeExtents > 0) ++extentListLength_[group];
  }
  iags_.push_back(
      {group,
       counts,
       {Common::LoadLe32(iag + kIagInodeFree), Common::LoadLe32(iag + kIagInodeFree + 4)},
       {Common::LoadLe32(iag + kIagExtentFree), Common::LoadLe32(iag + kIagExtentFree + 4)},
       Common::LoadLe32(iag + kIagFreeLink)});
}

// The back links rule out visiting an IAG twice, so a walk of exactly the expected length has met
// every IAG that belongs.
void InodeMapTally::CheckGroupList(uint32_t head, uint64_t group, bool extents) const {
  auto belongs = [&](const Iag& iag) {
    return iag.group == group &&
           (extents ? iag.counts.freeExtents > 0 && iag.counts.freeExtents < kExtentsPerIag
                    : iag.counts.freeInodes > 0);
  };
  const uint64_t expected = extents ? extentListLength_[group] : inodeListLength_[group];
  // Each step is to an IAG that belongs and links back; more steps than
  // there are such IAGs is a loop.
  uint64_t steps = 0;
  for (uint32_t at = head, before = kNone; at != kNone; ++steps) {
    // The range test must come first, since belongs() indexes iags_ with a number read from disk.
    if (at >= iags_.size() || steps >= expected || !belongs(iags_[at])) Corrupt();
    const uint32_t* links = extents ? iags_[at].extentLinks : iags_[at].inodeLinks;
    if (links[1] != before) Corrupt();
    before = at;
    at = links[0];
  }
  if (steps != expected) Corrupt();
}

// Run after the last Add. The shift equals log2 of `extentBlocks` for a power of two: 4 blocks
// give 2.
void InodeMapTally::Check(const uint8_t* control, uint32_t extentBlocks) const {
  if (Common::LoadLe32(control + kImIagCount) != iags_.size() ||
      Common::LoadLe32(control + kImExtentBlocks) != extentBlocks ||
      Common::LoadLe32(control + kImExtentShift) !=
          static_cast<uint32_t>(std::countr_zero(extentBlocks)))
    Corrupt();
  uint64_t inodes = 0, freeInodes = 0;
  // Groups without IAGs are checked too: their counts must be zero and both list heads kNone.
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    const uint8_t* entry = control + kImGroups + kGroupEntryBytes * g;
    if (Common::LoadLe32(entry + kGroupInodes) != groups_[g].inodes ||
        Common::LoadLe32(entry + kGroupFree) != groups_[g].freeInodes)
      Corrupt();
    CheckGroupList(Common::LoadLe32(entry + kGroupInodeFree), g, false);
    CheckGroupList(Common::LoadLe32(entry + kGroupExtentFree), g, true);
    inodes += groups_[g].inodes;
    freeInodes += groups_[g].freeInodes;
  }
  if (Common::LoadLe32(control + kImInodes) != inodes ||
      Common::LoadLe32(control + kImFreeInodes) != freeInodes)
    Corrupt();
  // An IAG on none of a kind of list links to none.
  for (const Iag& iag : iags_) {
    // The walks above see only IAGs that are on a list; this finds leftover links in the others.
    const bool free = iag.counts.freeExtents == kExtentsPerIag;
    if ((free || iag.counts.freeInodes == 0) &&
        (iag.inodeLinks[0] != kNone || iag.inodeLinks[1] != kNone))
      Corrupt();
    if ((free || iag.counts.freeExtents == 0) &&
        (iag.extentLinks[0] != kNone || iag.extentLinks[1] != kNone))
      Corrupt();
    if (!free && iag.freeLink != kNone) Corrupt();
  }
  // The free IAGs, linked one way.
  uint64_t steps = 0;
  // With no back links, the step limit alone stops a loop. A repeated IAG would lead round
  // forever, so reaching kNone proves all visited were distinct.
  for (uint32_t at = Common::LoadLe32(control + kImFreeIag); at != kNone; ++steps) {
    if (at >= iags_.size() || steps >= freeIags_ || iags_[at].counts.freeExtents != kExtentsPerIag)
      Corrupt();
    at = iags_[at].freeLink;
  }
  // A shorter walk means some free IAG is missing from the list.
  if (steps != freeIags_) Corrupt();
}

}  // namespace resizer::jfs
