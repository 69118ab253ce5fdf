// Control information of the allocation maps, checked as jfs_fsck checks
// it on a volume not in use: the block map's control page, the summary
// trees of the dmaps and of the summary pages above them, the groups past
// the last in both inode maps, the aggregate inode map's counts and
// summaries, the secondary aggregate inode map, the aggregate's own inodes
// and the bad-block inode's block count.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_inode_map_check.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

namespace {

constexpr uint32_t kBadBlockInode = 4;
constexpr uint32_t kCtlTreeNodes = 1365;
constexpr uint32_t kCtlFirstLeaf = 341;
constexpr uint32_t kDmTreeNodeCount = 341;
constexpr uint32_t kDmFirstLeaf = 85;
constexpr size_t kImGroupBytes = 16;
// The aggregate's inodes in use. Their secondary copies, and the secondary
// aggregate inode map, are not compared with the primaries: jfs_fsck names
// a copy that differs ("not a correct redundant copy") but calls the
// volume clean, the kernel reads the primaries, and a copy writes its own
// secondaries afresh.
constexpr uint32_t kAggregateInodes[] = {1, 2, 3, 4, 16};

}  // namespace

int8_t JFSProcessor::CheckDmapTree(const uint8_t* dmap) {
  // A dmap's tree: a leaf per persistent map word (jfs_fsck takes any
  // working map), its largest free run, joined as buddies and summed up to
  // the root.
  if (Common::LoadLe32(dmap + kDmTree) != kDmWords || Common::LoadLe32(dmap + kDmTree + 4) != 8 ||
      Common::LoadLe32(dmap + kDmTree + 8) != kDmFirstLeaf ||
      Common::LoadLe32(dmap + kDmTree + 12) != 4 || dmap[kDmTree + 16] != 5)
    throw CorruptBlockBitmap(OV_PLACE("CheckDmapTree"));
  int8_t tree[kDmTreeNodeCount];
  for (uint32_t w = 0; w < kDmWords; ++w)
    tree[kDmFirstLeaf + w] = DmapWordValue(Common::LoadLe32(dmap + kDmPersistMap + 4 * w));
  const int8_t root = BuildSummaryTree(tree, kDmWords, 5);
  if (std::memcmp(tree, dmap + kDmTreeNodes, kDmTreeNodeCount) != 0)
    throw CorruptBlockBitmap(OV_PLACE("CheckDmapTree"));
  return root;
}

int8_t JFSProcessor::CheckControlPage(const uint8_t* page, uint32_t level, const int8_t* roots,
                                      uint64_t count) {
  // A summary page's leaves are the roots of the trees below it, empty past
  // the last, joined as buddies and summed up its own tree.
  const int8_t smallest = static_cast<int8_t>(13 + 10 * level);
  if (Common::LoadLe32(page + kCtlLeaves) != kCtlLeafCount ||
      Common::LoadLe32(page + kCtlL2Leaves) != 10 ||
      Common::LoadLe32(page + kCtlLeafIndex) != kCtlFirstLeaf ||
      Common::LoadLe32(page + kCtlHeight) != 5 || static_cast<int8_t>(page[kCtlBudMin]) != smallest)
    throw CorruptBlockBitmap(OV_PLACE("CheckControlPage"));
  int8_t expected[kCtlTreeNodes];
  std::memset(expected, 0xFF, sizeof expected);
  std::memcpy(expected + kCtlFirstLeaf, roots, std::min<uint64_t>(count, kCtlLeafCount));
  const int8_t root = BuildSummaryTree(expected, kCtlLeafCount, smallest);
  if (std::memcmp(expected, page + kCtlTree, kCtlTreeNodes) != 0)
    throw CorruptBlockBitmap(OV_PLACE("CheckControlPage"));
  return root;
}

