// The metadata blocks an XFS fork maps. Directory blocks are gathered to
// the directory-block size (their file blocks may lie in several extents)
// and checked whole, by the magics their place in the directory's file
// allows; attribute forks hold leaves, B-tree nodes and (version 5) remote
// value blocks, each with its own header; each extent of a symbolic link's
// target starts with a header on version 5 only.
#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_attribute_leaf.h"
#include "fs/xfs/xfs_fork_check.h"

namespace resizer::xfs {

namespace {

// The directory spaces, by a block's file offset: entries, leaves with
// their B-tree nodes, the free-space index.
enum DirSpace : uint64_t { kEntries = 0, kLeaves = 1, kFreeIndex = 2 };

// Whether `block` carries a magic its place allows: a one-block
// directory's block only at the start of the directory, a single leaf only
// at the start of the leaf space.
bool DirectoryMagicFits(Common::ByteSpan block, uint64_t space, bool atSpaceStart, bool v5) {
  const uint8_t* p = block.data();
  if (space == kLeaves) {
    const uint16_t magic = Common::LoadBe16(p + kDaMagicOffset);
    return magic == (v5 ? kDirLeafNMagicV5 : kDirLeafNMagicV4) ||
           magic == (v5 ? kDaNodeMagicV5 : kDaNodeMagicV4) ||
           (atSpaceStart && magic == (v5 ? kDirLeaf1MagicV5 : kDirLeaf1MagicV4));
  }
  const uint32_t magic = Common::LoadBe32(p);
  if (space == kFreeIndex) return magic == (v5 ? kDirFreeMagicV5 : kDirFreeMagicV4);
  return magic == (v5 ? kDirDataMagicV5 : kDirDataMagicV4) ||
         (atSpaceStart && magic == (v5 ? kDirBlockMagicV5 : kDirBlockMagicV4));
}

}  // namespace

void ForkCheck::DirectoryExtent(Walk& walk, const Extent& extent, uint64_t first) {
  const uint64_t perBlock = uint64_t{1} << volume_.dirBlockLog;
  for (uint64_t done = 0; done < extent.count;) {
    const uint64_t offset = extent.offset + done;
    if (walk.dirFilled == 0) {
      if (offset % perBlock != 0)
        throw CorruptDirectory(OV_PLACE("xfs::ForkCheck::DirectoryBlockAlignment"));
      walk.dirStart = offset;
      walk.dirFirst = first + done;
    } else if (offset != walk.dirStart + walk.dirFilled) {
      throw CorruptDirectory(OV_PLACE("xfs::ForkCheck::DirectoryBlockHole"));
    }
    const uint64_t blocks = std::min(extent.count - done, perBlock - walk.dirFilled);
    volume_.read(first + done, blocks, dirBlock_.Data() + walk.dirFilled * BlockBytes());
    walk.dirFilled += blocks;
    done += blocks;
    if (walk.dirFilled == perBlock) {
      CheckDirectoryBlock(walk);
      walk.dirFilled = 0;
    }
  }
}

// A directory whose mapping ends inside a directory block.
void ForkCheck::FinishDirectory(const Walk& walk, bool blocks) {
  if (walk.dirFilled != 0) throw CorruptDirectory(OV_PLACE("xfs::ForkCheck::DirectoryBlockHole"));
  if (blocks) tally_.Finish();
}

// "." names the directory, ".." its parent (the root's is the root), and
// every other entry an inode in use other than the directory, of the file
// type the entry records; each counts as a name of its inode.
void ForkCheck::DirectoryName(uint64_t directory, const DirectoryEntry& entry) {
  const bool root = directory == volume_.rootInode;
  if (entry.dot || entry.dotDot) {
    if ((entry.dot ? entry.inode != directory : (entry.inode == directory) != root) ||
        (volume_.fileTypes && entry.type != kFtDirectory))
      throw CorruptDirectory(OV_PLACE("xfs::ForkCheck::DotEntries"));
    inodes_.Expect(entry.inode, kFtDirectory, directory);
  } else if (entry.inode == directory) {
    throw CorruptDirectory(OV_PLACE("xfs::ForkCheck::EntryNamesItsDirectory"));
  } else if (volume_.fileTypes) {
    inodes_.Expect(entry.inode, static_cast<FileType>(entry.type), directory);
  } else if (inodes_.StateOf(entry.inode) != InodeTable::State::kInUse) {
    throw CorruptDirectory(OV_PLACE("xfs::ForkCheck::EntryInode"));
  }
  inodes_.AddName(entry.inode);
}

void ForkCheck::CheckDirectoryBlock(const Walk& walk) {
  const Common::ByteSpan block =
      Common::Bytes(dirBlock_.Data(), uint64_t{BlockBytes()} << volume_.dirBlockLog);
  const uint64_t spaceBlocks = kDirSpaceBytes >> volume_.blockLog;
  const uint64_t space = walk.dirStart / spaceBlocks;
  if (space > kFreeIndex ||
      !DirectoryMagicFits(block, space, walk.dirStart % spaceBlocks == 0, volume_.v5))
    throw CorruptDirectory(OV_PLACE("xfs::ForkCheck::DirectoryBlockMagic"));
  if (volume_.v5 && !StampedHeaderValid(block, space == kLeaves ? kDaHeader : kDirDataHeader,
                                        Address(walk.dirFirst), walk.owner))
    throw CorruptDirectory(OV_PLACE("xfs::ForkCheck::DirectoryBlockCrc"));
  const uint64_t index = walk.dirStart >> volume_.dirBlockLog;
  if (space == kEntries) {
    const uint32_t magic = Common::LoadBe32(block.data());
    tally_.DataBlock(block, index, magic == (volume_.v5 ? kDirBlockMagicV5 : kDirBlockMagicV4),
                     [&](const DirectoryEntry& entry) { DirectoryName(walk.owner, entry); });
  } else if (space == kLeaves) {
    tally_.LeafSpaceBlock(block, walk.dirStart);
  } else {
    tally_.FreeIndexBlock(block, index);
  }
}

// Version 4 keeps no header in remote attribute values: only the fork's
// first block, a leaf or the root node, has a magic there. On version 5
// every block carries its header.
void ForkCheck::AttributeExtent(const Walk& walk, const Extent& extent, uint64_t first) {
  if (!volume_.v5) attributeExtents_.push_back({extent.offset, first, extent.count, false});
  if (!volume_.v5 && extent.offset != 0) return;
  const uint64_t count = volume_.v5 ? extent.count : 1;
  for (uint64_t done = 0; done < count;) {
    const uint64_t blocks = std::min(count - done, kRemoteRun);
    volume_.read(first + done, blocks, remote_.Data());
    for (uint64_t i = 0; i < blocks; ++i) {
      const Common::ByteSpan block = Common::Bytes(remote_.Data() + i * BlockBytes(), BlockBytes());
      CheckAttributeBlock(walk, extent.offset + done + i, Address(first + done + i), block);
    }
    done += blocks;
  }
}

// A remote value block (never the fork's first block) or a leaf or node.
void ForkCheck::CheckAttributeBlock(const Walk& walk, uint64_t offset, uint64_t address,
                                    Common::ByteSpan block) {
  const uint8_t* p = block.data();
  const bool v5 = volume_.v5;
  if (v5 && offset != 0 && Common::LoadBe32(p) == kAttrRemoteMagic) {
    // A value is at most 64 KiB: a block's place in it and its bytes stay
    // within that, as the kernel's verifier requires.
    const uint64_t bytes = Common::LoadBe32(p + kRemoteBytesOffset);
    if (bytes > block.size() - kRemoteHeaderBytes ||
        Common::LoadBe32(p + kRemoteValueOffset) + bytes > kAttrValueMaxBytes ||
        !SelfDescribingBlockValid(block, kRemoteHeader, address, volume_.metaUuid, walk.owner))
      throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeValueBlock"));
    attributeValueBlocks_.push_back(offset);
    return;
  }
  const uint16_t magic = Common::LoadBe16(p + kDaMagicOffset);
  if (magic != (v5 ? kAttrLeafMagicV5 : kAttrLeafMagicV4) &&
      magic != (v5 ? kDaNodeMagicV5 : kDaNodeMagicV4))
    throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeBlockMagic"));
  if (v5 && !StampedHeaderValid(block, kDaHeader, address, walk.owner))
    throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeBlockCrc"));
  // The tree's root, at block 0, has no siblings.
  if (offset == 0 && (Common::LoadBe32(p) != 0 || Common::LoadBe32(p + 4) != 0))
    throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeRootSiblings"));
  // A leaf's free regions lie inside the block at 4-byte multiples, as the
  // kernel's leaf verifier requires (xfs_repair clears the fork).
  if (magic == (v5 ? kAttrLeafMagicV5 : kAttrLeafMagicV4)) {
    const uint8_t* map = p + (v5 ? kAttrLeafFreeMapV5 : kAttrLeafFreeMapV4);
    for (size_t i = 0; i < kAttrLeafFreeRegions; ++i) {
      const uint32_t start = Common::LoadBe16(map + 4 * i),
                     length = Common::LoadBe16(map + 4 * i + 2);
      if (start % 4 != 0 || length % 4 != 0 || start + length > block.size())
        throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeFreeMap"));
    }
    CheckAttributeLeaf(block, v5, &attributeValues_);
    // Its place in the tree: its first and last hash, its siblings.
    const size_t header = v5 ? kAttrLeafHeaderV5 : kAttrLeafHeaderV4;
    const size_t count = Common::LoadBe16(p + (v5 ? kDaCountV5 : kDaCountV4));
    const uint32_t firstHash = count == 0 ? 0 : Common::LoadBe32(p + header);
    const uint32_t lastHash = count == 0 ? 0 : Common::LoadBe32(p + header + 8 * (count - 1));
    attributeTree_.Leaf(static_cast<uint32_t>(offset), firstHash, lastHash, Common::LoadBe32(p),
                        Common::LoadBe32(p + 4));
  } else {
    AttributeNode(offset, block);
  }
}

// A node: one entry or more, as many as the block holds, of rising hashes,
// at a level a tree can have.
void ForkCheck::AttributeNode(uint64_t offset, Common::ByteSpan block) {
  const uint8_t* p = block.data();
  const bool v5 = volume_.v5;
  const size_t header = v5 ? kDaNodeHeaderV5 : kDaNodeHeaderV4;
  const size_t countAt = v5 ? kDaCountV5 : kDaCountV4;
  const uint64_t count = Common::LoadBe16(p + countAt);
  const uint32_t level = Common::LoadBe16(p + countAt + 2);
  if (count == 0 || count > (block.size() - header) / 8 || level == 0 || level > kDaMaxNodeLevels)
    throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeNodeHeader"));
  uint32_t lastHash = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t hash = Common::LoadBe32(p + header + 8 * i);
    if (hash < lastHash) throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeNodeHashes"));
    lastHash = hash;
  }
  attributeTree_.Node(static_cast<uint32_t>(offset), level, p + header,
                      static_cast<uint32_t>(count), Common::LoadBe32(p), Common::LoadBe32(p + 4));
}

