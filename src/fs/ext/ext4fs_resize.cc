// Extent trees during a resize: a tree whose remapped extents still fit its
// nodes is rewritten in place (index entries get their children's new
// blocks, leaf entries are split where their blocks part); one that no
// longer fits is found before the first write and rebuilt from the moved
// copies of its old nodes, which it reuses (freeing those it no longer
// needs), plus the extra blocks the plan set aside.
#include <algorithm>
#include <vector>

#include "common/byte_order.h"
#include "fs/ext/ext4fs_processor.h"
#include "fs/ext/ext_resize.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

constexpr uint32_t kExtentsFlag = 0x80000, kHugeFileFlag = 0x40000;
constexpr uint16_t kExtentMagic = 0xF30A;

bool ExtentMapped(const uint8_t* inode) {
  return (Common::LoadLe32(inode + 32) & kExtentsFlag) != 0;
}

uint64_t Child(const uint8_t* entry) {
  return uint64_t{Common::LoadLe16(entry + 8)} << 32 | Common::LoadLe32(entry + 4);
}

// A node's header, checked against the bytes it has; the entry count.
uint32_t NodeEntries(const uint8_t* node, uint32_t bytes, uint32_t* capacity, uint32_t* depth) {
  const uint32_t entries = Common::LoadLe16(node + 2);
  *capacity = Common::LoadLe16(node + 4);
  *depth = Common::LoadLe16(node + 6);
  if (Common::LoadLe16(node) != kExtentMagic || entries > *capacity ||
      12u + 12u * *capacity > bytes)
    ThrowInternal("Internal error: invalid extent header", OV_PLACE("UpdateExtents"));
  return entries;
}

}  // namespace

void Ext4fsProcessor::MarkBlockUsed(uint64_t block, const uint8_t* inode) {
  Ext2fsProcessor::MarkBlockUsed(block, inode);
  if ((features & kExtExtents) == 0 || ExtentMapped(inode)) return;
  if (indirectMapped.Count() != blockCount) indirectMapped.Init(blockCount);
  indirectMapped.Set(block, true);
}

void Ext4fsProcessor::AccountInodeOverhead(uint64_t treeBlocks, uint64_t dataBlocks,
                                           const uint8_t* inode) {
  if (!ExtentMapped(inode)) return;
  uint32_t depth = 0;
  const uint64_t worst = ExtentTreeBlocks(dataBlocks, blockSize, &depth);
  if (worst > treeBlocks) extraExtentBlocks += worst - treeBlocks;
}

void Ext4fsProcessor::RemapIndirectBlock(const ExtResize& r, uint64_t block, uint8_t* data) {
  if ((features & kExtExtents) == 0 ||
      (block < indirectMapped.Count() && indirectMapped.Get(block)))
    return Ext2fsProcessor::RemapIndirectBlock(r, block, data);
  UpdateExtents(r, data, blockSize);
}

void Ext4fsProcessor::RemapInodeBlockMap(ExtResize& r, uint8_t* inode, uint32_t index) {
  if (!ExtentMapped(inode)) return Ext2fsProcessor::RemapInodeBlockMap(r, inode, index);
  if (r.Rebuilt(index)) return RebuildExtentTree(r, inode);
  UpdateExtents(r, inode + 40, 60);
}

void Ext4fsProcessor::UpdateExtents(const ExtResize& r, uint8_t* node, uint32_t bytes) {
  uint32_t capacity = 0, depth = 0;
  const uint32_t entries = NodeEntries(node, bytes, &capacity, &depth);
  if (depth > 0) {
    for (uint32_t i = 0; i < entries; ++i) {
      uint8_t* e = node + 12 + 12 * i;
      const uint64_t child = r.RemapBlock(Child(e));
      Common::StoreLe32(e + 4, static_cast<uint32_t>(child));
      Common::StoreLe16(e + 8, static_cast<uint16_t>(child >> 32));
    }
    return;
  }
  std::vector<Extent> runs;
  for (uint32_t i = 0; i < entries; ++i) {
    const Extent x = ExtentFromEntry(node + 12 + 12 * i);
    uint64_t logical = x.logical;
    r.RemapRun(x.physical, x.length, [&](uint64_t first, uint64_t n) {
      runs.push_back(Extent{logical, first, static_cast<uint32_t>(n), x.uninitialised});
      logical += n;
    });
  }
  if (runs.size() > capacity)
    ThrowInternal("Internal error: indirect block contents can't be remapped inplace",
                  OV_PLACE("UpdateExtents"));
  Common::StoreLe16(node + 2, static_cast<uint16_t>(runs.size()));
  for (size_t i = 0; i < runs.size(); ++i) ConvertExt(runs[i], node + 12 + 12 * i);
}

