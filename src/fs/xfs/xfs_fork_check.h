// The metadata an XFS inode reaches through its forks. For every inode in
// use the whole check sets its flags against its type and the volume's
// features as xfs_repair does, walks each fork's mapping (the extent
// records in the inode, or the bmap B-tree whose root is there), claims
// every block it maps for the inode (inside its group, used in the bitmap
// the free-space trees built, and claimed by no other owner:
// xfs_block_owners.h), and reads and checks the metadata blocks it maps:
// directories and attributes kept in the inode (their entries, and a
// directory's parent against the inode table: xfs_inode_table.h) and
// directory blocks (each
// read whole, at the superblock's directory-block size, and checked entry
// by entry: xfs_directory_tally.h), attribute leaves,
// nodes and remote values, symbolic-link blocks and the quota records of
// the quota inodes (xfs_quota_tally.h); on version 5 with
// magic, CRC, own address, UUID and owning inode, on version 4 by the magic
// where the block has one. File data is only placed, never read. The
// inode's counts (extent records of each fork, blocks) must match what the
// walk met, as xfs_repair requires; its size, link count and attribute
// format must be ones its type and forks allow (xfs_inode_core.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/bitmap.h"
#include "fs/framework/raw_buffer.h"
#include "fs/xfs/xfs_attribute_leaf.h"
#include "fs/xfs/xfs_block_owners.h"
#include "fs/xfs/xfs_directory_tally.h"
#include "fs/xfs/xfs_format.h"
#include "fs/xfs/xfs_inode_table.h"
#include "fs/xfs/xfs_leaf_tree.h"
#include "fs/xfs/xfs_quota_tally.h"

namespace resizer::xfs {

// What the walk needs of the volume.
struct ForkVolume {
  uint32_t blockLog = 0;     // block-size exponent
  uint32_t dirBlockLog = 0;  // directory block = block << dirBlockLog
  uint32_t agBlocks = 0;
  uint32_t agCount = 0;
  uint32_t agBlockLog = 0;  // group-block bits of a block or inode number
  uint64_t dataBlocks = 0;
  uint32_t sectorBytes = 0;  // alignment of the read buffers
  bool v5 = false;
  bool realtime = false;    // the volume has a realtime device
  bool reflink = false;     // files may share data blocks
  bool bigTime = false;     // inodes may keep 64-bit timestamps
  bool fileTypes = false;   // directory entries carry their file type
  bool caseFolded = false;  // directory names hash as ASCII lower case
  uint64_t rootInode = 0;
  uint64_t realtimeBitmapInode = 0;
  uint8_t metaUuid[16] = {};
  QuotaSetup quotas;
  // Reads `blocks` blocks from `first` into `into`.
  std::function<void(uint64_t first, uint64_t blocks, uint8_t* into)> read;
};

class ForkCheck {
 public:
  // Every group's free space is known to `owners`; every group's chunks
  // are in `inodes`.
  ForkCheck(const ForkVolume& volume, BlockOwners& owners, InodeTable& inodes);

  // Checks inode `number` (its `inode` bytes already checked for magic,
  // version and, on version 5, CRC, number and UUID), which the inode tree
  // marks in use. Inodes come in ascending order.
  void CheckInUse(uint64_t number, Common::ByteSpan inode);
  // xfs_free_inode.cc: checks an inode the inode tree marks free (checked
  // like one in use for magic, version 5 fields and a mode of 0): its
  // flags, size hint, fork offset and formats.
  void CheckFree(Common::ByteSpan inode) const;
  // Once every inode is in: the quota records against the usage.
  void Finish() const { quotas_.Finish(); }
  // The newest log sequence number the version 5 blocks met carry (the
  // kernel verifies it on directory, attribute tree, bmap B-tree and
  // symbolic-link blocks, not on attribute value blocks).
  uint64_t NewestLsn() const { return newestLsn_; }

 private:
  // Attribute blocks read at once; the most blocks of a symbolic link's
  // extent.
  static constexpr uint64_t kRemoteRun = 16;
  enum class Kind { kFileData, kRealtimeData, kDirectory, kSymlink, kAttributes, kQuota };
  // One fork's walk: what it may map and what it met.
  struct Walk {
    uint64_t owner = 0;
    Kind kind = Kind::kFileData;
    uint64_t nextOffset = 0;     // the next extent may not start below this
    uint64_t records = 0;        // extent records met
    uint64_t* blocks = nullptr;  // blocks of the inode met so far (both forks)
    uint64_t blockLimit = 0;     // the inode's block count
    // The directory block being gathered: its first file block, the blocks
    // read into dirBlock_ so far and the volume block of its first block.
    uint64_t dirStart = 0;
    uint64_t dirFilled = 0;
    uint64_t dirFirst = 0;
    // A symbolic link's target: its size, the bytes and the file blocks
    // met so far.
    uint64_t linkSize = 0;
    uint64_t linkDone = 0;
    uint64_t linkBlocks = 0;
    uint64_t realtimeBlocks = 0;    // of the data fork on the realtime device
    QuotaKind quota = kQuotaKinds;  // the records of a quota inode
    bool reflinkFlag = false;       // the inode says its data may be shared
    // Per level of a B-tree fork, the block last met and its right link:
    // each block's links name its neighbours at its level, none past the
    // ends (all ones: none).
    struct BmapLevel {
      uint64_t block = ~uint64_t{0};
      uint64_t right = ~uint64_t{0};
    };
    std::vector<BmapLevel> bmapLevels;
  };
  // The reverse mapping's flag of the fork a walk maps.
  static uint64_t ForkFlag(const Walk& walk);

