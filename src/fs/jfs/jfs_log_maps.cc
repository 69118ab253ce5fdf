// JFS log replay, last steps: the fileset inode map and the block map
// rebuilt from their persistent maps inside the page cache.
#include <algorithm>
#include <bit>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_log.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer::jfs {

namespace {

[[noreturn]] void CorruptBlockMap() {
  throw CorruptBlockBitmap(OV_PLACE("UpdateBmap"));
}

}  // namespace

void LogProcessor::UpdateImap() {
  const size_t iags = p_.inodeMapPages.size() - 1;
  std::vector<uint8_t*> pages;
  // IagPage also clears the working maps of IAGs that no record touched, so the rebuild finds each
  // one in the same state.
  for (uint32_t k = 0; k < iags; ++k) pages.push_back(IagPage(k));
  RebuildInodeMap(GetPage(p_.inodeMapPages[0]), pages, p_.agSize, kInodeExtentBytes / blockSize_,
                  p_.blockCount, [this](const Extent& e) { MarkExtent(e, false); });
}

// Works from the bottom up: each dmap's tree is built from its bitmap, the dmap roots become
// leaves of a level-0 control page, and the roots of those pages feed the top page on large
// volumes. The free counts are added to what the caller passes in, so they must start at zero.
void LogProcessor::RebuildDmaps(uint64_t dmaps, std::vector<uint64_t>& groupFree,
                                uint64_t* totalFree, int8_t* rootOut) {
  const uint64_t mapBlock = kBlockMapPos / blockSize_;
  const uint64_t blocks = p_.blockCount;
  std::vector<int8_t> level0Roots;
  for (uint64_t first = 0; first < dmaps; first += kCtlLeafCount) {
    // A control page lies directly before the first dmap it covers.
    uint8_t* control = GetPage(mapBlock + (DmapPage(first) - 1) * blocksPerPage_);
    // The 341 nodes above the leaves are 1 + 4 + 16 + 64 + 256, so the leaves start at that index.
    if (Common::LoadLe32(control + kCtlLeafIndex) != 341) CorruptBlockMap();
    int8_t* leaves = reinterpret_cast<int8_t*>(control + kCtlTree + 341);
    // 0xFF is -1 as a signed level and stays in the leaves that have no dmap.
    std::memset(leaves, 0xFF, kCtlLeafCount);
    for (uint64_t n = first; n < std::min<uint64_t>(dmaps, first + kCtlLeafCount); ++n) {
      uint8_t* dmap = GetPage(mapBlock + DmapPage(n) * blocksPerPage_);
      // A dmap tree has 85 inner nodes, 1 + 4 + 16 + 64, in front of its leaves.
      if (Common::LoadLe32(dmap + kDmTree + 8) != 85) CorruptBlockMap();
      const uint64_t start = n * kBlocksPerDmap;
      const uint32_t count =
          static_cast<uint32_t>(std::min<uint64_t>(kBlocksPerDmap, blocks - start));
      uint32_t used = 0;
      int8_t* tree = reinterpret_cast<int8_t*>(dmap + kDmTreeNodes);
      for (uint32_t w = 0; w < kDmWords; ++w) {
        // With 100 blocks in the dmap, word 3 gets bits 4 to 31 set and the words after it are
        // filled completely.
        uint32_t word = Common::LoadLe32(dmap + kDmPersistMap + 4 * w);
        // Blocks past the end of the volume stay allocated.
        for (uint32_t b = std::max(count, 32 * w); b < 32 * (w + 1); ++b)
          word |= 0x80000000u >> (b % 32);
        Common::StoreLe32(dmap + kDmPersistMap + 4 * w, word);
        // From here on the working map is a copy of the allocation state and no longer the record
        // of decided blocks, so MarkExtent must not run on this dmap afterwards.
        Common::StoreLe32(dmap + kDmWorkMap + 4 * w, word);
        used += static_cast<uint32_t>(std::popcount(word));
        tree[85 + w] = DmapWordValue(word);
      }
      const uint32_t freeCount = kBlocksPerDmap - used;
      Common::StoreLe32(dmap + kDmBlocks, count);
      Common::StoreLe32(dmap + kDmFree, freeCount);
      Common::StoreLe64(dmap + kDmStart, start);
      // The last argument is the log2 of the blocks one leaf covers: 5 for a 32-block word here,
      // 13 for a dmap of 8192 blocks and 23 for a control page of 1024 dmaps.
      leaves[n - first] = JFSProcessor::BuildSummaryTree(tree, kDmWords, 5);
      // The whole dmap is credited to the group it starts in, which requires groups made of whole
      // dmaps.
      groupFree[start / p_.agSize] += freeCount;
      *totalFree += freeCount;
    }
    level0Roots.push_back(JFSProcessor::BuildSummaryTree(
        reinterpret_cast<int8_t*>(control + kCtlTree), kCtlLeafCount, 13));
  }
  *rootOut = level0Roots[0];
  // One level-0 page covers 1024 dmaps of 8192 blocks, which is 2^23 blocks; up to that size its
  // root is already the root of the map.
  if (blocks <= (uint64_t{1} << 23)) return;
  uint8_t* top = GetPage(mapBlock + 2 * blocksPerPage_);
  if (Common::LoadLe32(top + kCtlLeafIndex) != 341) CorruptBlockMap();
  int8_t* leaves = reinterpret_cast<int8_t*>(top + kCtlTree + 341);
  std::memset(leaves, 0xFF, kCtlLeafCount);
  for (size_t j = 0; j < level0Roots.size() && j < kCtlLeafCount; ++j) leaves[j] = level0Roots[j];
  *rootOut =
      JFSProcessor::BuildSummaryTree(reinterpret_cast<int8_t*>(top + kCtlTree), kCtlLeafCount, 23);
}

