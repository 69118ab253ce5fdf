// Writers of a new JFS block map: the dmaps with their allocation words and
// summary trees, the control pages above them and the map's control page.
#include <algorithm>
#include <bit>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

namespace jfs {

namespace {

// Log2 of the largest free aligned run inside one byte of a map word.
int8_t ByteValue(uint8_t b) {
  // A set bit is an allocated block. The widest run is tested first: 0x0F gives 2 for its clear
  // upper half, while 0x5A gives 0 because no aligned pair is clear.
  if (b == 0) return 3;
  if ((b & 0xF0) == 0 || (b & 0x0F) == 0) return 2;
  for (int shift = 0; shift < 8; shift += 2)
    if (((b >> shift) & 3) == 0) return 1;
  return b == 0xFF ? -1 : 0;
}

}  // namespace

// A clear word is 5, a clear half 4, and otherwise the best of the four bytes decides, so
// 0x00FFFFFF gives 3.
int8_t DmapWordValue(uint32_t w) {
  if (w == 0) return 5;
  if ((w & 0xFFFF0000u) == 0 || (w & 0xFFFFu) == 0) return 4;
  int8_t v = -1;
  for (int shift = 0; shift < 32; shift += 8)
    v = std::max(v, ByteValue(static_cast<uint8_t>(w >> shift)));
  return v;
}

namespace {

// Blocks count from the top bit of each word: block 33 is mask 0x40000000 of word 1. Both maps
// take the bit so that they stay equal.
void SetMapBit(uint8_t* dmap, uint32_t i) {
  for (size_t map : {kDmWorkMap, kDmPersistMap}) {
    uint8_t* word = dmap + map + 4 * (i / 32);
    Common::StoreLe32(word, Common::LoadLe32(word) | (0x80000000u >> (i % 32)));
  }
}

}  // namespace

}  // namespace jfs

using namespace jfs;

// Joins buddies in place. Round k looks for pairs that both hold `smallest` + k: the left one
// grows by one and the right one drops to -1, so a free run is counted once. `leaves` must be a
// power of four; 256 leaves of 5 end in a root of 13.
int8_t JFSProcessor::BuildSummaryTree(int8_t* tree, uint32_t leaves, int8_t smallest) {
  const uint32_t first = (leaves - 1) / 3;
  int8_t* leaf = tree + first;
  const uint32_t levels = static_cast<uint32_t>(std::countr_zero(leaves));
  for (uint32_t k = 0; k < levels; ++k) {
    const uint32_t distance = 1u << k;
    const int8_t size = static_cast<int8_t>(smallest + k);
    for (uint32_t i = 0; i + distance < leaves; i += 2 * distance)
      if (leaf[i] == size && leaf[i + distance] == size) {
        leaf[i] = static_cast<int8_t>(size + 1);
        leaf[i + distance] = -1;
      }
  }
  // Inner nodes, level by level upward: the largest of four children.
  for (uint32_t begin = first; begin > 0;) {
    const uint32_t parentBegin = (begin - 1) / 4;
    for (uint32_t p = parentBegin; p < begin; ++p)
      tree[p] = std::max({tree[4 * p + 1], tree[4 * p + 2], tree[4 * p + 3], tree[4 * p + 4]});
    begin = parentBegin;
  }
  return tree[0];
}

// Must run before InitDmapControl, which reads these maps to fill the trees. Page 0 is left to
// InitBlockMapControl. Each dmap is set up as a full one; InitDmap trims a short last one.
void JFSProcessor::InitDmaps(uint8_t* map, uint64_t pages) {
  std::memset(map + kPageSize, 0, (pages - 1) * kPageSize);
  const uint64_t f = firstDataBlock;
  const uint64_t dmaps = (blockCount + kBlocksPerDmap - 1) / kBlocksPerDmap;
  for (uint64_t n = 0; n < dmaps; ++n) {
    uint8_t* dmap = map + kPageSize * DmapPage(n);
    Common::StoreLe32(dmap + kDmBlocks, kBlocksPerDmap);
    const uint64_t begin = n * kBlocksPerDmap;
    const uint64_t allocated = f <= begin ? 0 : std::min<uint64_t>(f - begin, kBlocksPerDmap);
    Common::StoreLe32(dmap + kDmFree, static_cast<uint32_t>(kBlocksPerDmap - allocated));
    for (uint32_t i = 0; i < allocated; ++i) SetMapBit(dmap, i);
  }
}

