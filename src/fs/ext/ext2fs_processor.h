// The ext2 processor and the base of the ext3 and ext4 processors.
//
// One class reads an ext volume: the superblock and the group descriptors,
// the inodes' block maps (walked by visitors), the group layout, the JBD
// journal (read as a remap table so that every metadata read sees the volume
// as it will be after replay), the whole-volume consistency check, the
// used-block bitmaps and the label. Ext3 changes only the feature checks,
// ext4 the descriptors, flexible groups and extents. Every block number read
// from the volume is checked against the block count before it is followed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "fs/ext/count_map.h"
#include "fs/ext/dir_index_check.h"
#include "fs/ext/extent_list.h"
#include "fs/ext/inode_type_map.h"
#include "fs/framework/bitmap.h"
#include "fs/framework/block_remap_disk.h"
#include "fs/framework/fs_processor.h"
#include "fs/framework/md5_digest.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

class ExtResize;

// Feature flags word (the processor's own layout of the superblock features).
enum ExtFeature : uint32_t {
  kExtSparseSuper = 0x2,
  kExtFileType = 0x4,
  kExtLargeFile = 0x8,
  kExtExtAttr = 0x10,
  kExtDirPrealloc = 0x20,
  kExtDirIndex = 0x40,
  kExtMetaBg = 0x80,
  kExtResizeInode = 0x100,
  kExtHugeFile = 0x800,
  kExtGdtCsum = 0x1000,
  kExtDirNlink = 0x2000,
  kExtExtents = 0x4000,
  kExt64Bit = 0x8000,
  kExtFlexBg = 0x10000,
  kExtExtraIsize = 0x20000,
};

// The length of the directory entry at `entry` (its 16-bit field at 4).
// With 64 KiB blocks a length of 65536 does not fit: a whole-block entry
// stores 0 or 65535, and other lengths keep bits 16-17 in their low two
// bits, which a length's multiple-of-4 rule leaves free.
inline uint32_t DirEntryLength(const uint8_t* entry, uint32_t blockSize) {
  const uint32_t stored = Common::LoadLe16(entry + 4);
  if (blockSize < 65536) return stored;
  if (stored == 0 || stored == 65535) return 65536;
  return (stored & 65532) | (stored & 3) << 16;
}

// Warning flags of FSProcessor::warnings.
inline constexpr uint32_t kWarnUnownedUsedBlocks = 0x8;

class Ext2fsProcessor : public FSProcessor {
 public:
  // Visitor of an inode's blocks (TraverseInode).
  class InodeBlocksProcessor {
   public:
    virtual ~InodeBlocksProcessor() = default;
    // One block; `data` is null for a data block, the contents of an
    // indirect or extent-tree block otherwise.
    virtual void ProcessBlock(uint64_t block, const uint8_t* data) = 0;
    virtual void ProcessBlocks(uint64_t first, uint64_t count, bool uninitialised);
    virtual void ProcessExtAttrBlock(uint64_t block) {}
    virtual void ProcessInodeData(const uint8_t* inode, uint32_t inodeSize) {}

    uint64_t logicalPosition = 0;
    uint64_t blocksCounted = 0;
    uint64_t dataBlocksCounted = 0;
  };

  // Records an inode's data blocks as extents.
  class InodeLocationProcessor : public InodeBlocksProcessor {
   public:
    InodeLocationProcessor(Ext2fsProcessor* p, ExtentList* list, bool rangeCheck)
        : processor(p), output(list), checkRange(rangeCheck) {}
    void ProcessBlock(uint64_t block, const uint8_t* data) override;
    void ProcessBlocks(uint64_t first, uint64_t count, bool uninitialised) override;

    Ext2fsProcessor* processor;
    ExtentList* output;
    bool checkRange;
  };

