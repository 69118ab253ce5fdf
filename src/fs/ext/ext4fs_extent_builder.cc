// Building an ext4 extent tree for a list of extents: how many tree blocks
// n extents need, the leaf entry of one extent, and the builder that fills
// the root in the inode and writes the nodes below it level by level.
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/ext/ext4fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

constexpr uint32_t kExtentsFlag = 0x80000;
constexpr uint16_t kExtentMagic = 0xF30A;

uint64_t Power(uint64_t base, uint32_t exponent) {
  uint64_t r = 1;
  while (exponent-- > 0) r *= base;
  return r;
}

// The entries a node below the root holds.
uint64_t NodeCapacity(uint32_t blockSize) {
  // Twelve bytes go to the header and twelve to each entry: 84 entries in a 1024-byte block, 340
  // in a 4096-byte one. The mask keeps the result within the header's 16-bit capacity field.
  return ((blockSize - 12) / 12) & 0xFFFF;
}

void PutHeader(uint8_t* node, uint32_t capacity, uint32_t depth) {
  Common::StoreLe16(node, kExtentMagic);
  // The entry count starts at zero; flush in Build stores the real one once the node is filled.
  Common::StoreLe16(node + 2, 0);
  Common::StoreLe16(node + 4, static_cast<uint16_t>(capacity));
  Common::StoreLe16(node + 6, static_cast<uint16_t>(depth));
  Common::StoreLe32(node + 8, 0);
}

}  // namespace

// The 16-bit length field also carries the uninitialised mark, as an added 32768. A written extent
// may therefore reach 32768 blocks, but an uninitialised one stops at 32767, since one more would
// overflow the field to 0.
void ConvertExt(const Extent& e, uint8_t* entry) {
  if ((!e.uninitialised && e.length > 32768) || (e.uninitialised && e.length > 32767))
    ThrowInternal("Internal error: invalid extent length", OV_PLACE("ConvertExt"));
  Common::StoreLe32(entry, static_cast<uint32_t>(e.logical));
  Common::StoreLe16(entry + 4, static_cast<uint16_t>(e.length + (e.uninitialised ? 32768 : 0)));
  Common::StoreLe16(entry + 6, static_cast<uint16_t>(e.physical >> 32));
  Common::StoreLe32(entry + 8, static_cast<uint32_t>(e.physical));
}

Extent ExtentFromEntry(const uint8_t* entry) {
  const uint32_t raw = Common::LoadLe16(entry + 4);
  Extent x;
  x.logical = Common::LoadLe32(entry);
  x.physical = uint64_t{Common::LoadLe16(entry + 6)} << 32 | Common::LoadLe32(entry + 8);
  // Exactly 32768 is a written extent of full length, so the comparison must stay strict. A raw
  // 40000 is an uninitialised extent of 7232 blocks.
  x.uninitialised = raw > 32768;
  x.length = x.uninitialised ? raw - 32768 : raw;
  return x;
}

// Starts from a full tree of the smallest sufficient depth and takes away, level by level from the
// leaves up, the nodes that the missing extents leave empty. With 1024-byte blocks (d = 84) and n
// = 400, depth is 2 and a full tree has 4 + 336 = 340 nodes; 27824 spare extents empty 331 leaves,
// and those empty 3 index nodes, which leaves 6 blocks: 5 leaves and 1 index node.
uint64_t ExtentTreeBlocks(uint64_t n, uint32_t blockSize, uint32_t* depth) {
  *depth = 0;
  // Up to four extents fit in the root inside the inode, so no block is needed and the depth stays
  // 0.
  if (n <= 4) return 0;
  const uint64_t d = NodeCapacity(blockSize);
  uint32_t L = 1;
  while (n > 4 * Power(d, L)) ++L;
  uint64_t s = 0;
  for (uint32_t j = 0; j < L; ++j) s += 4 * Power(d, j);
  uint64_t x = 4 * Power(d, L) - n;
  for (uint32_t j = 0; j < L; ++j) {
    x /= d;
    s -= x;
  }
  *depth = L;
  return s & 0xFFFFFFFFu;
}

Ext4fsProcessor::ExtentsIndirectsBuilder::ExtentsIndirectsBuilder(Ext4fsProcessor* p,
                                                                  uint8_t* inodeRecord,
                                                                  const ExtentList* list, bool dry)
    : IndirectsBuilder(p, inodeRecord, list, dry) {
  if ((Common::LoadLe32(inodeRecord + 32) & kExtentsFlag) == 0)
    ThrowInternal("Internal error: only extents inodes are supported here",
                  OV_PLACE("ExtentsIndirectsBuilder"));
  // This also sets depth_, so Build relies on the list keeping the same number of extents until it
  // runs.
  required_ = ExtentTreeBlocks(list->Count(), p->blockSize, &depth_);
}

