// The processor of JFS volumes with an inline log (type 3).
//
// It recognises a volume by its aggregate superblock and knows the fixed
// layout of the aggregate from the block count alone; it reads the block
// map and the fileset inode map into bitmaps (jfs_maps.cc), walks every
// inode with its xtrees, dtrees and directory index tables (jfs_trees.cc),
// proves the rebuilt used-block bitmap equal to the on-disk block map and
// lays out destination volumes (jfs_check.cc), and formats new volumes and
// sets the label (jfs_format.cc), and replays the inline log of a volume
// that was in use (jfs_recover.cc, jfs_log*.cc).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/fs_processor.h"
#include "fs/framework/raw_buffer.h"
#include "fs/jfs/jfs_directory_walk.h"

namespace resizer {

namespace jfs {
class ResizePlan;
}

class JFSProcessor : public FSProcessor {
 public:
  JFSProcessor();
  ~JFSProcessor() override;

  int32_t GetType() override;
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;
  void SetVolumeLabel(TargetParameters* target) override;
  void GetBitmap(Bitmap* used) override;
  // Replays the inline log onto the volume.
  void FixAfterRestore(TargetParameters* target) override;

  // Replays the log of a volume marked in use whose log is not yet
  // replayed: written home, or (readOnly) kept as an overlay of the
  // metadata reads of this processor.
  void RecoverJournal(bool readOnly);
  // Refuses a log superblock no replay could read (its magic, a newer
  // version), on a volume whose log waits for no replay as well.
  void CheckLogSuperblock();

  // The full check: rebuilds the used blocks from the inodes and compares
  // them with the on-disk block map.
  void DoReadControlStructures();

  // Allocation maps.
  // Sets the blocks a dmap's working map (or the map at `map`) calls used.
  void DMapToBitmap(Bitmap& bitmap, uint64_t limit, const uint8_t* dmap,
                    size_t map = jfs::kDmWorkMap);
  // Reads every dmap into `bitmap`; with `roots`, also checks each dmap's
  // summary tree and gives its root, one per dmap of the volume, so that
  // the check reads each dmap once.
  void LoadBitmap(Bitmap& bitmap, std::vector<int8_t>* roots = nullptr);
  void LoadIagBlocks(bool mark);
  void ScanInodeMapTree(const uint8_t* page, int64_t* cursor, bool mark, uint32_t depth);
  void LoadFilesetMetadata();
  // The inode's index in allocatedInodes; all ones when its extent is not backed.
  uint64_t InoSrc2Used(uint64_t inode);

  // Inodes and trees. `buffers` are the five walk buffers: 0-3 for tree
  // pages below a root, 4 for directory index pages.
  void ReadBlocks(uint64_t first, uint64_t count, uint8_t* buffer);
  uint32_t GetXtreeLevel(const uint8_t* root, uint8_t* buffer);
  // Walks an xtree from `page`; a root page may hold `rootSlots` slots.
  void ScanXtree(const uint8_t* page, uint64_t* total, uint32_t level, uint8_t* const* buffers,
                 uint32_t indexMode, uint32_t rootSlots);
  void ScanDirTable(const uint8_t* slots, uint32_t firstIndex, uint32_t slotCount,
                    uint32_t nextIndex);
  uint32_t GetDtreeLevel(const uint8_t* root, uint8_t* buffer);
  // Walks a dtree node: the root inside the inode (`address` 0) or the page
  // at `address`.
  void ScanDtree(const uint8_t* page, uint64_t address, uint32_t level, uint8_t* const* buffers);
  bool ProcessInode(const uint8_t* inode, uint64_t number, uint8_t* const* buffers);

  // Formatting writers (also the metadata writers of a future resize).
  void FormatLog(uint8_t* logId);
  void CreateAggregateMetadata(uint32_t time);
  // One inode of a 16384-byte inode extent; positions and size in bytes;
  // kind 1 or 2: one data extent, 3: an empty xtree.
  void InitInode(uint8_t* table, uint32_t fileset, uint32_t n, uint64_t data, uint64_t extent,
                 uint64_t bytes, uint32_t mode, int kind, uint32_t stamp);
  void CreateInodeMapDefault(uint32_t fileset, uint64_t control, uint64_t extent, uint32_t inUse);
  void InitDmaps(uint8_t* map, uint64_t pages);
  void InitBlockMapControl(uint8_t* page, int8_t maxFreeBuddy);
  // The control page at *pageIndex and the pages below it; the root value.
  int8_t InitDmapControl(uint8_t* map, uint32_t level, uint64_t first, uint64_t count,
                         uint64_t* pageIndex);
  static int8_t BuildSummaryTree(int8_t* tree, uint32_t leaves, int8_t smallest);
  void InitSuperblock(uint8_t* page, uint32_t time, const uint8_t* logId);