  // Writes a block map for a list of blocks.
  class IndirectsBuilder : public InodeBlocksProcessor {
   public:
    IndirectsBuilder(Ext2fsProcessor* p, uint8_t* inodeRecord, const ExtentList* list, bool dry)
        : inode(inodeRecord), source(list), processor(p), dryRun(dry) {}
    void ProcessBlock(uint64_t block, const uint8_t* data) override;
    virtual uint64_t RequiredIndirects() const = 0;
    virtual void Build(const uint64_t* blocks, uint64_t count) = 0;

    uint8_t* inode;
    const ExtentList* source;
    Ext2fsProcessor* processor;
    bool dryRun;
  };

  class LegacyIndirectsBuilder : public IndirectsBuilder {
   public:
    LegacyIndirectsBuilder(Ext2fsProcessor* p, uint8_t* inodeRecord, const ExtentList* list,
                           bool dry);
    uint64_t RequiredIndirects() const override { return required_; }
    void Build(const uint64_t* blocks, uint64_t count) override;

   private:
    void Flush(std::vector<uint8_t>& block, uint64_t number);
    uint64_t required_;
  };

  // The per-inode driver of the checks: validates the record, walks the
  // blocks and compares their number with the inode's block count.
  class InodeProcessor : public InodeBlocksProcessor {
   public:
    InodeProcessor(Ext2fsProcessor* p, uint32_t index, uint8_t* inodeRecord, uint32_t state)
        : processor(p), inodeIndex(index), inUse(state), inode(inodeRecord) {}
    void Process();
    virtual void BeforeProcess() {}
    virtual void AfterProcess() {}

    Ext2fsProcessor* processor;
    uint32_t inodeIndex;
    uint32_t inUse;  // 0 not in use, 1 in use, 2 orphan
    uint8_t* inode;

   private:
    void CheckReservedRules();
    void CheckGeneralRules();
    void CheckJournalRules();
    void CheckLinkedInodeFields();
    void CheckExtraFields();
    void CheckInodeAttributes();
  };

  class FastCheckInodeProcessor : public InodeProcessor {
   public:
    using InodeProcessor::InodeProcessor;
    void ProcessBlock(uint64_t block, const uint8_t* data) override;
    void ProcessBlocks(uint64_t first, uint64_t count, bool uninitialised) override;
    void BeforeProcess() override;
    void AfterProcess() override;

    uint64_t dataEnd = 0;
    // Logical position + 1 of the last data block that is not in an
    // uninitialised extent.
    uint64_t initialisedEnd = 0;

   private:
    void CheckRegularFileSize();
    void CheckSizeLimit();
    bool inUninitialisedRun_ = false;
  };

  class DirectoryCheckInodeProcessor : public FastCheckInodeProcessor {
   public:
    using FastCheckInodeProcessor::FastCheckInodeProcessor;
    void ProcessBlock(uint64_t block, const uint8_t* data) override;
    void BeforeProcess() override;
    void AfterProcess() override;
    virtual void WriteDirectoryBlock(uint32_t index, uint64_t block, uint8_t* buffer) = 0;

   private:
    bool CheckEntries(uint8_t* bytes, uint32_t length);
    void CheckEntryName(const uint8_t* entry, uint32_t n);
    void CheckEntryType(const uint8_t* entry, uint32_t n);
    void CheckDuplicateNames();
    // The next logical block a directory must have: it has no holes.
    uint64_t nextDirectoryBlock_ = 0;
    // The names of the current block's entries after "." and "..".
    std::vector<std::pair<const uint8_t*, uint32_t>> blockNames_;
    // The hashed index of an indexed directory.
    std::unique_ptr<DirIndexCheck> index_;
  };

  class FullCheckInodeProcessor : public DirectoryCheckInodeProcessor {
   public:
    using DirectoryCheckInodeProcessor::DirectoryCheckInodeProcessor;
    void ProcessBlock(uint64_t block, const uint8_t* data) override;
    void WriteDirectoryBlock(uint32_t, uint64_t, uint8_t*) override {}
  };