// A value starts at the fork block its entry names and fills as many blocks
// as its bytes need (less each block's header on version 5). Those blocks
// must be value blocks: on version 5 each carries a value block's header,
// met in the fork's walk; on version 4, where values have no header, each
// is mapped and is none of the tree's leaves and nodes. The kernel cannot
// read a value that starts in a hole or over the tree's blocks
// (xfs_repair: "remote block for attributes ... is missing").
void ForkCheck::CheckAttributeValues() const {
  const uint64_t perBlock = volume_.v5 ? BlockBytes() - kRemoteHeaderBytes : BlockBytes();
  for (const RemoteValue& value : attributeValues_) {
    const uint64_t first = value.firstBlock;
    const uint64_t blocks = (uint64_t{value.bytes} + perBlock - 1) / perBlock;
    bool inPlace = true;
    if (volume_.v5) {
      const auto from =
          std::lower_bound(attributeValueBlocks_.begin(), attributeValueBlocks_.end(), first);
      const auto to = std::lower_bound(from, attributeValueBlocks_.end(), first + blocks);
      inPlace = static_cast<uint64_t>(to - from) == blocks;
    } else {
      // The extents rise and do not overlap: the value's blocks are mapped
      // when the extents that hold them leave no gap.
      uint64_t next = first;
      for (const Extent& extent : attributeExtents_) {
        if (next >= first + blocks) break;
        if (extent.offset + extent.count <= next) continue;
        if (extent.offset > next) break;
        next = extent.offset + extent.count;
      }
      inPlace = next >= first + blocks && !attributeTree_.AnyIn(first, blocks);
    }
    if (!inPlace) throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeValuePlace"));
  }
}