  // One 4096-byte page at a byte position, the replay overlay laid over.
  void ReadPageAt(uint64_t bytePosition, uint8_t* buffer);

  uint32_t BlockSize() const { return sectorsPerBlock * static_cast<uint32_t>(sectorSize); }
  uint32_t BlocksPerPage() const;
  // Whether a tree page at `block` lies inside the volume: checked before a
  // page a tree names is read.
  bool PageInVolume(uint64_t block) const {
    return block != 0 && block < blockCount && blockCount - block >= BlocksPerPage();
  }

  // Geometry and superblock values.
  uint32_t pageSectors = 0;
  uint64_t superblockBlock = 0;
  uint32_t updateTime = 0;
  uint64_t metadataBlocks = 0;
  uint64_t firstDataBlock = 0;
  uint32_t version = 0;
  uint32_t agSize = 0;
  uint32_t compression = 0;
  uint32_t flags = 0;
  uint16_t sectorsPer512 = 0;
  uint32_t blockUnits = 0;
  uint64_t inodeCount = 0;
  uint64_t freeInodeCount = 0;
  uint64_t logAddress = 0;
  uint32_t logLength = 0;
  uint32_t logSerial = 0;
  uint64_t fsckAddress = 0;
  uint32_t fsckLength = 0;

  Bitmap diskBlockMap;
  Bitmap usedBlocks;
  Bitmap treeBlocks;
  BitmapPair usedPair;
  Bitmap allocatedInodes;
  Bitmap freeOnDiskInodes;
  Bitmap backedExtents;

  struct Statistics {
    uint64_t regularFiles = 0;
    uint64_t directories = 0;
    uint64_t linkSum = 0;
    uint64_t symlinks = 0;
    uint64_t blockDevices = 0;
    uint64_t charDevices = 0;
    uint64_t sockets = 0;
    uint64_t fifos = 0;
  } statistics;
  uint32_t misplacedExtents = 0;
  uint64_t dataBlocks = 0;
  uint64_t directoryPages = 0;
  uint32_t xtreePages = 0;
  uint64_t stayBegin = 0;
  // Extended-attribute extents of more than one block (first block,
  // length), which a resize keeps together.
  std::vector<std::pair<uint64_t, uint32_t>> eaExtents;
  uint64_t stayEnd = 0;

  bool checked = false;
  uint32_t state = 0;
  std::vector<uint64_t> inodeMapPages;
  // The pages of the fileset inode map's tree below its root, as the walk
  // of the map meets them.
  std::vector<uint64_t> inodeMapNodes;
  // The pages of the secondary table's tree for the same map that are its
  // own: the kernel keeps a tree apart for each table once the map's root
  // holds no more extents, while a copy's two tables share one.
  std::vector<uint64_t> secondaryMapNodes;
  std::map<uint64_t, uint64_t> extentOfInode;
  std::map<uint64_t, uint64_t> inodeOfExtent;

 private:
  // Resize and copy (jfs_resize*.cc): the source's content and counts, and
  // the block map written from the destination's used blocks.
  void TakeSource(JFSProcessor& src, TargetParameters* target);
  // The geometry of a volume of `n` blocks in all (log and fsck area
  // included); returns the blocks it lacks for `src`'s content, counted (0
  // when it holds it, the free blocks then what is left).
  uint64_t LayOut(uint64_t n, const JFSProcessor* src);
  // The blocks in one KiB (at least one): the unit a volume's length is
  // rounded down to.
  uint64_t KiBBlocks() const;
  // The blocks `src`'s content takes in the data area, counted.
  uint64_t SourceBlocks(const JFSProcessor* src) const;
  // Whether the copy's plan and its counting pass place every used block of
  // `src` in this geometry, nothing written.
  bool PlanPlaces(JFSProcessor& src);
  // Grows the geometry from the counted smallest size to the smallest one
  // the plan accepts, at most `most` blocks in all.
  void FitToPlan(JFSProcessor& src, uint64_t most);
  // Refuses a copy of `src` into this volume for `why`. Below the smallest
  // size that holds the files the refusal is the plain one, to which the
  // request adds that size; at or above it, it says why and names it.
  [[noreturn]] void RefuseCopy(JFSProcessor& src, const std::string& why);
  void WriteBlockMapFromUsed();
  // Every write of a resize whose plan and dry run passed, in order.
  void WriteResized(jfs::ResizePlan& plan, uint32_t stamp, RawBuffer& buffer);