  class FixCheckInodeProcessor : public DirectoryCheckInodeProcessor {
   public:
    using DirectoryCheckInodeProcessor::DirectoryCheckInodeProcessor;
    void WriteDirectoryBlock(uint32_t index, uint64_t block, uint8_t* buffer) override;
  };

  class FreeLeafsInodeProcessor : public InodeProcessor {
   public:
    using InodeProcessor::InodeProcessor;
    void ProcessBlock(uint64_t block, const uint8_t* data) override;
  };

  class FreeBlocksInodeProcessor : public InodeProcessor {
   public:
    using InodeProcessor::InodeProcessor;
    void ProcessBlock(uint64_t block, const uint8_t* data) override;
  };

  // The hash's visitor: digests the inode record (access time cleared) and
  // the indirect blocks, lists the file's blocks as runs and marks the fs
  // metadata and chunk-start bitmaps.
  class IncrementalHashInodeProcessor : public InodeProcessor {
   public:
    IncrementalHashInodeProcessor(Ext2fsProcessor* p, uint32_t index, uint32_t state,
                                  uint8_t* inodeRecord);
    void ProcessBlock(uint64_t block, const uint8_t* data) override;
    void ProcessBlocks(uint64_t first, uint64_t count, bool uninitialised) override;
    void ProcessInodeData(const uint8_t* inodeRecord, uint32_t size) override;
    // The file's digest; false for a file without blocks of its own.
    bool GetHash(uint8_t digest[16]);

    std::vector<std::pair<uint64_t, uint64_t>> runs;  // [first, end) in walk order
    std::unique_ptr<Md5Digest> md5;
    bool metadataInode = false;
    uint64_t expectedBlock = 0;
    uint64_t expectedLogical = 0;

   protected:
    void AppendRun(uint64_t first, uint64_t end);
    void MarkChunkStarts(uint64_t first, uint64_t count);
  };

  // One inode waiting in the listing's queue or offered to the sink.
  struct InodeInfo {
    uint64_t readBlock = 0;  // the block to read next for it; 0 = none
    uint32_t index = 0;
    uint32_t parent = 0;
    int32_t decision = 3;  // a FilterDecision; 3 before the sink was asked
    uint8_t entryType = 0;
    std::vector<uint8_t> inode;  // empty until loaded
    bool hasPath = false;
    std::u16string path;
  };

  // A directory entered only for its entries, kept once one of them is.
  struct PendingDirectory {
    uint32_t index = 0;
    uint32_t parent = 0;
    uint32_t pending = 0;
    uint64_t attrBlock = 0;
    uint64_t blocks = 0;
    uint8_t digest[16] = {};
    std::vector<std::pair<uint64_t, uint64_t>> runs;
  };

  class TraverseInodeProcessor;
  class FileInfo;

  Ext2fsProcessor();
  ~Ext2fsProcessor() override;