void JFSProcessor::InitBlockMapControl(uint8_t* page, int8_t maxFreeBuddy) {
  std::memset(page, 0, kPageSize);
  const uint32_t l2ag = static_cast<uint32_t>(std::countr_zero(agSize));
  const uint32_t groups = static_cast<uint32_t>((blockCount + agSize - 1) / agSize);
  const uint32_t maxLevel = blockCount > (uint64_t{1} << 23) ? 1 : 0;
  const uint32_t agLevel = agSize > (1u << 23) ? 1 : 0;
  // The group size must be a power of two of at least 8192 blocks, or this subtraction wraps.
  // Groups of 65536 blocks give rest 3, height 1, width 2 and start 85: two nodes one level above
  // the leaves.
  const uint32_t rest = l2ag - 13 - 10 * agLevel;
  const uint32_t height = rest / 2;
  const uint64_t used = CountSetBits(usedBlocks.Bytes(), 0, blockCount);
  uint64_t highest = 0;
  for (uint64_t i = blockCount; i-- > 0;)
    if (usedBlocks.Get(i)) {
      highest = i;
      break;
    }
  Common::StoreLe64(page + kBmBlocks, blockCount);
  Common::StoreLe64(page + kBmFree, blockCount - used);
  Common::StoreLe32(page + kBmL2PerPage, static_cast<uint32_t>(std::countr_zero(BlocksPerPage())));
  Common::StoreLe32(page + kBmGroups, groups);
  Common::StoreLe32(page + kBmMaxLevel, maxLevel);
  Common::StoreLe32(page + kBmMaxGroup, static_cast<uint32_t>(highest / agSize));
  Common::StoreLe32(page + kBmPrefGroup, 0);
  Common::StoreLe32(page + kBmAgLevel, agLevel);
  Common::StoreLe32(page + kBmAgHeight, height);
  Common::StoreLe32(page + kBmAgWidth, 1u << (rest % 2));
  Common::StoreLe32(page + kBmAgStart, ((1u << (2 * (5 - height))) - 1) / 3);
  Common::StoreLe32(page + kBmL2AgSize, l2ag);
  for (uint32_t i = 0; i < groups; ++i) {
    const uint64_t begin = uint64_t{i} * agSize;
    // The last group may be short; cutting it at the volume's end keeps the group counts summing
    // to the total above.
    const uint64_t end = std::min<uint64_t>(begin + agSize, blockCount);
    Common::StoreLe64(page + kBmAgFree + 8 * i,
                      (end - begin) - CountSetBits(usedBlocks.Bytes(), begin, end));
  }
  Common::StoreLe64(page + kBmAgSize, agSize);
  page[kBmMaxFreeBuddy] = static_cast<uint8_t>(maxFreeBuddy);
}

void JFSProcessor::InitDmap(uint8_t* dmap, uint64_t first, uint64_t count) {
  // Blocks past the volume's end are marked allocated so that no tree offers them: a dmap of 5000
  // blocks sets bits 5000 to 8191 and loses 3192 from its free count. A second call on the same
  // page would lower that count again.
  if (count < kBlocksPerDmap) {
    for (uint32_t i = static_cast<uint32_t>(count); i < kBlocksPerDmap; ++i) SetMapBit(dmap, i);
    Common::StoreLe32(dmap + kDmBlocks, static_cast<uint32_t>(count));
    const uint32_t freeCount = Common::LoadLe32(dmap + kDmFree);
    const uint32_t missing = kBlocksPerDmap - static_cast<uint32_t>(count);
    Common::StoreLe32(dmap + kDmFree, freeCount > missing ? freeCount - missing : 0);
  }
  Common::StoreLe64(dmap + kDmStart, first);
  Common::StoreLe32(dmap + kDmTree, kDmWords);
  Common::StoreLe32(dmap + kDmTree + 4, 8);
  Common::StoreLe32(dmap + kDmTree + 8, 85);
  Common::StoreLe32(dmap + kDmTree + 12, 4);
  dmap[kDmTree + 16] = 5;
  int8_t* tree = reinterpret_cast<int8_t*>(dmap + kDmTreeNodes);
  // Only the leaves are set, once the bits above are final; InitDmapControl has the inner nodes
  // built.
  for (uint32_t w = 0; w < kDmWords; ++w)
    tree[85 + w] = DmapWordValue(Common::LoadLe32(dmap + kDmWorkMap + 4 * w));
}

// Takes pages depth first: its own control page, then everything under each leaf in turn,
// advancing the shared `pageIndex`. That order has to agree with DmapPage, by which InitDmaps has
// already placed the maps. The returned root becomes a leaf one level up.
int8_t JFSProcessor::InitDmapControl(uint8_t* map, uint32_t level, uint64_t first, uint64_t count,
                                     uint64_t* pageIndex) {
  uint8_t* control = map + kPageSize * *pageIndex;
  ++*pageIndex;
  const int8_t smallest = static_cast<int8_t>(13 + 10 * level);
  Common::StoreLe32(control + kCtlLeaves, kCtlLeafCount);
  Common::StoreLe32(control + kCtlL2Leaves, 10);
  Common::StoreLe32(control + kCtlLeafIndex, 341);
  Common::StoreLe32(control + kCtlHeight, 5);
  control[kCtlBudMin] = static_cast<uint8_t>(smallest);
  int8_t* tree = reinterpret_cast<int8_t*>(control + kCtlTree);
  // Leaves beyond the volume keep -1, nothing free.
  std::memset(tree + 341, 0xFF, kCtlLeafCount);
  const uint64_t span = uint64_t{1} << (13 + 10 * level);
  for (uint32_t j = 0; j < kCtlLeafCount && count > 0; ++j) {
    const uint64_t n = std::min(span, count);
    if (level > 0) {
      tree[341 + j] = InitDmapControl(map, level - 1, first, n, pageIndex);
    } else {
      uint8_t* dmap = map + kPageSize * *pageIndex;
      ++*pageIndex;
      InitDmap(dmap, first, n);
      tree[341 + j] = BuildSummaryTree(reinterpret_cast<int8_t*>(dmap + kDmTreeNodes), kDmWords, 5);
    }
    first += n;
    count -= n;
  }
  return BuildSummaryTree(tree, kCtlLeafCount, smallest);
}

}  // namespace resizer