  // Throws CorruptBlockBitmap when [first, first + count) meets a used block.
  // The processor values SaveInformation wrote (statistics, counts, log length).
  void LoadSavedValues(const PartitionInformation* in);
  void CheckUnused(uint64_t first, uint64_t count, const char* where);
  void WritePageAt(uint64_t bytePosition, const uint8_t* buffer, uint64_t bytes);
  void CheckInodeMapInode(const uint8_t* inode);
  void ScanLeafEntries(const uint8_t* page, uint64_t* total, uint8_t* const* buffers,
                       uint32_t indexMode);
  void ProcessDirectory(const uint8_t* inode, uint64_t number, uint8_t* const* buffers,
                        uint64_t eaBlocks);
  void ProcessFileData(const uint8_t* inode, uint8_t* const* buffers, bool symlink,
                       uint64_t eaBlocks);
  // Enters an inode's extended-attribute extent; returns its blocks.
  uint64_t ProcessExtendedAttributes(const uint8_t* inode);
  // Blocks of the tree pages above the leaf extents the last xtree walk met.
  uint64_t nodeBlocks_ = 0;
  // The end (in blocks) of the last extent the current xtree walk mapped.
  uint64_t xtreeEnd_ = 0;
  // Whether the current xtree walk met a gap before an extent (a hole).
  bool xtreeHoles_ = false;
  // The greatest key (file offset) of the internal entries the current
  // xtree walk entered: no extent under them begins before it.
  uint64_t xtreeFloor_ = 0;
  // The stamp of the fileset inode map's inode, which every inode in use
  // carries (jfs_fsck takes an inode with another for a free one).
  uint32_t inodeStamp_ = 0;
  // The directory whose dtree is being walked.
  jfs::DirectoryWalk directory_;
  // Per inode (by its index in allocatedInodes): its link count less the
  // names that link it (directory entries, a directory's own ".", each
  // subdirectory's ".."), which the check proves zero for every inode.
  std::vector<int64_t> unmatchedLinks_;
  // Counts one name linking inode `inode`; false when its extent is not backed.
  bool CountLink(uint64_t inode);
  void LoadIag(uint32_t k, const uint8_t* iag, uint64_t* backed, uint64_t* freeCount);
  void CompareWithDiskMap();
  // The block map's control page and summary pages against the dmaps read
  // into `disk` and their trees' `roots`.
  void CheckBlockMapControl(const Bitmap& disk, const std::vector<int8_t>& roots);
  // A summary page of `level` (0 above the dmaps) against the roots of the
  // trees below it from `first` on; gives its own root.
  int8_t CheckControlPage(const uint8_t* page, uint32_t level, const int8_t* roots, uint64_t count);
  // A dmap's summary tree against its map words; gives the tree's root.
  int8_t CheckDmapTree(const uint8_t* dmap);
  // Groups past the last in the inode maps, the secondary aggregate inode
  // map and the bad-block inode.
  void CheckInodeMapControls();
  void InitDmap(uint8_t* dmap, uint64_t first, uint64_t count);

  // Lays the replayed pages over bytes read from [bytePosition, + bytes).
  void ApplyOverlay(uint64_t bytePosition, uint64_t bytes, uint8_t* buffer) const;

  RawBuffer page_;
  // Pages of a read-only log replay by block: what the volume holds once
  // its log is applied.
  std::map<uint64_t, std::vector<uint8_t>> replayPages_;
  // Whether the last replay rebuilt the allocation maps from the persistent
  // maps and the log's records: they then hold what the files use, as on a
  // volume out of use, and are held to it.
  bool mapsReplayed_ = false;
  // Whether the maps on the volume (or in the replayed pages) are meant to
  // hold what the files use: out of use, or rebuilt by the replay.
  bool MapsCurrent() const { return (state & jfs::kStateMounted) == 0 || mapsReplayed_; }
  uint64_t mapPageLimit_ = 0;
  // Tree pages the walk of the secondary table's map entered.
  uint64_t secondaryNodeVisits_ = 0;
  std::unique_ptr<RankedBitmap> rank_;  // over backedExtents once loaded
};

void RegisterJFSProcessor();

}  // namespace resizer