  // Operations of FSProcessor.
  int32_t GetType() override { return 6; }
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* earlier) override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SetFileFilterBitmap(const Bitmap* filter) override;
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;
  void SetVolumeLabel(TargetParameters* target) override;
  bool KeepsDirtyFlag() const override { return true; }
  void GetBitmap(Bitmap* used) override;
  Fdisk::JournalReplayDisk* CreateJournalReplayDisk() override;
  void GetFilterBitmap(Bitmap* filter) override;
  void FixAfterRestore(TargetParameters* target) override;
  void TraverseDirectoryTree(FileFilterCallback* sink, int32_t tag, bool withHash) override;
  void GetIncrementalHash(void* hashedInodes, void* digests, void* unchangedBlocks) override;
  void GetFSBitmaps(void* metadataOut, void* chunksOut) override;

  // Inode accessors and the block-map walk.
  virtual uint64_t GetExtAttrBlock(const uint8_t* inode);
  virtual uint64_t GetBlocksCount(const uint8_t* inode);
  virtual uint64_t GetFirstDataBlock(const uint8_t* inode);
  virtual uint64_t GetFirstIndirectBlock(const uint8_t* inode);
  virtual uint32_t GetDefaultFeatures() { return 0x46; }
  virtual void MarkBlockUsed(uint64_t block, const uint8_t* inode);
  virtual void AccountInodeOverhead(uint64_t treeBlocks, uint64_t dataBlocks,
                                    const uint8_t* inode) {}
  virtual uint64_t GetExtraBlocksNeeded() { return 0; }
  virtual void BuildIndirects(uint8_t* inode, const ExtentList& list, const uint64_t* blocks,
                              uint64_t count, bool dryRun);
  virtual bool IsMetadataBlock(uint64_t block);
  virtual uint64_t BlocksWithIndirects(uint64_t n);
  virtual uint64_t TotalBlockCount(const ExtentList& list);
  virtual void ClearAccessTime(uint8_t* inode, uint32_t inodeSize);
  virtual void TraverseInode(InodeBlocksProcessor* visitor, const uint8_t* inode);

  // Superblock fields and checks.
  virtual bool IsBlockSizeUnsupported();
  virtual uint64_t GetSuperblockBlocksCount();
  virtual uint64_t GetSuperblockFreeBlocksCount();
  virtual uint64_t GetSuperblockReservedBlocksCount();
  virtual bool IsBlocksPerGroupInvalid(uint32_t perGroup);
  // The limits of the group geometry a superblock may describe: inodes per
  // group one bitmap block holds, whole inode-table blocks, a first group
  // that holds its tables, counts that fit their fields. The reader applies
  // them to what it reads, and a resize or copy to what it plans.
  bool IsGeometryWithinLimits();
  // The superblock names a journal device (its UUID or device number).
  bool HasExternalJournal() const;
  virtual bool HasUnsupportedFeatures();
  virtual void CheckFileSystemFeatures();
  virtual void ReadFeatureFlags();
  void CountUsedDataBlocks();
  virtual void RereadSuperblock();
  virtual void ReadGroupDescriptors();
  virtual void RereadRemappedGroupDescriptors();
  virtual uint32_t GetFlexGroupSize() { return 1; }
  virtual uint32_t GetDescriptorSize() { return 32; }

  // Group descriptors; an index at or past the group count throws
  // CorruptGroupDescriptor.
  virtual bool IsGroupInodesUninit(uint32_t) { return false; }
  virtual bool IsGroupBlocksUninit(uint32_t) { return false; }
  virtual bool IsGroupInodeTableZeroed(uint32_t) { return false; }
  virtual uint64_t GetGroupBlockBitmap(uint32_t g);
  virtual uint64_t GetGroupInodeBitmap(uint32_t g);
  virtual uint64_t GetGroupInodeTableBegin(uint32_t g);
  virtual uint32_t GetGroupFreeBlocksCount(uint32_t g);
  virtual uint32_t GetGroupFreeInodesCount(uint32_t g);
  virtual uint32_t GetGroupUsedDirsCount(uint32_t g);
  virtual uint32_t GetGroupItableUnusedCount(uint32_t) { return 0; }
  virtual void SetGroupBlockBitmap(uint32_t g, uint64_t block);
  virtual void SetGroupInodeBitmap(uint32_t g, uint64_t block);
  virtual void SetGroupInodeTableBegin(uint32_t g, uint64_t block);
  virtual void SetGroupFreeBlocksCount(uint32_t g, uint32_t count);
  virtual void SetGroupFreeInodesCount(uint32_t g, uint32_t count);
  virtual void SetGroupUsedDirsCount(uint32_t g, uint32_t count);
  // Group flags and descriptor checksums (ext4 only; nothing here).
  virtual void InitGroupFlags() {}
  virtual void ClearInodeTableZeroed() {}
  virtual void UpdateGroupChecksums() {}
  virtual void SetSuperblockBlocksCount(uint64_t count);
  virtual void SetSuperblockFreeBlocksCount(uint64_t count);
  virtual void SetSuperblockReservedBlocksCount(uint64_t count);

  // Layout (group heads, metadata).
  bool HasSuperblockBackup(uint64_t g);
  uint64_t GroupHeadBlocks(uint64_t g);
  uint64_t GroupReservedDescriptorBlocks(uint64_t g);
  uint64_t CountMetadataBlocks();
  void BuildMetadataBitmap();
  void MarkPrimaryHeadBlocks();
  void BuildGroupBlockBitmap(uint32_t g, uint8_t* buffer);
  uint64_t InodeTableBlockOf(uint64_t index);
  // The runs of bitmap and inode-table blocks that may lie inside group g
  // (its own, or its flexible group's).
  virtual void GroupMetadataRuns(uint32_t g, std::vector<Extent>* runs);
  void CheckResizeInode(const uint8_t* inode);
  // Chooses the inode-table size and checks that the data fits; false
  // (geometry restored) when it cannot.
  bool DoCalculateParameters(TargetParameters* target, uint64_t ratio);
  // Refuses a copy of `source` that the planned geometry cannot hold,
  // saying how many blocks it lacks where that can be told.
  [[noreturn]] void RefuseCopy(const Ext2fsProcessor& source);

  // Block reading through the journal remap table.
  void ReadBlocks(uint64_t first, uint64_t n, void* buffer);
  void ReadBlockArray(const uint64_t* blocks, uint64_t count, void* buffer);
  void LocateInodeBlocks(ExtentList* list, const uint8_t* inode);
  bool HasDataBlocks(const uint8_t* inode);
  void CountInodeType(uint32_t index, const uint8_t* inode);
  // A reserved inode other than the root, the journal and the resize
  // inode: a placeholder whose mode e2fsck takes without reading it as a
  // file of that type (no directory counted, no link checked).
  bool IsPlaceholderInode(uint32_t index) const {
    return index < reservedInodes && index != 1 && index != 6 && index != journalInodeIndex;
  }

  // Formatting (see ext2fs_format.cc).
  virtual void InitSuperblock();
  uint64_t AllocateContigousBlocks(uint64_t* cursor, uint64_t n, uint64_t limit);
  void AllocateBlocks(uint64_t* cursor, uint64_t* out, uint64_t n);
  void AllocateGroupBlocks(uint32_t g, uint64_t n);
  void AllocateGroupInodes(uint32_t g, uint32_t n);
  void InitJournalInode(uint8_t* inode);
  void GetJournalInode(uint8_t* inode);
  void ReadInode(uint32_t index, uint8_t* inode);
  uint64_t FinishFormat();
  // Writes group g's superblock copy and descriptor blocks; `buffer` holds
  // descriptor blocks + 1 blocks.
  void WriteGroupHead(uint32_t g, uint8_t* buffer);

  // Incremental hash and listing (see ext2fs_hash.cc, ext2fs_listing.cc).
  void EmitFile(IncrementalHashInodeProcessor* v);
  void RecordInodeHash(uint32_t index, const uint8_t digest[16],
                       const std::vector<std::pair<uint64_t, uint64_t>>& runs);
  void CopyToBitmap(const std::vector<std::pair<uint64_t, uint64_t>>& runs, Bitmap* bitmap);
  void HashAllInodes();
  void DoTraverseDirectoryTree();
  void QueueInodeInfo(std::unique_ptr<InodeInfo> item);
  void LoadInodeData(InodeInfo* item);
  uint64_t NextReadBlock(const uint8_t* inode, int32_t decision);
  int ProcessInodeInfo(std::unique_ptr<InodeInfo> item, bool fromQueue);
  void ProcessDirectoryBlock(TraverseInodeProcessor* v, const uint8_t* contents, bool first);
  std::unique_ptr<InodeInfo> MakeInodeInfo(uint32_t index, uint32_t parent, uint8_t type,
                                           int32_t decision, const std::u16string* parentPath,
                                           const std::u16string& name);
  void KeepPendingDirectory(PendingDirectory& d);

  // Resize (see ext_resize.h): the rewriting of block contents and inodes
  // with the numbers of the destination.
  void ReadAndUpdateBlocks(const ExtResize& r, uint64_t* list, uint64_t n, uint8_t* buffer);
  // The rewriting half of ReadAndUpdateBlocks, over blocks already read.
  void UpdateBlocks(const ExtResize& r, uint64_t* list, uint64_t n, uint8_t* buffer);
  void RewriteDirectoryBlock(const ExtResize& r, uint8_t* data);
  virtual void RemapIndirectBlock(const ExtResize& r, uint64_t block, uint8_t* data);
  virtual void RemapInodeBlockMap(ExtResize& r, uint8_t* inode, uint32_t index);
  virtual void SetExtAttrBlock(uint8_t* inode, uint64_t block);
  // Whether an inode's remapped extents overflow a node of its tree; lists
  // the tree blocks and the tree blocks a rebuilt tree needs.
  virtual bool ExtentTreeOverflows(const ExtResize&, const uint8_t*, std::vector<uint64_t>*,
                                   uint64_t*) {
    return false;
  }

  // Fix-up after restore (see ext2fs_fixup.cc).
  void UpdateFilteredInode(uint32_t index, uint8_t* inode);
  void CheckFilteredLinkCounts(uint8_t* buffer);
  void CheckFilteredAttributeBlocks(const Bitmap& named, uint8_t* buffer, bool write);
  void NoteFilteredName(uint32_t index);
  void CheckFilteredDirectoryNames();
  void ClearLostEntries(uint8_t* buffer);
  void ClearLostEntriesOf(uint64_t block, uint8_t* buffer);
  void FixJournalSuperblock();
  void FixFilteredVolume();

  // Journal.
  void GetJournalLocation(ExtentList* list);
  void GetJournalLocation(uint32_t index, ExtentList* list);
  void CheckJournalSuperblock(uint32_t index);
  void ReadJournalBlock(uint64_t block, uint8_t* buffer);
  void RecoverJournal();
  // Whether the journal read by RecoverJournal logs the superblock's block,
  // which its replay writes back over the superblock.
  bool JournalLogsSuperblock();

  // Check and bitmaps.
  void CollectOrphanedAndTruncatedInodes();
  void ExcludeUnneededBlocks();
  uint64_t FreeInodeBlocks(uint32_t index, bool leavesOnly);

  // Feeding operations of the block-map and extent walks.
  void AddDataExtent(InodeBlocksProcessor* v, const Extent& extent);
  void AddMetadataBlock(InodeBlocksProcessor* v, uint64_t block, const uint8_t* data);
  void AddExtAttrBlock(InodeBlocksProcessor* v, uint64_t block);
  void AddInodeData(InodeBlocksProcessor* v, const uint8_t* inode, uint32_t inodeSize);

  // Superblock copy access (offsets of the 1024-byte superblock).
  uint32_t Sb32(size_t offset) const;
  uint16_t Sb16(size_t offset) const;
  uint8_t* SuperblockBytes() { return superblock_.data(); }
  uint32_t BlockSize() const { return blockSize; }
  // One sector-aligned block for short-lived reads (a directory block, a
  // symbolic link's target); each use ends before the next begins.
  uint8_t* BlockBuffer();

  // State (see the processor's documentation in the header of each file).
  std::vector<uint8_t> bootArea_ = std::vector<uint8_t>(1024);
  std::vector<uint8_t> superblock_ = std::vector<uint8_t>(1024);
  RawBuffer descriptors_;
  uint32_t reservedInodes = 0;
  uint32_t reservedInodeTableBlocks = 0;
  uint32_t blocksPerGroup = 0;
  uint32_t inodeSize = 0;
  uint32_t inodesPerBlock = 0;
  uint32_t inodesPerGroup = 0;
  uint32_t inodeTableBlocks = 0;
  int32_t blockShift = 0;
  uint32_t firstDataBlock = 0;
  uint32_t groupCount = 0;
  uint32_t descriptorBlocks = 0;
  uint32_t reservedDescriptorBlocks = 0;
  uint32_t inodeCount = 0;
  // Extra hard links, symbolic links, block devices, character devices,
  // sockets, FIFOs.
  uint32_t typeCounters[6] = {};
  uint32_t freeInodes = 0;
  uint32_t addressesPerBlock = 0;
  uint32_t blockSize = 0;
  Bitmap usedInodes;
  Bitmap usedBlocks;
  Bitmap structureBlocks;
  Bitmap orphanBlocks;
  Bitmap metadataBitmap;
  Bitmap trackedBlocks;
  bool metadataBuilt = false;
  uint32_t usedInodeTableBlocks = 0;
  uint64_t highestUsedBlock = 0;
  bool inodeRatioGiven = false;
  uint32_t features = 0;
  bool largeFiles = false;
  // Set on a resize source when the destination changes the file-type or
  // indexed-directory feature: the resize rewrites the directories.
  bool rewriteFileTypes = false;
  bool rewriteDirIndex = false;
  uint32_t journalInodeIndex = 0xFFFFFFFFu;
  // A journal on another device (no journal inode): the UUID and device
  // number the superblock names it by, which a copy keeps.
  bool externalJournal = false;
  uint8_t externalJournalUuid[16] = {};
  uint32_t externalJournalDevice = 0;
  uint32_t journalDataBlocks = 0;
  uint32_t journalTotalBlocks = 0;
  // The blocks inode 8 holds when it is not the volume's journal (a journal
  // left behind when the journal feature was switched off).
  uint64_t formerJournalBlocks = 0;
  uint64_t journalSuperblockBlock = 0;
  uint32_t journalNextSequence = 0;
  bool journalSuperblockKnown = false;
  RemapTable journalRemap;
  std::vector<uint32_t> orphans;
  CountMap linkCounters;
  CountMap attrCounters;
  // While the fix-up after a filtered restore walks the kept inodes: the
  // directory blocks holding entries that name files left out (cleared
  // once every refusal has passed, so that a refused fix-up writes
  // nothing), the kept directories, and the kept inodes the kept
  // directories name once and more than once.
  struct FilteredNames {
    Bitmap lostEntryBlocks, directories, namedOnce, namedTwice;
  };
  std::unique_ptr<FilteredNames> filteredNames_;
  // File types named by directory entries and held by inodes, compared
  // while the whole check walks (empty otherwise).
  InodeTypeMap entryTypes;
  bool countAttributes = false;  // the check counts attribute-block references
  // Per group, while the whole check runs: the inodes its inode bitmap
  // leaves free, and the directories it holds (empty otherwise).
  std::vector<uint32_t> groupFreeInodes_;
  std::vector<uint32_t> groupDirectories_;
  std::vector<uint8_t> reservedInodeTable;
  RawBuffer walkBuffer_;
  RawBuffer blockBuffer_;
  int64_t usedDataBlocks = 0;
  bool journalReplayed = false;
  bool filterMode = false;
  // The whole check has run: the used-block bitmaps and counts are known.
  bool controlStructuresRead = false;
  bool bitmapFinal = false;
  uint32_t lastOrphan = 0;
  // Hash and listing state: the chunk-start bitmap, the open files of a
  // snapshot, the previous backup's digests while a hash runs, the records
  // of this one, and the listing's sink, queue and pending directories.
  Bitmap chunkStarts;
  std::vector<uint64_t> openFiles;
  const Bitmap* previousHashed = nullptr;
  std::unique_ptr<RankedBitmap> previousRank;
  const std::vector<uint8_t>* previousDigests = nullptr;
  Bitmap* unchangedBlocks = nullptr;
  struct HashRecord {
    uint32_t index;
    uint8_t digest[16];
  };
  std::vector<HashRecord> hashRecords;
  FileFilterCallback* listingSink = nullptr;
  int32_t listingTag = 0;
  std::multimap<std::pair<uint64_t, uint32_t>, std::unique_ptr<InodeInfo>> listingQueue;
  std::map<uint32_t, std::unique_ptr<PendingDirectory>> pendingDirectories;
  Bitmap selection;
  RawBuffer listingBuffer;
  uint64_t listingLoaded = ~uint64_t{0};
  uint64_t listingPosition = 0;
  // The journal's data blocks then its indirect blocks, during a format.
  std::vector<uint64_t> journalBlocks_;

 protected:
  // The classic direct and indirect walk of an inode's block map.
  void WalkBlockMap(InodeBlocksProcessor* v, const uint8_t* inode);
  void WalkIndirect(InodeBlocksProcessor* v, uint64_t block, int level);
  void GrowWalkBuffer(uint64_t blocks);
  uint8_t* WalkLevel(int level) { return walkBuffer_.Data() + uint64_t(level) * blockSize; }
  uint8_t* Descriptor(uint32_t g, const char* where);
  void CopyDescriptors(const uint8_t* blocks, uint32_t first, uint32_t count);
  void LoadDescriptorBlocks(bool onlyRemapped);
  void RefuseJournalToReplay();
  void ReadInodeBitmaps();
  void WalkInodes(bool sparse, bool earlier);
  void CheckInodeBlock(uint8_t* block, uint64_t firstIndex, uint64_t end, bool earlier);
  void LinkCountVerdict();
  void CheckAttributeBlocks();
  void CheckAttributeBlock(uint64_t block, const uint8_t* bytes);
  // The entries of an extended-attribute area of `length` bytes, from
  // `first` (what lies before is a header), ended by a zero word; each
  // entry's name index set where `nameIndexNeeded`, no value kept in
  // another inode, each value (at its offset from `area`) taking its size
  // rounded up to whole words; no two of them share a byte and all lie in
  // the area; each entry's hash that of its name and value (or 0 where
  // `zeroHashAllowed`: the inode body's entries need none).
  static void CheckAttributeEntries(const uint8_t* area, uint64_t length, uint64_t first,
                                    bool nameIndexNeeded, bool zeroHashAllowed);
  void RaiseHighestUsedBlock();
  void CompareBlockBitmaps();
  void CompareGroupCounts();
  // Rules of the superblock and the group descriptors that e2fsck applies
  // beyond what reading them needs (ext2fs_superblock_check.cc).
  void CheckSuperblockFields();
  void CheckQuotaInodes();
  void CheckGroupFlags();
  void CheckMultiMountBlock();
  void CheckMultiMountBlockUnclaimed();
  // A file of 2 GiB or more needs the large-file feature (called once the
  // inodes have been walked).
  void CheckLargeFileFeature();
  // Marks the protection block in `used` (built from the metadata and the
  // files, which do not hold it): the used blocks of a filtered backup and
  // the block maps a fix-up writes keep it.
  void MarkMultiMountBlock(Bitmap* used);
  // The multiple-mount protection block, 0 without the feature.
  uint64_t mmpBlock_ = 0;
  void ReadGroupBitmaps(bool inodes, const std::function<void(uint32_t, const uint8_t*)>& each);
  void TakeSourceParameters(TargetParameters* target, Ext2fsProcessor* source, uint64_t* ratio,
                            uint64_t* usedInodes, bool* newJournal);
  void ChooseFormatParameters(TargetParameters* target, uint64_t* usedInodes, bool* newJournal);
  void MinimiseGroups(TargetParameters* target, uint64_t ratio);
  void SizeNewJournal();
};

// Registration at the type codes 6 (ext2), 5 (ext3) and 4 (ext4).
void RegisterExt2fsProcessor();

}  // namespace resizer