// Runs last in the replay: it derives the whole map control page from the rebuilt dmaps and keeps
// none of its old contents.
void LogProcessor::UpdateBmap() {
  const uint64_t blocks = p_.blockCount;
  const uint32_t agSize = p_.agSize;
  const uint64_t dmaps = (blocks + kBlocksPerDmap - 1) / kBlocksPerDmap;
  const uint32_t groups = static_cast<uint32_t>((blocks + agSize - 1) / agSize);
  std::vector<uint64_t> groupFree(groups);
  uint64_t totalFree = 0;
  int8_t root = 0;
  RebuildDmaps(dmaps, groupFree, &totalFree, &root);

  uint8_t* page = GetPage(kBlockMapPos / blockSize_);
  std::memset(page, 0, kPageSize);
  uint32_t maxGroup = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    const uint64_t size = std::min<uint64_t>(agSize, blocks - uint64_t{g} * agSize);
    // maxGroup ends as the highest group with a block in use. The last group may be short, so it
    // is compared with its real size.
    if (groupFree[g] != size) maxGroup = g;
  }
  uint64_t above = 0;
  for (uint32_t g = maxGroup + 1; g < groups; ++g) above += groupFree[g];
  // The wholly free groups above maxGroup are left out of the average. Free counts of 10, 40 and
  // 30 with all groups in use average 26, which makes group 1 the preferred one.
  const uint64_t average = (totalFree - above) / (maxGroup + 1);
  uint32_t preferred = 0;
  while (preferred <= maxGroup && groupFree[preferred] < average) ++preferred;
  if (preferred >= groups) CorruptBlockMap();
  const uint32_t l2ag = static_cast<uint32_t>(std::countr_zero(agSize));
  const uint32_t agLevel = agSize > (1u << 23) ? 1 : 0;
  // These fields locate the tree level whose nodes describe a group. For groups of 2^15 blocks
  // rest is 2, height 1, width 1 and the start index 255 / 3 = 85, the first node of the level
  // where each node covers four dmaps. For 2^16 blocks the width becomes 2.
  const uint32_t rest = l2ag - 13 - 10 * agLevel;
  const uint32_t height = rest / 2;
  Common::StoreLe64(page + kBmBlocks, blocks);
  Common::StoreLe64(page + kBmFree, totalFree);
  Common::StoreLe32(page + kBmL2PerPage, static_cast<uint32_t>(std::countr_zero(blocksPerPage_)));
  Common::StoreLe32(page + kBmGroups, groups);
  Common::StoreLe32(page + kBmMaxLevel, blocks > (uint64_t{1} << 23) ? 1 : 0);
  Common::StoreLe32(page + kBmMaxGroup, maxGroup);
  Common::StoreLe32(page + kBmPrefGroup, preferred);
  Common::StoreLe32(page + kBmAgLevel, agLevel);
  Common::StoreLe32(page + kBmAgHeight, height);
  Common::StoreLe32(page + kBmAgWidth, 1u << (rest % 2));
  Common::StoreLe32(page + kBmAgStart, ((1u << (2 * (5 - height))) - 1) / 3);
  Common::StoreLe32(page + kBmL2AgSize, l2ag);
  for (uint32_t g = 0; g < groups; ++g) Common::StoreLe64(page + kBmAgFree + 8 * g, groupFree[g]);
  Common::StoreLe64(page + kBmAgSize, agSize);
  page[kBmMaxFreeBuddy] = static_cast<uint8_t>(root);
}

