// The XFS processor (type 9): recognises volumes of on-disk versions 4 and
// 5, builds the used-block bitmap from every allocation group's free-space
// B-tree and free list, and writes a new label. Volumes are copied through
// the bitmap, never formatted or resized.
//
// Building the bitmap is the whole check: every group's headers (superblock
// copy, whose geometry must be the primary's, AGF, AGI, AGFL) and their
// counters, every block of its B-trees (the by-size free-space tree holding
// exactly the by-block tree's extents) and every inode of its inode chunks
// are read and checked, with their CRCs on version 5, as xfs_repair checks
// them; then, with the bitmap whole, the
// flags and forks of every inode in use and the metadata blocks they map
// (xfs_fork_check.h), and every inode's link count against the names that
// point at it (xfs_inode_table.h). Every used block is claimed by its owner,
// and a block two owners claim is damage (xfs_block_owners.h). A copy
// refuses what the check refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/no_resize_fs_processor.h"
#include "fs/framework/raw_buffer.h"
#include "fs/xfs/xfs_block_owners.h"
#include "fs/xfs/xfs_fork_check.h"
#include "fs/xfs/xfs_format.h"
#include "fs/xfs/xfs_inode_table.h"

namespace resizer {

class XFSProcessor : public NoResizeFSProcessor {
 public:
  int32_t GetType() override { return kFsXFS; }
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void SaveInformation(PartitionInformation* out) override;
  // Writes the label into every allocation group's superblock, so that the
  // copies the repair tool compares stay identical.
  void SetVolumeLabel(TargetParameters* target) override;
  void GetBitmap(Bitmap* used) override;

 protected:
  // The superblock names its sector size; the kernel refuses a volume on
  // larger sectors than that, and xfs_repair cannot read it.
  bool UsableOnSectorSize(const FSProcessor& source, int32_t sectorSize) const override;

 private:
  // What the walk of a group's trees counted, for the AGF and AGI counters.
  struct GroupCounts {
    uint64_t freeBlocks = 0;   // in the by-block free-space tree's records
    uint64_t longestFree = 0;  // its longest record
    uint64_t freeExtents = 0;  // its records
    uint64_t freeDigest = 0;   // the sum of FreeExtentDigest over its records
    uint64_t inodes = 0;       // in the inode tree's chunks
    uint64_t freeInodes = 0;
    uint64_t freeListBlocks = 0;  // the AGF's free-list count
    // Blocks of the free-space trees (and reverse-mapping tree) beyond their
    // roots, which lazy counters count as free: the AGF's count, checked.
    uint64_t spareTreeBlocks = 0;
    // Blocks of each tree.
    uint64_t bnoBlocks = 0, cntBlocks = 0, inoBlocks = 0, finoBlocks = 0, refcountBlocks = 0,
             rmapBlocks = 0;
  };
  // One allocation group's place and what its walk met.
  struct Group {
    uint32_t index = 0;
    uint64_t start = 0;   // first block
    uint64_t length = 0;  // blocks
    uint64_t visits = 0;  // tree blocks read so far
    // Every tree block met (group-relative) with its reverse-mapping owner.
    std::vector<std::pair<uint32_t, uint64_t>> treeBlocks;
    GroupCounts counts;
  };
  // Called with each leaf's records (`count` of shape.recordBytes each).
  using LeafVisitor = std::function<void(const uint8_t* records, uint32_t count)>;
  // A group B-tree's walk at one level: the block last met there and its
  // right sibling link (the first block met must be the one it names).
  static constexpr uint32_t kNoSibling = 0xFFFFFFFF;
  struct TreeLevel {
    uint32_t block = kNoSibling;
    uint32_t right = kNoSibling;
  };

