// The ext4 processor: 64-bit block numbers, the 32- or 64-byte group
// descriptor with its flags, unused-inode count and CRC-16 checksum,
// flexible groups whose bitmaps and inode tables lie outside their group,
// huge-file block counts, and extent trees.
#pragma once

#include <vector>

#include "fs/ext/ext3fs_processor.h"

namespace resizer {

// Tree blocks below the inode's root that n extents need, and the depth.
uint64_t ExtentTreeBlocks(uint64_t n, uint32_t blockSize, uint32_t* depth);
// One extent as a leaf entry, and back.
void ConvertExt(const Extent& e, uint8_t* entry);
Extent ExtentFromEntry(const uint8_t* entry);

class Ext4fsProcessor : public Ext3fsProcessor {
 public:
  // Writes an extent tree for a list of extents: the root in the inode,
  // the nodes below it into the given blocks, level by level.
  class ExtentsIndirectsBuilder : public IndirectsBuilder {
   public:
    ExtentsIndirectsBuilder(Ext4fsProcessor* p, uint8_t* inodeRecord, const ExtentList* list,
                            bool dry);
    uint64_t RequiredIndirects() const override { return required_; }
    void Build(const uint64_t* blocks, uint64_t count) override;

   private:
    uint32_t depth_ = 0;
    uint64_t required_ = 0;
  };

  int32_t GetType() override { return 4; }
  uint32_t GetDefaultFeatures() override { return 0x15056; }
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;

  uint64_t GetExtAttrBlock(const uint8_t* inode) override;
  uint64_t GetBlocksCount(const uint8_t* inode) override;
  uint64_t GetFirstDataBlock(const uint8_t* inode) override;
  uint64_t GetFirstIndirectBlock(const uint8_t* inode) override;
  bool IsMetadataBlock(uint64_t block) override;
  void GroupMetadataRuns(uint32_t g, std::vector<Extent>* runs) override;
  void InitSuperblock() override;
  void ClearAccessTime(uint8_t* inode, uint32_t inodeSize) override;
  void TraverseInode(InodeBlocksProcessor* visitor, const uint8_t* inode) override;
  void BuildIndirects(uint8_t* inode, const ExtentList& list, const uint64_t* blocks,
                      uint64_t count, bool dryRun) override;
  uint64_t BlocksWithIndirects(uint64_t n) override;
  uint64_t TotalBlockCount(const ExtentList& list) override;

  bool IsBlockSizeUnsupported() override;
  uint64_t GetSuperblockBlocksCount() override;
  uint64_t GetSuperblockFreeBlocksCount() override;
  uint64_t GetSuperblockReservedBlocksCount() override;
  bool IsBlocksPerGroupInvalid(uint32_t perGroup) override;
  bool HasUnsupportedFeatures() override;
  void CheckFileSystemFeatures() override;
  void ReadFeatureFlags() override;
  void ReadGroupDescriptors() override;
  void RereadRemappedGroupDescriptors() override;
  uint32_t GetFlexGroupSize() override;
  uint32_t GetDescriptorSize() override;

  bool IsGroupInodesUninit(uint32_t g) override;
  bool IsGroupBlocksUninit(uint32_t g) override;
  bool IsGroupInodeTableZeroed(uint32_t g) override;
  uint64_t GetGroupBlockBitmap(uint32_t g) override;
  uint64_t GetGroupInodeBitmap(uint32_t g) override;
  uint64_t GetGroupInodeTableBegin(uint32_t g) override;
  uint32_t GetGroupFreeBlocksCount(uint32_t g) override;
  uint32_t GetGroupFreeInodesCount(uint32_t g) override;
  uint32_t GetGroupUsedDirsCount(uint32_t g) override;
  uint32_t GetGroupItableUnusedCount(uint32_t g) override;
  void SetGroupBlockBitmap(uint32_t g, uint64_t block) override;
  void SetGroupInodeBitmap(uint32_t g, uint64_t block) override;
  void SetGroupInodeTableBegin(uint32_t g, uint64_t block) override;
  void SetGroupFreeBlocksCount(uint32_t g, uint32_t count) override;
  void SetGroupFreeInodesCount(uint32_t g, uint32_t count) override;
  void SetGroupUsedDirsCount(uint32_t g, uint32_t count) override;
  void SetGroupItableUnusedCount(uint32_t g, uint32_t count);
  void InitGroupFlags() override;
  void ClearInodeTableZeroed() override;
  void UpdateGroupChecksums() override;
  void SetSuperblockBlocksCount(uint64_t count) override;
  void SetSuperblockFreeBlocksCount(uint64_t count) override;
  void SetSuperblockReservedBlocksCount(uint64_t count) override;

  uint16_t ComputeDescriptorChecksum(uint32_t g, const uint8_t* descriptor);
  void VerifyGroupDescrsChecksum();
  void VerifyGroupDescrs();
  const ExtentList& GetFlexMetadata(uint32_t flex);
  // Walks one extent-tree node (the root in the inode at level 0).
  void TraverseInodeExt(InodeBlocksProcessor* visitor, const uint8_t* node, uint32_t nodeBytes,
                        uint32_t depth, uint32_t level);

  // Resize (see ext4fs_resize.cc): extent trees remapped in place, or
  // rebuilt when their extents no longer fit.
  void MarkBlockUsed(uint64_t block, const uint8_t* inode) override;
  // The blocks a resize may need for extent trees that split: as if every
  // data block became an extent of its own.
  void AccountInodeOverhead(uint64_t treeBlocks, uint64_t dataBlocks,
                            const uint8_t* inode) override;
  uint64_t GetExtraBlocksNeeded() override { return extraExtentBlocks; }
  void RemapIndirectBlock(const ExtResize& r, uint64_t block, uint8_t* data) override;
  void RemapInodeBlockMap(ExtResize& r, uint8_t* inode, uint32_t index) override;
  bool ExtentTreeOverflows(const ExtResize& r, const uint8_t* inode, std::vector<uint64_t>* tree,
                           uint64_t* needed) override;
  void UpdateExtents(const ExtResize& r, uint8_t* node, uint32_t nodeBytes);
  void RebuildExtentTree(ExtResize& r, uint8_t* inode);

  bool hugeFiles = false;
  uint64_t extraExtentBlocks = 0;
  // Tree blocks of block-mapped inodes on a volume with extents.
  Bitmap indirectMapped;
  bool checksumsStale = false;
  std::vector<ExtentList> flexMetadata;

 private:
  uint64_t Wide(uint32_t g, size_t low, size_t high, bool is32);
  void SetWide(uint32_t g, size_t low, size_t high, bool is32, uint64_t value);
  void SetSuperblockWide(size_t low, size_t high, uint64_t value);
  uint16_t GroupFlags(uint32_t g);
};

void RegisterExt4fsProcessor();

}  // namespace resizer
