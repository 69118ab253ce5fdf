// Rebuilds the derived parts of a JFS fileset inode map from the persistent
// allocation words of its IAGs: working maps, extent summaries, free counts,
// the per-group counts and free lists of the control page and the list of
// free IAGs. The log replay and the resize both leave the persistent words
// right and need everything else to follow.
#include <bit>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_layout.h"

namespace resizer::jfs {

namespace {

[[noreturn]] void CorruptInodeMap() {
  throw CorruptInodeBitmap(OV_PLACE("UpdateImap"));
}

void SetSummary(uint8_t* summary, uint32_t x, bool value) {
  uint8_t* word = summary + 4 * (x / 32);
  const uint32_t mask = 0x80000000u >> (x % 32);
  const uint32_t w = Common::LoadLe32(word);
  Common::StoreLe32(word, value ? w | mask : w & ~mask);
}

// Per-group entry of the inode-map control page.
constexpr size_t kGroupInodeFree = 0, kGroupExtentFree = 4, kGroupInodes = 8, kGroupFree = 12;
constexpr size_t kGroupEntryBytes = 16;
constexpr uint32_t kNone = 0xFFFFFFFFu;

}  // namespace

void RebuildInodeMap(uint8_t* control, const std::vector<uint8_t*>& iags, uint32_t agSize,
                     uint32_t extentBlocks, uint64_t blockCount,
                     const std::function<void(const Extent&)>& freeExtent) {
  std::memset(control + kImGroups, 0, kPageSize - kImGroups);
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    uint8_t* entry = control + kImGroups + kGroupEntryBytes * g;
    Common::StoreLe32(entry + kGroupInodeFree, kNone);
    Common::StoreLe32(entry + kGroupExtentFree, kNone);
  }
  uint64_t backedAll = 0, freeAll = 0;
  uint32_t freeIagHead = kNone;
  for (uint32_t k = 0; k < iags.size(); ++k) {
    uint8_t* iag = iags[k];
    if (Common::LoadLe32(iag + kIagNumber) != k) CorruptInodeMap();
    const uint64_t group = Common::LoadLe64(iag + kIagGroupStart) / agSize;
    if (group >= kMaxGroups) CorruptInodeMap();
    uint32_t freeInodes = 0, freeExtents = 0, backed = 0;
    for (uint32_t x = 0; x < kExtentsPerIag; ++x) {
      const uint32_t w = Common::LoadLe32(iag + kIagPersistMap + 4 * x);
      Common::StoreLe32(iag + kIagWorkMap + 4 * x, w);
      uint8_t* descriptor = iag + kIagExtents + 8 * x;
      const Extent e = LoadExtent(descriptor);
      if (w == 0) {
        if (e.address != 0) freeExtent(e);
        std::memset(descriptor, 0, 8);
        ++freeExtents;
        SetSummary(iag + kIagFullSummary, x, true);
        SetSummary(iag + kIagBackedSummary, x, false);
        continue;
      }
      if (e.address == 0 || e.length != extentBlocks || e.address >= blockCount) CorruptInodeMap();
      backed += kInodesPerExtent;
      SetSummary(iag + kIagFullSummary, x, w == kNone);
      SetSummary(iag + kIagBackedSummary, x, true);
      freeInodes += kInodesPerExtent - static_cast<uint32_t>(std::popcount(w));
    }
    Common::StoreLe32(iag + kIagFreeInodes, freeInodes);
    Common::StoreLe32(iag + kIagFreeExtents, freeExtents);
    for (size_t link :
         {kIagInodeFree, kIagInodeFree + 4, kIagExtentFree, kIagExtentFree + 4, kIagFreeLink})
      Common::StoreLe32(iag + link, kNone);
    if (freeExtents == kExtentsPerIag) {
      Common::StoreLe32(iag + kIagFreeLink, freeIagHead);
      freeIagHead = k;
      continue;
    }
    uint8_t* entry = control + kImGroups + kGroupEntryBytes * group;
    // Pushes this IAG at the head of one of its group's lists.
    auto push = [&](size_t anchor, size_t links) {
      const uint32_t head = Common::LoadLe32(entry + anchor);
      Common::StoreLe32(iag + links, head);
      if (head != kNone) {
        if (head >= iags.size()) CorruptInodeMap();
        Common::StoreLe32(iags[head] + links + 4, k);
      }
      Common::StoreLe32(entry + anchor, k);
    };
    if (freeInodes > 0) {
      push(kGroupInodeFree, kIagInodeFree);
      Common::StoreLe32(entry + kGroupFree, Common::LoadLe32(entry + kGroupFree) + freeInodes);
      freeAll += freeInodes;
    }
    Common::StoreLe32(entry + kGroupInodes, Common::LoadLe32(entry + kGroupInodes) + backed);
    backedAll += backed;
    if (freeExtents > 0) push(kGroupExtentFree, kIagExtentFree);
  }
  Common::StoreLe32(control + kImFreeIag, freeIagHead);
  Common::StoreLe32(control + kImInodes, static_cast<uint32_t>(backedAll));
  Common::StoreLe32(control + kImFreeInodes, static_cast<uint32_t>(freeAll));
}

}  // namespace resizer::jfs