  // xfs_inode_core.cc: the size, link count and attribute format against
  // the inode's type and forks (`dataFork`, the data fork's room); records
  // the inode in use in the table.
  void CheckCore(uint64_t number, Common::ByteSpan inode, Common::ByteSpan dataFork,
                 bool attributeFork);
  // The version 3 padding and the timestamps.
  void CheckStamps(Common::ByteSpan inode) const;
  // xfs_inode_flags.cc: the flags and size hints against the inode's type
  // (`type`, of the mode) and the volume's features.
  void CheckFlags(uint64_t number, const uint8_t* inode, uint16_t type) const;
  // xfs_shortform_dir.cc: a directory kept in its data fork (`fork`, the
  // fork's room) of `bytes` bytes.
  void CheckShortformDirectory(uint64_t number, Common::ByteSpan fork, uint64_t bytes);

  // xfs_fork_check.cc: the mapping.
  void CheckFork(Walk& walk, Common::ByteSpan fork, uint8_t format, uint64_t records);
  // `key`: the file offset the parent's key names, the block's lowest.
  void WalkBmapBlock(Walk& walk, uint64_t pointer, uint32_t level, uint64_t key);
  void CheckBmapHeader(const Walk& walk, Common::ByteSpan block, uint64_t first, uint32_t level);
  void VisitExtent(Walk& walk, const Extent& extent);
  void CountBlocks(Walk& walk, uint64_t count);
  // The volume block of group-block form `block`, with `count` blocks from
  // it inside its group; false when outside.
  bool Place(uint64_t block, uint64_t count, uint64_t* first) const;

  // xfs_fork_blocks.cc: the metadata blocks a mapping names.
  void DirectoryExtent(Walk& walk, const Extent& extent, uint64_t first);
  // The directory's last block is in; `blocks`: not kept in its inode.
  void FinishDirectory(const Walk& walk, bool blocks);
  void CheckDirectoryBlock(const Walk& walk);
  // A named entry of directory `directory`'s data blocks.
  void DirectoryName(uint64_t directory, const DirectoryEntry& entry);
  void AttributeExtent(const Walk& walk, const Extent& extent, uint64_t first);
  void CheckAttributeBlock(const Walk& walk, uint64_t offset, uint64_t address,
                           Common::ByteSpan block);
  // A node of the attribute tree at file block `offset`.
  void AttributeNode(uint64_t offset, Common::ByteSpan block);
  // Version 4: the attribute tree's blocks past the first, read from the
  // root down through attributeExtents_.
  void WalkAttributeTree(const Walk& walk);
  // Once the attribute tree is checked: each value its leaves keep in
  // blocks of their own lies in the fork's value blocks.
  void CheckAttributeValues() const;
  void SymlinkExtent(Walk& walk, const Extent& extent, uint64_t first);
  void QuotaExtent(const Walk& walk, const Extent& extent, uint64_t first);
  // A version 5 block's header (SelfDescribingBlockValid) for the inode
  // `owner`, its stamp kept when valid.
  bool StampedHeaderValid(Common::ByteSpan block, const BlockHeaderLayout& layout, uint64_t address,
                          uint64_t owner);
  uint64_t Address(uint64_t block) const { return block << (volume_.blockLog - 9); }
  uint32_t BlockBytes() const { return 1u << volume_.blockLog; }

  ForkVolume volume_;
  BlockOwners& owners_;
  InodeTable& inodes_;
  RawBuffer bmapBlock_;           // one bmap B-tree block
  RawBuffer dirBlock_;            // one directory block
  DirectoryTally tally_;          // what the directory being walked told so far
  LeafTree attributeTree_{true};  // the leaves and nodes of the attribute fork walked
  // Version 4: the attribute fork's extents (start: the volume block).
  std::vector<Extent> attributeExtents_;
  // The values the attribute leaves keep in blocks of their own, and on
  // version 5 the fork blocks that carry a value block's header.
  std::vector<RemoteValue> attributeValues_;
  std::vector<uint64_t> attributeValueBlocks_;
  RawBuffer remote_;  // a run of attribute, symbolic-link or quota blocks
  QuotaTally quotas_;
  uint64_t newestLsn_ = 0;
};

}  // namespace resizer::xfs