// Each node's children are read and checked as leaves or nodes (a value
// block or a hole there is damage), each block once: one named twice or
// the root named again ends the walk.
void ForkCheck::WalkAttributeTree(const Walk& walk) {
  if (attributeExtents_.empty()) return;
  // The tree's root is block 0: a fork without it has no tree the kernel
  // can read (xfs_repair clears the fork).
  if (attributeExtents_.front().offset != 0)
    throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeTreeNoRoot"));
  const auto Read = [&](uint64_t fileBlock) {
    const auto it = std::upper_bound(
        attributeExtents_.begin(), attributeExtents_.end(), fileBlock,
        [](uint64_t block, const Extent& extent) { return block < extent.offset; });
    if (it == attributeExtents_.begin() ||
        fileBlock - std::prev(it)->offset >= std::prev(it)->count)
      throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeTreeHole"));
    const uint64_t block = std::prev(it)->start + (fileBlock - std::prev(it)->offset);
    volume_.read(block, 1, remote_.Data());
    return Address(block);
  };
  const size_t header = kDaNodeHeaderV4;
  std::vector<uint64_t> nodes{0}, children;
  std::unordered_set<uint64_t> named{0};
  while (!nodes.empty()) {
    const uint64_t node = nodes.back();
    nodes.pop_back();
    Read(node);
    const uint8_t* p = remote_.Data();
    if (Common::LoadBe16(p + kDaMagicOffset) != kDaNodeMagicV4) continue;  // a root leaf
    // The node was checked when it was met: its count fits the block.
    const uint64_t count = Common::LoadBe16(p + kDaCountV4);
    children.clear();
    for (uint64_t i = 0; i < count; ++i)
      children.push_back(Common::LoadBe32(p + header + 8 * i + 4));
    for (const uint64_t child : children) {
      if (!named.insert(child).second)
        throw CorruptNode(OV_PLACE("xfs::ForkCheck::AttributeTreePointer"));
      const uint64_t address = Read(child);
      const Common::ByteSpan block = Common::Bytes(remote_.Data(), BlockBytes());
      CheckAttributeBlock(walk, child, address, block);
      if (Common::LoadBe16(block.data() + kDaMagicOffset) == kDaNodeMagicV4) nodes.push_back(child);
    }
  }
}