// Marks the slots reachable from the sorted table and chains the others in ascending order. The
// entries must be complete by now, since a slot missed here would be handed out as free.
void InitDtreeFreeList(uint8_t* node, bool root, uint32_t blockSize) {
  // A count of 0xFF gets an empty list, whose head is -1, and the entries are not looked at.
  if (node[kDtCount] == 0xFF) {
    node[kDtFreeCount] = 0;
    node[kDtFreeList] = 0xFF;
    return;
  }
  uint32_t slots = kDtRootSlots;
  const uint8_t* table = node + kDtRootTable;
  // A page's sorted table holds a byte for every slot of the page, however
  // few entries it has yet: its slots are never free.
  uint32_t tableSlots = 0;
  if (!root) {
    const uint64_t bytes = uint64_t{LoadExtent(node + kDtSelf).length} * blockSize;
    if (bytes < 512 || bytes > kPageSize) throw CorruptDirectory(OV_PLACE("InitDtreeFreeList"));
    slots = static_cast<uint32_t>(bytes / kDtSlotBytes);
    // With 32-byte slots a 4096-byte page has 128 slots and its table of 128 bytes takes 4 of
    // them.
    tableSlots = (slots + kDtSlotBytes - 1) / kDtSlotBytes;
    if (node[kDtTableSlot] == 0 || node[kDtTableSlot] + tableSlots > slots ||
        node[kDtCount] > slots)
      throw CorruptDirectory(OV_PLACE("InitDtreeFreeList"));
    table = node + node[kDtTableSlot] * kDtSlotBytes;
  }
  std::vector<bool> used(slots, false);
  // Slot 0 holds the node header.
  used[0] = true;
  for (uint32_t k = 0; k < tableSlots; ++k) used[node[kDtTableSlot] + k] = true;
  const bool leaf = (node[kDtFlag] & kBtLeaf) != 0;
  for (uint32_t i = 0; i < node[kDtCount]; ++i) {
    int32_t s = static_cast<int8_t>(table[i]);
    // A slot that is already used belongs to two names or closes a loop; refusing it also
    // guarantees that the chain walk below ends.
    if (s < 0 || static_cast<uint32_t>(s) >= slots || used[s])
      throw CorruptDirectory(OV_PLACE("InitDtreeFreeList"));
    used[s] = true;
    // The link to the next slot sits at byte 4 of a leaf entry, at byte 8 of an inner entry and at
    // byte 0 of the slots that continue a name.
    int32_t next = static_cast<int8_t>(node[s * kDtSlotBytes + (leaf ? 4 : 8)]);
    while (next != -1) {
      if (next < 0 || static_cast<uint32_t>(next) >= slots || used[next])
        throw CorruptDirectory(OV_PLACE("InitDtreeFreeList"));
      used[next] = true;
      next = static_cast<int8_t>(node[next * kDtSlotBytes]);
    }
  }
  int32_t first = -1, previous = -1;
  uint32_t freeCount = 0;
  // In a root of 9 slots with 0, 1 and 4 in use, the list becomes 2, 3, 5, 6, 7, 8 with a count of
  // 6. Only the first byte of a free slot is changed.
  for (uint32_t s = 1; s < slots; ++s) {
    if (used[s]) continue;
    if (previous < 0)
      first = static_cast<int32_t>(s);
    else
      node[previous * kDtSlotBytes] = static_cast<uint8_t>(s);
    previous = static_cast<int32_t>(s);
    ++freeCount;
  }
  if (previous >= 0) node[previous * kDtSlotBytes] = 0xFF;
  node[kDtFreeCount] = static_cast<uint8_t>(freeCount);
  // Without a free slot first is still -1 and is stored as 0xFF, the end mark.
  node[kDtFreeList] = static_cast<uint8_t>(first);
}

}  // namespace resizer::jfs
