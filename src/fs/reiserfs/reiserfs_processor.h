// The processor of ReiserFS volumes of the 3.6 and 3.5 formats with the
// superblock at 64 KiB (type 2).
//
// Every metadata read goes through the journal: RecoverJournal scans it once
// and records which blocks have a newer copy there (reiserfs_journal.cc).
// The check loads the bitmap and walks the S+tree in key order, proving
// every used block reachable exactly once, every object's stat data true to
// its items and every directory entry naming an object of the tree
// (reiserfs_check.cc, reiserfs_entries.cc). A destination is laid out by
// CalculateParameters (reiserfs_geometry.cc), formatted and labelled
// (reiserfs_format.cc) or filled from a source by a resize that either
// changes the volume's end in place or relocates the used blocks, keeping
// on the source's disk those it can at their disk position and packing the
// rest in rank order, rewriting the block numbers of the tree
// (reiserfs_resize.cc).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/block_remap_disk.h"
#include "fs/framework/fs_processor.h"
#include "fs/framework/raw_buffer.h"
#include "fs/reiserfs/reiserfs_key.h"
#include "fs/reiserfs/reiserfs_lookup.h"
#include "fs/reiserfs/reiserfs_objects.h"
#include "fs/reiserfs/reiserfs_placement.h"

namespace resizer {

class BlockMover;

class ReiserFSProcessor : public FSProcessor {
 public:
  ReiserFSProcessor() = default;
  ~ReiserFSProcessor() override = default;

  int32_t GetType() override { return kFsReiserFS; }
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;
  void SetVolumeLabel(TargetParameters* target) override;
  void GetBitmap(Bitmap* used) override;
  Fdisk::JournalReplayDisk* CreateJournalReplayDisk() override;

  uint32_t BlockSize() const { return sectorsPerBlock * static_cast<uint32_t>(sectorSize); }
  // Blocks described by one bitmap block.
  uint64_t BitsPerBitmap() const { return uint64_t{BlockSize()} * 8; }
  uint64_t BitmapCount(uint64_t blocks) const { return (blocks - 1) / BitsPerBitmap() + 1; }
  // Where the bitmap block of group k lies: after the superblock for the
  // first group, else at the group's first block.
  uint64_t BitmapBlock(uint64_t k) const {
    return k == 0 ? superblockBlock + 1 : k * BitsPerBitmap();
  }
  // Writes `bits` (one group's) as the bitmap block of group k, with the
  // bitmap block itself and the blocks past the volume's end marked used;
  // `block` is a block-sized I/O buffer.
  void WriteBitmapBlock(uint64_t k, Bitmap* bits, uint8_t* block);
  // Zeroes the journal blocks from `first` up to the journal header;
  // `zeros` holds 64 KiB of zeros.
  void ZeroJournal(uint64_t first, uint8_t* zeros);
  // Blocks of one batch of block I/O: 16 MiB with their 8-byte numbers, at
  // least `least`.
  uint64_t BatchBlocks(uint64_t least = 1) const {
    return std::max<uint64_t>(least, (16u << 20) / (uint64_t{BlockSize()} + 8));
  }

  // Journal (reiserfs_journal.cc).
  void RecoverJournal();
  // Reads blocks [first, first + count), each block the journal remaps
  // from its journal copy.
  void ReadRemappedBlocks(uint64_t first, uint64_t count, uint8_t* buffer);
  // One ReadRemappedBlocks per run of consecutive numbers.
  void ReadRemappedBlockList(const uint64_t* blocks, uint64_t n, uint8_t* buffer);
  bool CheckTransaction(uint8_t* buffer, uint64_t d, uint32_t* bound, uint32_t smallestMount);
  bool ReplayTransaction(uint8_t* buffer, uint64_t d, uint32_t smallestId, uint32_t mountId);
  // Writes every journal copy home on this volume and marks the journal
  // flushed in its header; the remap table is empty afterwards.
  void WriteJournalHome();

  // Check (reiserfs_check.cc).
  void LoadBitmap();
  void MarkReservedBlocks(bool value);
  bool ProcessNode(uint8_t* node, bool remap);
  void PerformFullCheck();

  // Resize (reiserfs_resize.cc).
  void ResizeTo(ReiserFSProcessor* destination);
  uint64_t RemapBlock(uint64_t block) const;
  void ReadAndUpdateBlocks(uint64_t* blocks, uint64_t n, uint8_t* buffer);
  void UpdateSuperblock(uint8_t* superblock, const ReiserFSProcessor& destination) const;
  void PlanOnSourceDisk(const TargetParameters* target, ReiserFSProcessor* source, uint64_t used);
  void ResizeEnd(ReiserFSProcessor* destination, bool overlapping);
  std::unique_ptr<BlockMover> PlanGuardedMove(ReiserFSProcessor* destination, uint64_t count,
                                              const std::function<uint64_t(uint64_t)>& blockOf,
                                              uint64_t capacity, uint64_t* split);
  void CopyThroughQueue(ReiserFSProcessor* destination, uint64_t count,
                        const std::function<uint64_t(uint64_t)>& blockOf, uint64_t capacity);
  void FinishRelocation(ReiserFSProcessor* destination, uint8_t* superblock, uint8_t* startArea,
                        bool keepJournal);
  void KeepJournal(ReiserFSProcessor* destination, const uint8_t* superblock, uint8_t* block,
                   bool countBlocks);
  // Puts in a superblock image this volume's journal parameters as every
  // written volume carries them in both places (reiserfs_journal_params.h).
  void SettleJournalParams(uint8_t* superblock);

