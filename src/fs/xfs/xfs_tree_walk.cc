// The per-group B-trees of XFS: free space by block and by size, inodes,
// free inodes, reference counts and reverse mappings. All share one block
// format (a header with magic, level and record count; on version 5 also
// the block's own address, the metadata UUID, the group it belongs to and a
// CRC), leaves of fixed records, and nodes of keys followed by 32-bit child
// pointers.
#include <bit>
#include <cstring>
#include <tuple>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_processor.h"

namespace resizer {

namespace {

// AGF: roots and levels of the by-size, reverse-mapping and reference-count
// trees. AGI: roots and levels of the inode and free-inode trees.
constexpr size_t kAgfCntRoot = 20, kAgfRmapRoot = 24, kAgfCntLevels = 32, kAgfRmapLevels = 36,
                 kAgfRefcountRoot = 88, kAgfRefcountLevels = 92;
// The sibling links of a group B-tree block, after its magic, level and
// record count.
constexpr size_t kLeftSibling = 8, kRightSibling = 12;
constexpr size_t kAgiRoot = 20, kAgiLevels = 24, kAgiFreeRoot = 328, kAgiFreeLevels = 332;

[[noreturn]] void Corrupt() {
  throw CorruptNode(OV_PLACE("XFSProcessor::WalkTree"));
}

// The inodes a sparse chunk's hole mask leaves out: each bit four.
uint64_t AbsentInodes(uint16_t holes) {
  uint64_t absent = 0;
  for (uint32_t bit = 0; bit < 16; ++bit) {
    if ((holes >> bit) & 1) absent |= uint64_t{0xF} << (bit * xfs::kInodesPerHoleBit);
  }
  return absent;
}

// A record of the inode or free-inode tree: the first inode, on volumes
// with sparse chunks the hole mask, the inodes there and the free count
// (one byte each), else a 32-bit free count; then the free mask. As
// xfs_repair and the kernel require, the count is what the holes leave, the
// absent inodes are marked free, and the free count is the free mask's
// inodes that exist.
xfs::InodeChunk InodeRecord(const uint8_t* r, bool sparse) {
  const xfs::InodeChunk chunk{Common::LoadBe32(r),
                              static_cast<uint16_t>(sparse ? Common::LoadBe16(r + 4) : 0),
                              Common::LoadBe64(r + 8)};
  const uint64_t absent = AbsentInodes(chunk.holes);
  if (sparse &&
      (r[6] != xfs::kInodesPerChunk - std::popcount(absent) || (chunk.free & absent) != absent))
    Corrupt();
  const uint32_t freeCount = sparse ? r[7] : Common::LoadBe32(r + 4);
  if (freeCount != static_cast<uint32_t>(std::popcount(chunk.free & ~absent))) Corrupt();
  return chunk;
}

// Reverse-mapping keys: a record's start, owner and offset, with its
// flags but the unwritten one; the high key of a record of an inode's
// fork (not a bmap B-tree block) names its last block and file offset.
constexpr uint64_t kRmapUnwritten = uint64_t{1} << 61, kRmapBmbtBlock = uint64_t{1} << 62,
                   kRmapOffsetMask = (uint64_t{1} << 54) - 1;
constexpr size_t kRmapKeyBytes = 20;

void RmapLowKey(const uint8_t* r, uint8_t* key) {
  std::memcpy(key, r, 4);
  std::memcpy(key + 4, r + 8, 8);
  Common::StoreBe64(key + 12, Common::LoadBe64(r + 16) & ~kRmapUnwritten);
}

void RmapHighKey(const uint8_t* r, uint8_t* key) {
  const uint32_t last = Common::LoadBe32(r + 4) - 1;
  const uint64_t owner = Common::LoadBe64(r + 8);
  uint64_t offset = Common::LoadBe64(r + 16) & ~kRmapUnwritten;
  Common::StoreBe32(key, Common::LoadBe32(r) + last);
  Common::StoreBe64(key + 4, owner);
  if ((owner >> 63) == 0 && (offset & kRmapBmbtBlock) == 0)
    offset = (((offset & kRmapOffsetMask) + last) & kRmapOffsetMask) | (offset & ~kRmapOffsetMask);
  Common::StoreBe64(key + 12, offset);
}

// The order of reverse-mapping keys as xfs_repair compares them: start,
// owner, then the offset field with its fork and bmap-block flags on top.
bool RmapKeyAbove(const uint8_t* a, const uint8_t* b) {
  const auto Order = [](const uint8_t* k) {
    return std::tuple(Common::LoadBe32(k), Common::LoadBe64(k + 4), Common::LoadBe64(k + 12));
  };
  return Order(a) > Order(b);
}

// The order a lookup follows through a node's low keys, the kernel's and
// xfs_repair's alike: start, owner and file offset, without the fork and
// bmap-block flags, which a lookup does not compare.
bool RmapLookupKeyAbove(const uint8_t* a, const uint8_t* b) {
  const auto Order = [](const uint8_t* k) {
    return std::tuple(Common::LoadBe32(k), Common::LoadBe64(k + 4),
                      Common::LoadBe64(k + 12) & kRmapOffsetMask);
  };
  return Order(a) > Order(b);
}

}  // namespace

uint64_t XFSProcessor::WalkTree(Group& group, const xfs::TreeShape& shape, uint64_t root,
                                uint32_t levels, const LeafVisitor& leaf, RawBuffer& scratch) {
  if (levels == 0 || levels > xfs::kMaxSpaceTreeLevels) Corrupt();
  const size_t before = group.treeBlocks.size();
  // The block last met at each level and its right link: each block's
  // sibling links name its neighbours at its level, in the walk's order,
  // and none past either end.
  TreeLevel last[xfs::kMaxSpaceTreeLevels];
  RmapKeyRange range;
  WalkTreeBlock(group, shape, root, levels - 1, leaf, scratch, last, &range);
  for (uint32_t level = 0; level < levels; ++level) {
    if (last[level].right != kNoSibling) Corrupt();
  }
  return group.treeBlocks.size() - before;
}

void XFSProcessor::CheckTreeBlock(const Group& group, const xfs::TreeShape& shape, uint64_t block,
                                  uint32_t level, Common::ByteSpan b) {
  const uint8_t* p = b.data();
  if (v5_) {
    const uint64_t address = (group.start + block) << blockLog_;
    if (Common::LoadBe32(p) != shape.magicV5 || !xfs::CrcMatches(b, xfs::kBtreeCrcOffset) ||
        std::memcmp(p + xfs::kBtreeUuidOffset, metaUuid_, 16) != 0 ||
        Common::LoadBe64(p + xfs::kBtreeBlockNumberOffset) != address ||
        Common::LoadBe32(p + xfs::kBtreeOwnerOffset) != group.index)
      Corrupt();
    xfs::NoteLsn(Common::LoadBe64(p + xfs::kBtreeLsnOffset), &newestLsn_);
  } else if (shape.magicV4 == 0 || Common::LoadBe32(p) != shape.magicV4) {
    Corrupt();
  }
  if (Common::LoadBe16(p + 4) != level) Corrupt();
}

// Depth first. Levels fall by one per step and the blocks read per group are
// bounded by the group's length, so a forged tree can neither recurse
// without end nor be walked again and again.
void XFSProcessor::WalkTreeBlock(Group& group, const xfs::TreeShape& shape, uint64_t block,
                                 uint32_t level, const LeafVisitor& leaf, RawBuffer& scratch,
                                 TreeLevel* last, RmapKeyRange* range) {
  const bool rmap = shape.magicV5 == xfs::kRmapTree.magicV5;
  if (block >= group.length || ++group.visits > group.length) Corrupt();
  group.treeBlocks.emplace_back(static_cast<uint32_t>(block), shape.mapOwner);
  ReadBlocks(group.start + block, 1, scratch);
  const uint32_t blockBytes = BlockBytes();
  const Common::ByteSpan b = Common::Bytes(scratch.Data(), blockBytes);
  CheckTreeBlock(group, shape, block, level, b);
  TreeLevel& at = last[level];
  if (Common::LoadBe32(b.data() + kLeftSibling) != at.block ||
      (at.block != kNoSibling && at.right != block))
    Corrupt();
  at.block = static_cast<uint32_t>(block);
  at.right = Common::LoadBe32(b.data() + kRightSibling);
  const size_t header = TreeHeaderBytes();
  const uint32_t records = Common::LoadBe16(b.data() + 6);
  if (level == 0) {
    if (records > (blockBytes - header) / shape.recordBytes) Corrupt();
    if (rmap && records != 0) {
      // The lowest key is the first record's; the highest, the greatest of
      // the records' high keys (records overlap).
      const uint8_t* r = b.data() + header;
      RmapLowKey(r, range->low);
      RmapHighKey(r, range->high);
      for (uint32_t i = 1; i < records; ++i) {
        uint8_t high[kRmapKeyBytes];
        RmapHighKey(r + shape.recordBytes * uint64_t{i}, high);
        if (RmapKeyAbove(high, range->high)) std::memcpy(range->high, high, kRmapKeyBytes);
      }
    }
    leaf(b.data() + header, records);
    return;
  }
  const uint64_t maxRecords = (blockBytes - header) / (shape.keyBytes + 4);
  if (records > maxRecords) Corrupt();
  // The child pointers and keys are copied out: the scratch buffer is
  // reused below.
  std::vector<uint32_t> children(records);
  const uint8_t* pointers = b.data() + header + shape.keyBytes * maxRecords;
  for (uint32_t i = 0; i < records; ++i) children[i] = Common::LoadBe32(pointers + 4 * i);
  const std::vector<uint8_t> keys(b.data() + header,
                                  b.data() + header + shape.keyBytes * uint64_t{records});
  for (uint32_t i = 0; i < records; ++i) {
    RmapKeyRange child;
    WalkTreeBlock(group, shape, children[i], level - 1, leaf, scratch, last, &child);
    if (!rmap) continue;
    // A node's key pair holds its child's keys: its high key at or above
    // the child's highest, as xfs_repair requires; its low key at or below
    // the child's lowest as a lookup compares them, else a lookup (the
    // kernel's, xfs_repair's) of the records below it lands in the child
    // before. The first child takes every lookup below the second's key,
    // whatever its own.
    const uint8_t* key = keys.data() + shape.keyBytes * uint64_t{i};
    if ((i != 0 && RmapLookupKeyAbove(key, child.low)) ||
        RmapKeyAbove(child.high, key + kRmapKeyBytes))
      Corrupt();
    if (i == 0) std::memcpy(range->low, child.low, kRmapKeyBytes);
    if (i == 0 || RmapKeyAbove(child.high, range->high))
      std::memcpy(range->high, child.high, kRmapKeyBytes);
  }
}

void XFSProcessor::WalkOtherTrees(Group& group, const uint8_t* headers, xfs::InodeTable& inodes,
                                  xfs::BlockOwners& owners, RawBuffer& scratch) {
  const uint8_t* agf = headers + fsSectorBytes_;
  const uint8_t* agi = headers + 2 * uint64_t{fsSectorBytes_};
  const auto Walk = [&](const xfs::TreeShape& shape, const uint8_t* header, size_t root,
                        size_t levels, const LeafVisitor& leaf) {
    return WalkTree(group, shape, Common::LoadBe32(header + root),
                    Common::LoadBe32(header + levels), leaf, scratch);
  };
  GroupCounts& counts = group.counts;
  // The by-size tree indexes the very extents of the by-block tree, in
  // order of length, then first block: same count, same blocks, same
  // extents (compared through a sum of their digests).
  uint64_t sizeExtents = 0, sizeBlocks = 0, sizeDigest = 0, lastLength = 0, lastStart = 0;
  counts.cntBlocks = Walk(
      xfs::kCntTree, agf, kAgfCntRoot, kAgfCntLevels, [&](const uint8_t* records, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
          const uint8_t* r = records + 8 * uint64_t{i};
          const uint64_t start = Common::LoadBe32(r), length = Common::LoadBe32(r + 4);
          if (start + length > group.length) Corrupt();
          if (sizeExtents != 0 &&
              (length < lastLength || (length == lastLength && start <= lastStart)))
            Corrupt();
          lastLength = length;
          lastStart = start;
          ++sizeExtents;
          sizeBlocks += length;
          sizeDigest += xfs::FreeExtentDigest(start, length);
        }
      });
  if (sizeExtents != counts.freeExtents || sizeBlocks != counts.freeBlocks ||
      sizeDigest != counts.freeDigest)
    Corrupt();
  uint64_t chunksWithFree = 0;
  counts.inoBlocks =
      Walk(xfs::kInoTree, agi, kAgiRoot, kAgiLevels, [&](const uint8_t* records, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
          const xfs::InodeChunk chunk = InodeRecord(records + 16 * uint64_t{i}, sparseInodes_);
          inodes.AddChunk(group.index, chunk);
          const uint64_t absent = AbsentInodes(chunk.holes);
          counts.inodes += xfs::kInodesPerChunk - std::popcount(absent);
          counts.freeInodes += std::popcount(chunk.free & ~absent);
          chunksWithFree += (chunk.free & ~absent) != 0 ? 1 : 0;
        }
      });
  // The free-inode tree holds, in order, a copy of the record of every chunk
  // with a free inode, and of no other.
  if (roCompat_ & xfs::kRoCompatFreeInodeTree) {
    const std::vector<xfs::InodeChunk>& chunks = inodes.Chunks(group.index);
    uint64_t met = 0;
    size_t at = 0;
    counts.finoBlocks = Walk(
        xfs::kFinoTree, agi, kAgiFreeRoot, kAgiFreeLevels,
        [&](const uint8_t* records, uint32_t count) {
          for (uint32_t i = 0; i < count; ++i, ++met) {
            const xfs::InodeChunk copy = InodeRecord(records + 16 * uint64_t{i}, sparseInodes_);
            while (at < chunks.size() && chunks[at].firstInode < copy.firstInode) ++at;
            if (at == chunks.size() || chunks[at].firstInode != copy.firstInode ||
                chunks[at].holes != copy.holes || chunks[at].free != copy.free ||
                (copy.free & ~AbsentInodes(copy.holes)) == 0)
              Corrupt();
            ++at;
          }
        });
    if (met != chunksWithFree) Corrupt();
  }
  if (roCompat_ & xfs::kRoCompatReflink) {
    // The top bit of a start marks copy-on-write staging, whose blocks no
    // fork maps yet; the other extents are shared by `refcount` forks.
    const auto Shared = [&](const uint8_t* records, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = records + 12 * uint64_t{i};
        const uint32_t start = Common::LoadBe32(r), length = Common::LoadBe32(r + 4);
        const uint64_t first = start & 0x7FFFFFFFu;
        if (first + length > group.length) Corrupt();
        // Staging blocks have the one owner the reverse mapping names.
        if (start >> 31) {
          if (Common::LoadBe32(r + 8) != 1) Corrupt();
          owners.Claim(group.start + first, length, {xfs::kMapOwnerStaging});
        } else {
          owners.AddShared(group.start + first, length, Common::LoadBe32(r + 8));
        }
      }
    };
    counts.refcountBlocks =
        Walk(xfs::kRefcountTree, agf, kAgfRefcountRoot, kAgfRefcountLevels, Shared);
  }
  // Reverse mappings: start, length, owner, offset field; the owners they
  // name are compared with the claims once every fork is walked.
  if (roCompat_ & xfs::kRoCompatReverseMap) {
    const auto Mapped = [&](const uint8_t* records, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = records + 24 * uint64_t{i};
        const uint64_t start = Common::LoadBe32(r), length = Common::LoadBe32(r + 4);
        if (start + length > group.length) Corrupt();
        owners.AddReverseMap(group.start + start, length, Common::LoadBe64(r + 8),
                             Common::LoadBe64(r + 16));
      }
    };
    counts.rmapBlocks = Walk(xfs::kRmapTree, agf, kAgfRmapRoot, kAgfRmapLevels, Mapped);
  }
}

}  // namespace resizer