  // Throws "Invalid format." for sector 0's superblock (at least
  // kSbBytesUsed bytes): as the end of detection when it names XFS, else as
  // a failure that lets the next candidate try.
  [[noreturn]] static void RefuseSuperblock(const uint8_t* sector);
  void LoadBitmap();
  // Checks the group's headers, trees and counters, clears its free space,
  // claims the blocks of its headers and trees and hands out the chunks its
  // inode tree names.
  void LoadGroup(Group& group, RawBuffer& headers, RawBuffer& block, xfs::BlockOwners& owners,
                 xfs::InodeTable& inodes);
  // Superblock copy, AGF, AGI and AGFL of a group (xfs_group_headers.cc).
  void CheckGroupHeaders(const Group& group, const uint8_t* headers);
  // The AGF's and AGI's counts against what the walk counted.
  void CheckGroupCounters(const Group& group, const uint8_t* headers);
  // The internal log's blocks, which no tree names.
  uint64_t LogPlace();
  void ClaimLog(xfs::BlockOwners& owners);
  // The log reads as a cleanly unmounted volume's (xfs_log_check.h); judged
  // before anything it may still change.
  void FindLogHead();
  // The log's head lies past every metadata stamp met (`newestLsn`).
  void CheckLog(uint64_t newestLsn);
  void ClearFreeList(const Group& group, Common::ByteSpan agf, Common::ByteSpan agfl,
                     xfs::BlockOwners& owners);
  // Walks the group's tree of `shape` from `root` with `levels` levels
  // (xfs_tree_walk.cc); the blocks it met.
  uint64_t WalkTree(Group& group, const xfs::TreeShape& shape, uint64_t root, uint32_t levels,
                    const LeafVisitor& leaf, RawBuffer& scratch);
  // The lowest and highest key of a reverse-mapping tree block (start,
  // owner, offset with its flags), which its parent's key pair names.
  struct RmapKeyRange {
    uint8_t low[20] = {};
    uint8_t high[20] = {};
  };
  // `range`: where the block's key range goes (reverse-mapping tree only).
  void WalkTreeBlock(Group& group, const xfs::TreeShape& shape, uint64_t block, uint32_t level,
                     const LeafVisitor& leaf, RawBuffer& scratch, TreeLevel* last,
                     RmapKeyRange* range);
  void CheckTreeBlock(const Group& group, const xfs::TreeShape& shape, uint64_t block,
                      uint32_t level, Common::ByteSpan bytes);
  // Walks every tree of the group but the by-block free-space one; the
  // inode tree's chunks go to `inodes`, the shared and staging extents of
  // the reference-count tree to `owners`.
  void WalkOtherTrees(Group& group, const uint8_t* headers, xfs::InodeTable& inodes,
                      xfs::BlockOwners& owners, RawBuffer& scratch);
  // Reads each chunk's inodes, claims their blocks and checks them, with
  // the forks of those in use (xfs_inode_chunks.cc).
  void CheckInodeChunks(const Group& group, const std::vector<xfs::InodeChunk>& chunks,
                        RawBuffer& scratch, xfs::ForkCheck& forks, xfs::BlockOwners& owners);
  // What the fork walk needs of the volume, reading through this processor.
  xfs::ForkVolume ForkGeometry();
  void ClearFreeRange(uint64_t from, uint64_t count);
  // Reads `blocks` blocks from `first` into `buffer`.
  void ReadBlocks(uint64_t first, uint64_t blocks, RawBuffer& buffer);
  // Group `index`'s place and length.
  Group GroupAt(uint32_t index) const;
  // Reads group `index`'s superblock, checking magic and (version 5) CRC.
  Common::MutableByteSpan ReadGroupSuperblock(uint32_t index, RawBuffer& buffer);
  uint32_t BlockBytes() const { return 1u << (blockLog_ + 9); }
  size_t TreeHeaderBytes() const { return v5_ ? xfs::kBtreeHeaderV5 : xfs::kBtreeHeaderV4; }

  uint16_t versionWord_ = 0;
  bool v5_ = false;
  uint32_t agCount_ = 0;
  uint32_t agBlocks_ = 0;
  uint32_t fsSectorBytes_ = 0;
  uint32_t blockLog_ = 0;  // block-size exponent minus 9
  uint32_t inodeBytes_ = 0;
  uint32_t inodesPerBlockLog_ = 0;
  uint32_t agBlockLog_ = 0;
  uint32_t dirBlockLog_ = 0;       // directory block = block << dirBlockLog_
  uint32_t inodeAlignBlocks_ = 0;  // inode chunks start on multiples of it (0: any block)
  bool realtime_ = false;          // a realtime device holds blocks
  uint32_t roCompat_ = 0;
  bool sparseInodes_ = false;
  bool bigTime_ = false;
  bool fileTypes_ = false;
  bool lazyCounts_ = false;
  uint64_t rootInode_ = 0;
  uint64_t realtimeBitmapInode_ = 0;
  uint64_t metadataInodes_[5] = {};  // named by the superblock, not by a directory
  // The primary superblock's bytes, which every group's copy must match in
  // its geometry.
  uint8_t primary_[xfs::kSbBytesUsed] = {};
  uint64_t logStart_ = 0;
  uint32_t logBlocks_ = 0;
  uint8_t metaUuid_[16] = {};
  // The newest log sequence number the group headers and trees met
  // (version 5), held against the log's head once the log is read.
  uint64_t newestLsn_ = 0;
  std::optional<uint64_t> logHead_;  // the clean log's head, once read
  Bitmap used_;
};

// Stores the XFS creator at type 9.
void RegisterXFSProcessor();

}  // namespace resizer