  // Geometry.
  uint64_t superblockBlock = 0;
  uint64_t journalEnd = 0;  // first block after the journal header
  uint64_t rootBlock = 0;
  uint32_t journalSize = 0;  // journal blocks without the header
  bool oldFormat = false;
  uint32_t hashCode = 0;    // the directories' name hash (reiserfs_hash.h)
  uint32_t treeHeight = 0;  // the root's level + 1

  // Bitmaps: diskBitmap by block (reserved area and bitmap blocks clear
  // once loaded); nodeBlocks and referencedBlocks by rank in diskBitmap.
  Bitmap diskBitmap;
  std::unique_ptr<RankedBitmap> usedRank;
  Bitmap nodeBlocks;
  Bitmap referencedBlocks;
  // Where the tree check stands in its walk of the tree in key order: the
  // key the next item must have (the key in the parents that leads to the
  // node at hand), the last key passed and the one object whose items it
  // is gathering. Lives while PerformFullCheck runs.
  struct Walk {
    bool hasLeft = false;
    reiserfs::Key left;
    bool hasLast = false;
    reiserfs::Key last;
    bool hasObject = false;
    uint64_t objectId = 0;
    reiserfs::ObjectParts object;
    // The superblock's object-id map: the first id of each run of ids in
    // use and the first id past it, rising.
    std::vector<uint32_t> objectIdMap;
    // Finds the objects directory entries name.
    std::unique_ptr<reiserfs::TreeLookup> lookup;
    // Node buffers: one per internal level, and the leaves under one node
    // of level 2.
    RawBuffer levels[reiserfs::kMaxLevel + 1];
    RawBuffer leaves;
  };
  std::unique_ptr<Walk> walk;
  // Used blocks outside the reserved area (what the rank index numbers).
  uint64_t usedCount = 0;
  // Source: one past the last used block; destination: non-zero when the
  // resize changes the volume's end without moving blocks.
  uint64_t usedEnd = 0;

  struct Statistics {
    uint64_t extraLinks = 0;
    uint64_t symlinks = 0;
    uint64_t blockDevices = 0;
    uint64_t charDevices = 0;
    uint64_t sockets = 0;
    uint64_t fifos = 0;
  } statistics;

  // Journal replay state.
  uint32_t transactionMax = 0;
  uint32_t nextTransactionOffset = 0;
  uint32_t lastTransactionId = 0;
  uint32_t nextMountId = 0;
  RemapTable journalRemap;

  // 0 nothing read, 1 journal scanned, 2 bitmap loaded, 3 tree checked.
  uint32_t loadState = 0;

  // The destination while a resize runs, and where each used block goes.
  ReiserFSProcessor* resizeTarget = nullptr;
  std::unique_ptr<ReiserFSPlacement> placement;

 private:
  bool ReadArea(uint64_t offset, uint32_t bytes, RawBuffer* buffer);
  [[noreturn]] void TryOldSuperBlock();
  void LoadCounts(const uint64_t* savedWords);
  // Checks a superblock image against the geometry rules; `journalCopy`
  // makes every failure UnfinishedTransactions and compares it with the
  // geometry read before.
  void ParseSuperblock(const uint8_t* sb, bool journalCopy);
  void LoadBitmapGroup(uint64_t k, const uint8_t* block);
  void CheckLeaf(uint8_t* node, bool remap, bool* named);
  // The walk passes a key: in order and within the node's bounds.
  void PassKey(const reiserfs::Key& key);
  // Takes in one item's part of its object.
  void WalkItem(const reiserfs::Key& key, bool newForm, const uint8_t* body, uint32_t length,
                uint32_t count);
  void CheckStatData(const uint8_t* item, uint32_t length, bool newKeys);
  // Directory items (reiserfs_entries.cc): throws CorruptNode unless the
  // item's entry heads and names fit it, and CorruptDirectory when an entry
  // is not in the visible state, its offset does not carry its name's hash
  // ("." and ".." have theirs), "." does not name the folder itself, the
  // root's ".." does not name the root's parent, or an entry names an
  // object that is not in the tree or a folder whose ".." names another.
  void CheckDirectoryItem(const reiserfs::Key& key, const uint8_t* item, uint32_t length,
                          uint32_t entries);
  void CheckEntryTarget(const reiserfs::Key& folder, uint32_t dirId, uint32_t objectId);
  void CheckChild(uint64_t block, bool asNode);
  // The walk of the tree in key order from the root (reiserfs_check.cc).
  void WalkTree();
  // Reads the newest superblock's object-id map into the walk.
  void LoadObjectIdMap();
  void VisitNode(uint8_t* node, uint64_t rank);
  void VisitChildren(const uint8_t* node);
  void ScanJournal(uint32_t* start, uint32_t* smallestId, uint32_t* mount, bool* found);
  void ReadJournalHeader(uint8_t* block);
};

// Stores the ReiserFS creator at type 2.
void RegisterReiserFSProcessor();

}  // namespace resizer