bool Ext4fsProcessor::ExtentTreeOverflows(const ExtResize& r, const uint8_t* inode,
                                          std::vector<uint64_t>* tree, uint64_t* needed) {
  if (!ExtentMapped(inode) || !HasDataBlocks(inode)) return false;
  bool overflow = false;
  uint64_t extents = 0;
  auto walk = [&](auto& self, const uint8_t* node, uint32_t bytes) -> void {
    uint32_t capacity = 0, depth = 0;
    const uint32_t entries = NodeEntries(node, bytes, &capacity, &depth);
    if (depth > 0) {
      RawBuffer child;
      child.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
      for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t b = Child(node + 12 + 12 * i);
        if (b >= blockCount) throw InvalidBlockList(OV_PLACE("FindFragmentedInodes"));
        tree->push_back(b);
        ReadBlocks(b, 1, child.Data());
        self(self, child.Data(), blockSize);
      }
      return;
    }
    uint64_t runs = 0;
    for (uint32_t i = 0; i < entries; ++i) {
      const Extent x = ExtentFromEntry(node + 12 + 12 * i);
      r.RemapRun(x.physical, x.length, [&](uint64_t, uint64_t) { ++runs; });
    }
    if (runs > capacity) overflow = true;
    extents += runs;
  };
  walk(walk, inode + 40, 60);
  uint32_t depth = 0;
  *needed = ExtentTreeBlocks(extents, blockSize, &depth);
  return overflow;
}

// The old tree is read from the destination copies of its nodes (which
// still name source blocks), its extents remapped, and a new tree written
// over the old nodes and the extra blocks.
void Ext4fsProcessor::RebuildExtentTree(ExtResize& r, uint8_t* inode) {
  Ext2fsProcessor& d = r.d;
  ExtentList old;
  std::vector<uint64_t> tree;
  std::vector<uint8_t> root(inode + 40, inode + 100);
  auto walk = [&](auto& self, const uint8_t* node, uint32_t bytes) -> void {
    uint32_t capacity = 0, depth = 0;
    const uint32_t entries = NodeEntries(node, bytes, &capacity, &depth);
    if (depth == 0) {
      for (uint32_t i = 0; i < entries; ++i) old.Append(ExtentFromEntry(node + 12 + 12 * i));
      return;
    }
    RawBuffer child;
    child.Allocate(blockSize, static_cast<uint64_t>(d.sectorSize));
    for (uint32_t i = 0; i < entries; ++i) {
      const uint64_t b = r.RemapBlock(Child(node + 12 + 12 * i));
      tree.push_back(b);
      d.ReadBlocks(b, 1, child.Data());
      self(self, child.Data(), blockSize);
    }
  };
  walk(walk, root.data(), 60);
  ExtentList remapped;
  r.RemapExtents(old, &remapped);
  uint32_t depth = 0;
  const uint64_t g = ExtentTreeBlocks(remapped.Count(), blockSize, &depth);
  // Packed full, the extents may need fewer nodes than the old tree had:
  // its surplus nodes, read above, are freed.
  for (uint64_t i = g; i < tree.size(); ++i) r.ReleaseDestBlock(tree[i]);
  const size_t kept = std::min<size_t>(tree.size(), g);
  tree.resize(g);
  r.AllocateDestBlocks(tree.data() + kept, g - kept);
  const uint64_t blocks = remapped.BlockTotal() + g + (GetExtAttrBlock(inode) != 0 ? 1 : 0);
  const uint64_t units =
      (Common::LoadLe32(inode + 32) & kHugeFileFlag) != 0 ? blocks : blocks * (blockSize / 512);
  Common::StoreLe32(inode + 28, static_cast<uint32_t>(units));
  Common::StoreLe16(inode + 116, static_cast<uint16_t>(units >> 32));
  d.BuildIndirects(inode, remapped, tree.data(), g, false);
}

}  // namespace resizer