void JFSProcessor::CheckBlockMapControl(const Bitmap& disk, const std::vector<int8_t>& roots) {
  RawBuffer buffer;
  buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* page = buffer.Data();
  ReadPageAt(kBlockMapPos, page);
  const uint64_t groups = (blockCount + agSize - 1) / agSize;
  // The group size's place in the summary trees: the level whose leaves a
  // group spans, and the height, width and first node of its subtrees.
  const uint32_t l2AgSize = static_cast<uint32_t>(std::countr_zero(agSize));
  const uint32_t agLevel = agSize <= (uint64_t{1} << 23) ? 0 : 1;
  if (l2AgSize < 13 + 10 * agLevel || l2AgSize > 23 + 10 * agLevel)
    throw CorruptBlockBitmap(OV_PLACE("CheckBlockMapControl"));
  const uint32_t l2Nodes = l2AgSize - (13 + 10 * agLevel);
  const uint32_t agHeight = l2Nodes >> 1;
  const uint32_t agWidth = 1u << (l2Nodes - 2 * agHeight);
  uint32_t agStart = 0;
  for (uint32_t i = 5 - agHeight, n = 1; i > 0; --i, n <<= 2) agStart += n;
  const uint32_t maxLevel = blockCount > (uint64_t{1} << 23) ? 1 : 0;
  if (Common::LoadLe64(page + kBmBlocks) != blockCount ||
      Common::LoadLe32(page + kBmGroups) != groups ||
      Common::LoadLe32(page + kBmL2PerPage) !=
          static_cast<uint32_t>(std::countr_zero(BlocksPerPage())) ||
      Common::LoadLe64(page + kBmAgSize) != agSize ||
      Common::LoadLe32(page + kBmL2AgSize) != l2AgSize ||
      Common::LoadLe32(page + kBmMaxLevel) != maxLevel ||
      Common::LoadLe32(page + kBmAgLevel) != agLevel ||
      Common::LoadLe32(page + kBmAgHeight) != agHeight ||
      Common::LoadLe32(page + kBmAgWidth) != agWidth ||
      Common::LoadLe32(page + kBmAgStart) != agStart)
    throw CorruptBlockBitmap(OV_PLACE("CheckBlockMapControl"));
  // Each group's free count is the free blocks the dmaps give it; a group
  // past the last has none.
  uint64_t total = 0;
  uint64_t groupFree[kMaxGroups] = {};
  // The highest group with a block in use.
  uint32_t maxGroup = 0;
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    if (g < groups) {
      const uint64_t first = g * agSize, end = std::min(blockCount, first + agSize);
      groupFree[g] = end - first - CountSetBits(disk.Bytes(), first, end);
      if (groupFree[g] != end - first) maxGroup = g;
    }
    if (Common::LoadLe64(page + kBmAgFree + 8 * g) != groupFree[g])
      throw CorruptBlockBitmap(OV_PLACE("CheckBlockMapControl"));
    total += groupFree[g];
  }
  if (Common::LoadLe64(page + kBmFree) != total)
    throw CorruptBlockBitmap(OV_PLACE("CheckBlockMapControl"));
  // The highest group the control page calls in use, and the group it
  // prefers, are hints the kernel keeps as it allocates: jfs_fsck takes any
  // up to the highest group in use, and so does the check. (jfs_fsck also
  // takes a negative one, which the kernel will not mount.)
  if (Common::LoadLe32(page + kBmMaxGroup) > maxGroup ||
      Common::LoadLe32(page + kBmPrefGroup) > maxGroup)
    throw CorruptBlockBitmap(OV_PLACE("CheckBlockMapControl"));
  const int8_t largestFree = static_cast<int8_t>(page[kBmMaxFreeBuddy]);

  // The level-0 pages over the dmaps' roots, then (on a volume of more than
  // one level-0 page) the level-1 page over theirs. The kernel reads no
  // level above the control page's top one, nor does jfs_fsck.
  const uint64_t dmaps = (blockCount + kBlocksPerDmap - 1) / kBlocksPerDmap;
  if (roots.size() != dmaps) throw CorruptBlockBitmap(OV_PLACE("CheckBlockMapControl"));
  std::vector<int8_t> levelRoots;
  for (uint64_t first = 0; first < dmaps; first += kCtlLeafCount) {
    ReadPageAt(kBlockMapPos + kPageSize * (DmapPage(first) - 1), page);
    levelRoots.push_back(CheckControlPage(page, 0, roots.data() + first, dmaps - first));
  }
  int8_t top = levelRoots[0];
  if (maxLevel == 1) {
    ReadPageAt(kBlockMapPos + kPageSize * 2, page);
    top = CheckControlPage(page, 1, levelRoots.data(), levelRoots.size());
  }
  // The largest free run the control page names is the top tree's root.
  if (largestFree != top) throw CorruptBlockBitmap(OV_PLACE("CheckBlockMapControl"));
}

