// The ext4 inode: its block count in 512-byte units or blocks, its
// extended-attribute block, and the walk over its extent tree.
//
// Every node is checked before its entries are used: magic, entry count
// within the node's capacity and the capacity within the node's bytes, a
// depth no deeper than the format allows, children inside the volume.
#include <algorithm>

#include "common/byte_order.h"
#include "fs/ext/ext4fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

constexpr uint32_t kExtentsFlag = 0x80000, kHugeFileFlag = 0x40000;
constexpr uint16_t kExtentMagic = 0xF30A;
// The format never builds deeper trees; a larger depth is a corrupt inode.
constexpr uint32_t kMaxExtentDepth = 5;

bool ExtentMapped(const uint8_t* inode) {
  return (Common::LoadLe32(inode + 32) & kExtentsFlag) != 0;
}

}  // namespace

uint64_t Ext4fsProcessor::GetExtAttrBlock(const uint8_t* inode) {
  uint64_t b = Common::LoadLe32(inode + 104);
  if (features & kExt64Bit) b |= uint64_t{Common::LoadLe16(inode + 118)} << 32;
  return b;
}

uint64_t Ext4fsProcessor::GetBlocksCount(const uint8_t* inode) {
  const uint64_t lo = Common::LoadLe32(inode + 28), hi = Common::LoadLe16(inode + 116);
  const uint32_t flags = Common::LoadLe32(inode + 32);
  uint64_t count;
  bool inBlocks = false;
  if (features & kExtHugeFile) {
    count = hi << 32 | lo;
    inBlocks = (flags & kHugeFileFlag) != 0;
  } else {
    if ((flags & kHugeFileFlag) != 0 || hi != 0) throw CorruptInode(OV_PLACE("GetBlocksCount"));
    count = lo;
  }
  if (!inBlocks) {
    const uint32_t shift = static_cast<uint32_t>(blockShift);
    if ((lo & ((1u << shift) - 1)) != 0) throw CorruptInode(OV_PLACE("GetBlocksCount"));
    count >>= shift;
  }
  if (count >= blockCount) throw CorruptInode(OV_PLACE("GetBlocksCount"));
  return count;
}

uint64_t Ext4fsProcessor::GetFirstDataBlock(const uint8_t* inode) {
  if (!ExtentMapped(inode)) return Ext2fsProcessor::GetFirstDataBlock(inode);
  const uint8_t* root = inode + 40;
  if (Common::LoadLe16(root + 6) > 0) return GetFirstIndirectBlock(inode);
  const uint32_t entries = std::min<uint32_t>(Common::LoadLe16(root + 2), 4);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = root + 12 + 12 * i;
    if (Common::LoadLe32(e) == 0)
      return uint64_t{Common::LoadLe16(e + 6)} << 32 | Common::LoadLe32(e + 8);
  }
  return 0;
}

uint64_t Ext4fsProcessor::GetFirstIndirectBlock(const uint8_t* inode) {
  if (!ExtentMapped(inode)) return Ext2fsProcessor::GetFirstIndirectBlock(inode);
  const uint8_t* root = inode + 40;
  if (Common::LoadLe16(root + 6) == 0 || Common::LoadLe16(root + 2) == 0) return 0;
  return uint64_t{Common::LoadLe16(root + 12 + 8)} << 32 | Common::LoadLe32(root + 12 + 4);
}

void Ext4fsProcessor::TraverseInode(InodeBlocksProcessor* v, const uint8_t* inode) {
  if (inodeSize > 128 && (Sb32(100) & 0x40) != 0 &&
      inodeSize < 128u + Common::LoadLe16(inode + 128))
    throw CorruptInode(OV_PLACE("TraverseInode"));
  AddInodeData(v, inode, inodeSize);
  if (uint64_t x = GetExtAttrBlock(inode)) AddExtAttrBlock(v, x);
  if ((features & kExtHugeFile) && GetBlocksCount(inode) >= (uint64_t{1} << (32 - blockShift)))
    hugeFiles = true;
  const bool mapped = ExtentMapped(inode);
  if (mapped && (features & kExtExtents) == 0) throw CorruptInode(OV_PLACE("TraverseInode"));
  if (!HasDataBlocks(inode)) {
    // An extent-mapped inode without blocks still has a root: a valid
    // header naming no extent.
    if (mapped) {
      const uint8_t* root = inode + 40;
      if (Common::LoadLe16(root) != kExtentMagic || Common::LoadLe16(root + 2) != 0 ||
          Common::LoadLe16(root + 4) > 4 || Common::LoadLe16(root + 4) < 2 ||
          Common::LoadLe16(root + 6) != 0)
        throw CorruptInode(OV_PLACE("TraverseInode"));
    }
    return;
  }
  if (!mapped) {
    WalkBlockMap(v, inode);
    return;
  }
  TraverseInodeExt(v, inode + 40, 60, 0, 0);
}

void Ext4fsProcessor::TraverseInodeExt(InodeBlocksProcessor* v, const uint8_t* node,
                                       uint32_t nodeBytes, uint32_t depth, uint32_t level) {
  auto fail = [] { throw CorruptInode(OV_PLACE("TraverseInodeExt")); };
  const uint32_t entries = Common::LoadLe16(node + 2), capacity = Common::LoadLe16(node + 4);
  const uint32_t nodeDepth = Common::LoadLe16(node + 6);
  // A node's capacity is what its bytes hold, or up to two entries fewer
  // (room once kept for a tail), as e2fsck requires of every node.
  const uint32_t most = (nodeBytes - 12) / 12;
  if (capacity > most || capacity + 2 < most) fail();
  if (level == 0) {
    depth = nodeDepth;
    if (depth > kMaxExtentDepth) fail();
    GrowWalkBuffer(depth + 1);
  }
  if (Common::LoadLe16(node) != kExtentMagic || entries > capacity || depth < level + nodeDepth)
    fail();
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = node + 12 + 12 * i;
    if (nodeDepth > 0) {
      const uint64_t child = uint64_t{Common::LoadLe16(e + 8)} << 32 | Common::LoadLe32(e + 4);
      if (child >= blockCount) throw InvalidBlockList(OV_PLACE("TraverseInodeExt"));
      uint8_t* data = WalkLevel(static_cast<int>(level));
      ReadBlocks(child, 1, data);
      // An index entry holds the first logical block its child covers; a
      // child of no entries is no node e2fsck can walk down into (the
      // kernel removes a node once it empties).
      if (Common::LoadLe16(data + 2) == 0 || Common::LoadLe32(data + 12) != Common::LoadLe32(e))
        fail();
      AddMetadataBlock(v, child, data);
      TraverseInodeExt(v, data, blockSize, depth, level + 1);
      continue;
    }
    const Extent extent = ExtentFromEntry(e);
    if (extent.length == 0) fail();  // a leaf entry maps 1 to 32768 blocks
    AddDataExtent(v, extent);
  }
}

}  // namespace resizer