// The blocks are used level by level from the root's children down to the leaves. Parents are
// written before their children, so child addresses are worked out from levelStart, and flush must
// take the blocks in that same order.
void Ext4fsProcessor::ExtentsIndirectsBuilder::Build(const uint64_t* blocks, uint64_t count) {
  if (count != required_)
    ThrowInternal("Internal error: invalid amount of indirects given", OV_PLACE("Build"));
  const uint32_t bs = processor->blockSize, L = depth_;
  const uint64_t d = NodeCapacity(bs), n = source->Count();
  // levelStart[j]: the array index of the first node of level j (j >= 1);
  // a node of level j covers d^(L - j + 1) extents.
  std::vector<uint64_t> levelStart(L + 2, 0);
  // For 400 extents and d = 84, level 1 has one node and level 2 has five, so levelStart[2] is 1
  // and levelStart[3] is 6.
  for (uint32_t j = 1; j <= L; ++j) {
    const uint64_t span = Power(d, L - j + 1);
    levelStart[j + 1] = levelStart[j] + (n + span - 1) / span;
  }
  std::vector<uint8_t> node(bs);
  uint64_t used = 0;
  for (uint32_t i = 0; i <= L; ++i) {
    // The root is the 60 bytes at offset 40 of the inode: a header and four entries.
    uint8_t* buffer = i == 0 ? inode + 40 : node.data();
    const uint64_t capacity = i == 0 ? 4 : d, bytes = i == 0 ? 60 : bs;
    uint64_t entries = 0;
    auto start = [&] {
      std::memset(buffer, 0, bytes);
      PutHeader(buffer, static_cast<uint32_t>(capacity), L - i);
      entries = 0;
    };
    auto flush = [&] {
      Common::StoreLe16(buffer + 2, static_cast<uint16_t>(entries));
      // The root is filled in place in the inode and takes no block from the list.
      if (i == 0) return;
      if (used >= count)
        ThrowInternal("Internal error: invalid amount of indirects given", OV_PLACE("Build"));
      ProcessBlock(blocks[used++], buffer);
      ++blocksCounted;
    };
    auto next = [&]() -> uint8_t* {
      // A full node is flushed only when another entry is due, so a level that ends exactly on a
      // full node does not start an empty one.
      if (entries == capacity) {
        flush();
        start();
      }
      return buffer + 12 + 12 * entries++;
    };
    start();
    if (i < L) {
      // A child of this level covers e extents, and its index entry takes the logical start of the
      // first of them, extent k * e.
      const uint64_t e = Power(d, L - i);
      for (uint64_t k = 0; k * e < n; ++k) {
        uint8_t* entry = next();
        const uint64_t child = blocks[levelStart[i + 1] + k];
        Common::StoreLe32(entry,
                          static_cast<uint32_t>(source->Get(static_cast<uint32_t>(k * e)).logical));
        Common::StoreLe32(entry + 4, static_cast<uint32_t>(child));
        Common::StoreLe16(entry + 8, static_cast<uint16_t>(child >> 32));
      }
    } else {
      for (uint64_t k = 0; k < n; ++k) ConvertExt(source->Get(static_cast<uint32_t>(k)), next());
    }
    // The root is completed even for an empty list, so that the inode keeps a valid header with no
    // entries.
    if (i == 0 || entries != 0) flush();
  }
  // Checks that the nodes written level by level match the count ExtentTreeBlocks worked out by
  // formula.
  if (used != required_)
    ThrowInternal("Internal error: some allocated blocks are left unused", OV_PLACE("Build"));
}

void Ext4fsProcessor::BuildIndirects(uint8_t* inode, const ExtentList& list, const uint64_t* blocks,
                                     uint64_t count, bool dryRun) {
  // The inode's own flag decides here, as a volume with the extents feature can still hold
  // block-mapped inodes.
  if ((Common::LoadLe32(inode + 32) & kExtentsFlag) == 0)
    return Ext2fsProcessor::BuildIndirects(inode, list, blocks, count, dryRun);
  ExtentsIndirectsBuilder builder(this, inode, &list, dryRun);
  builder.Build(blocks, count);
}

uint64_t Ext4fsProcessor::BlocksWithIndirects(uint64_t n) {
  if ((features & kExtExtents) == 0) return Ext2fsProcessor::BlocksWithIndirects(n);
  uint32_t depth = 0;
  // Counts every block as an extent of its own, which gives the largest tree n blocks can need.
  return n + ExtentTreeBlocks(n, blockSize, &depth);
}

uint64_t Ext4fsProcessor::TotalBlockCount(const ExtentList& list) {
  if ((features & kExtExtents) == 0) return Ext2fsProcessor::TotalBlockCount(list);
  uint32_t depth = 0;
  // The tree's size depends on the number of extents, not on the blocks they map.
  return list.BlockTotal() + ExtentTreeBlocks(list.Count(), blockSize, &depth);
}

}  // namespace resizer