void JFSProcessor::CheckInodeMapControls() {
  RawBuffer buffer, secondary;
  buffer.Allocate(2 * kPageSize, static_cast<uint64_t>(sectorSize));
  secondary.Allocate(2 * kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* page = buffer.Data();
  // Groups past the last in the fileset's and the aggregate's inode maps
  // hold no inodes and head no free lists.
  const uint64_t groups = (blockCount + agSize - 1) / agSize;
  auto checkGroups = [&](const uint8_t* control) {
    for (uint64_t g = groups; g < kMaxGroups; ++g) {
      const uint8_t* group = control + kImGroups + kImGroupBytes * g;
      if (Common::LoadLe32(group) != 0xFFFFFFFFu || Common::LoadLe32(group + 4) != 0xFFFFFFFFu ||
          Common::LoadLe32(group + 8) != 0 || Common::LoadLe32(group + 12) != 0)
        throw CorruptInodeBitmap(OV_PLACE("CheckInodeMapControls"));
    }
  };
  ReadBlocks(inodeMapPages[0], BlocksPerPage(), page);
  checkGroups(page);
  // The aggregate inode map, and the place of its secondary copy, whose
  // IAG's first extent names the secondary table.
  ReadPageAt(kAggregateMapPos, page);
  ReadPageAt(kAggregateMapPos + kPageSize, page + kPageSize);
  checkGroups(page);
  // Its one IAG, number 0 in a group of the volume, its summaries and
  // counts, and the control page's counts and free lists.
  const uint64_t aggregateGroupStart = Common::LoadLe64(page + kPageSize + kIagGroupStart);
  if (Common::LoadLe32(page + kPageSize + kIagNumber) != 0 || aggregateGroupStart % agSize != 0 ||
      aggregateGroupStart >= blockCount)
    throw CorruptInodeBitmap(OV_PLACE("CheckInodeMapControls"));
  InodeMapTally tally;
  tally.Add(page + kPageSize, aggregateGroupStart / agSize, CheckIagSummaries(page + kPageSize));
  tally.Check(page, kInodeExtentBytes / BlockSize());
  // Its persistent map marks the aggregate's inodes in use and the
  // reserved inode 0, no others: jfs_fsck names any other map, with the
  // counts and summaries moved along with it or not.
  uint32_t inUse = 0x80000000u;
  for (uint32_t k : kAggregateInodes) inUse |= 0x80000000u >> k;
  if (Common::LoadLe32(page + kPageSize + kIagPersistMap) != inUse)
    throw CorruptInodeBitmap(OV_PLACE("CheckInodeMapControls"));
  const uint64_t at = metadataBlocks * BlockSize() - 24576;
  ReadPageAt(at, secondary.Data());
  ReadPageAt(at + kPageSize, secondary.Data() + kPageSize);

  // The aggregate's IAG names each table's own place, and no extent that
  // is not backed.
  for (uint32_t e = 1; e < kExtentsPerIag; ++e) {
    const bool backed =
        (Common::LoadLe32(page + kPageSize + kIagBackedSummary + 4 * (e / 32)) >> (31 - e % 32)) &
        1;
    if (!backed && LoadExtent(page + kPageSize + kIagExtents + 8 * e).address != 0)
      throw CorruptInodeBitmap(OV_PLACE("CheckInodeMapControls"));
  }
  const uint32_t tableBlocks = kInodeExtentBytes / BlockSize();
  const Extent primaryTable = LoadExtent(page + kPageSize + kIagExtents);
  const Extent secondaryTable = LoadExtent(secondary.Data() + kPageSize + kIagExtents);
  if (primaryTable.length != tableBlocks ||
      primaryTable.address != kAggregateTablePos / BlockSize() ||
      secondaryTable.length != tableBlocks ||
      secondaryTable.address != metadataBlocks - tableBlocks)
    throw CorruptInodeBitmap(OV_PLACE("CheckInodeMapControls"));

  // The aggregate's own inodes carry their numbers and the stamp the
  // inode map's inode carries, each table in its own place.
  const uint64_t secondaryTablePos = (metadataBlocks - tableBlocks) * BlockSize();
  for (uint32_t k : kAggregateInodes) {
    ReadPageAt(kAggregateTablePos + k * kInodeSize, page);
    ReadPageAt(secondaryTablePos + k * kInodeSize, secondary.Data());
    const Extent own = LoadExtent(page + kInoExtent);
    const Extent copy = LoadExtent(secondary.Data() + kInoExtent);
    if (Common::LoadLe32(page + kInoStamp) != inodeStamp_ ||
        Common::LoadLe32(page + kInoNumber) != k || own.length != tableBlocks ||
        own.address != kAggregateTablePos / BlockSize() || copy.length != tableBlocks ||
        copy.address != metadataBlocks - tableBlocks)
      throw CorruptInode(OV_PLACE("CheckInodeMapControls"));
  }

  // The bad-block inode owns the blocks its root maps, and no others.
  ReadPageAt(kAggregateTablePos + kBadBlockInode * kInodeSize, page);
  if (!IsFormattedSpecialInode(page)) throw CorruptInode(OV_PLACE("CheckInodeMapControls"));
  const uint8_t* root = page + kInoRoot;
  if (root[kXtFlag] & kBtLeaf) {
    const uint32_t next = Common::LoadLe16(root + kXtNextIndex);
    if (next < kXtFirstEntry || next > kXtRootEntries)
      throw CorruptInode(OV_PLACE("CheckInodeMapControls"));
    uint64_t blocks = 0;
    for (uint32_t k = kXtFirstEntry; k < next; ++k)
      blocks += LoadExtent(root + k * kXtEntryBytes + kXadExtent).length;
    if (Common::LoadLe64(page + kInoBlocks) != blocks)
      throw CorruptInode(OV_PLACE("CheckInodeMapControls"));
  }
}

}  // namespace resizer