// A symbolic link's target, stored from the fork's first block on, extent
// after extent, as the kernel reads it back: on version 5 each extent (a
// link needs at most a few blocks) starts with a header whose CRC covers
// the whole extent and which names the target's bytes before it and the
// bytes it holds, as many as fit or as remain; version 4 keeps the bare
// target. The target holds no NUL. Extents past the target's end are not
// read.
void ForkCheck::SymlinkExtent(Walk& walk, const Extent& extent, uint64_t first) {
  if (walk.linkDone == walk.linkSize) return;
  if (extent.offset != walk.linkBlocks) throw CorruptInode(OV_PLACE("xfs::ForkCheck::SymlinkHole"));
  if (extent.count > kRemoteRun) throw CorruptInode(OV_PLACE("xfs::ForkCheck::SymlinkExtent"));
  volume_.read(first, extent.count, remote_.Data());
  const Common::ByteSpan bytes = Common::Bytes(remote_.Data(), extent.count * BlockBytes());
  const uint8_t* p = bytes.data();
  const size_t header = volume_.v5 ? kRemoteHeaderBytes : 0;
  const uint64_t held = std::min<uint64_t>(bytes.size() - header, walk.linkSize - walk.linkDone);
  if (volume_.v5 &&
      (Common::LoadBe32(p) != kSymlinkMagic || Common::LoadBe32(p + 4) != walk.linkDone ||
       Common::LoadBe32(p + kRemoteBytesOffset) != held ||
       !StampedHeaderValid(bytes, kRemoteHeader, Address(first), walk.owner)))
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::SymlinkHeader"));
  if (std::find(p + header, p + header + held, 0) != p + header + held)
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::SymlinkNul"));
  walk.linkDone += held;
  walk.linkBlocks += extent.count;
}

// A quota inode's file: each block holds the records of the ids its place
// fixes.
void ForkCheck::QuotaExtent(const Walk& walk, const Extent& extent, uint64_t first) {
  for (uint64_t done = 0; done < extent.count;) {
    const uint64_t blocks = std::min(extent.count - done, kRemoteRun);
    volume_.read(first + done, blocks, remote_.Data());
    for (uint64_t i = 0; i < blocks; ++i)
      quotas_.RecordBlock(walk.quota, extent.offset + done + i,
                          Common::Bytes(remote_.Data() + i * BlockBytes(), BlockBytes()));
    done += blocks;
  }
}

}  // namespace resizer::xfs
