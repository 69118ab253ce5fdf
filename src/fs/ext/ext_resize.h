// The resize of an ext2/3/4 volume into the geometry CalculateParameters
// gave the destination: the plan of where every used block and inode goes,
// and the phases that carry them over.
//
// Blocks and the two volumes share one position space: on one disk with
// overlapping ranges a position is a physical block place, otherwise the
// destination lies after the source. A used source block whose position is
// a data block of the destination stays there; every other used block moves,
// in position order, into the destination's free data positions in
// position order (no per-block table: each mapping is a rank in the moving
// blocks and a select in the free positions). Free positions that hold
// source inode-table blocks with used inodes are taken last, and those
// inode-table blocks, like any that a destination inode table overwrites
// under another index, are read into memory before the first write.
// Inodes keep their numbers; those past the destination's inode count take
// the free numbers below it in order.
//
// Everything is planned and checked before the first write: room for the
// moving and the extra blocks, room for the inodes, extent trees that no
// longer fit their leaves, the memory of the blocks read ahead. The phases
// then run in an order that reads every source block before anything is
// written over it (data moves write only to free or read-ahead positions,
// inode tables only over blocks already moved or read), and on one disk
// every write is checked against the source blocks still to be read.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/write_queue.h"

namespace resizer {

class Ext2fsProcessor;
class ExtentList;

class ExtResize {
 public:
  ExtResize(Ext2fsProcessor& source, Ext2fsProcessor& destination);
  ~ExtResize();

  // Plans, checks, then writes the whole destination.
  void Run();

  // The mapping, for the content rewriting of the processors.
  uint64_t RemapBlock(uint64_t block) const;
  // Calls out(first destination block, count) for the pieces [block, block
  // + count) maps to, in order.
  template <typename Out>
  void RemapRun(uint64_t block, uint64_t count, Out out) const;
  uint32_t RemapInode(uint32_t index) const;
  bool InodeUsed(uint32_t index) const;
  // Whether an extent inode's tree is rebuilt (its blocks travel as data).
  bool Rebuilt(uint32_t index) const;
  // The remapped extents of a source extent list.
  void RemapExtents(const ExtentList& in, ExtentList* out) const;
  // n destination blocks after the moving ones, ascending.
  void AllocateDestBlocks(uint64_t* out, uint64_t n);
  // Frees a destination block: an old tree node a rebuilt tree leaves out.
  void ReleaseDestBlock(uint64_t block) { destUsed_.Set(block, false); }

  Ext2fsProcessor& s;
  Ext2fsProcessor& d;

 private:
  struct Rebuild {
    uint32_t index;
    uint64_t extra;  // tree blocks beyond the old ones
  };
  bool Used(uint64_t b) const;
  // Word forms, bit j for position p + j (or source block b + j): the used
  // source blocks, the destination's data positions, the moving blocks.
  uint64_t UsedWord(uint64_t p) const;
  uint64_t DestDataWord(uint64_t p) const;
  uint64_t MovingWord(uint64_t b) const;
  bool InDest(uint64_t p) const { return p >= dOff_ && p - dOff_ < dN_; }
  bool DestMeta(uint64_t p) const;
  uint64_t Target(uint64_t e) const;
  int64_t DestTableIndex(uint64_t block) const;
  void PrepareSource();
  void PrepareDestination();
  bool SameGroupGeometry() const;
  void LayOutDestination();
  void ChooseOffsets();
  void MarkInodeBlocks();
  void BuildClasses();
  void PlanPreload();
  void PlanInodes();
  void PlanExtentTrees();
  void PlanExtraBlocks();
  void BuildDestinationUsed();
  void CountSectors();
  void WriteJournalHome();
  void ReadPreload();
  void MoveBlocks();
  bool StayingBlocksMayChange() const;
  uint64_t DropUnchanged(WriteQueue::Slot* slot, uint64_t n, const uint8_t* stays,
                         const uint8_t* before, bool queued);
  void CopyInodeTables(bool counting);
  bool KeepsInodeBlock(uint64_t k);
  bool Unchanged(uint64_t k, const uint8_t* out);
  void FillInodeBlock(uint64_t k, uint8_t* out, std::vector<uint32_t>* dirs);
  void CopyInode(uint32_t c, uint32_t dest, uint8_t* target, std::vector<uint32_t>* dirs);
  void RebuildExtentTree(uint32_t c, uint8_t* inode);
  const uint8_t* SourceInodeBlock(uint64_t k);
  void WriteBitmaps();
  void FinishSuperblock();
  void Guard(const uint64_t* blocks, uint64_t n) const;
  void Consumed(const uint64_t* blocks, uint64_t n);

  uint64_t sOff_ = 0, dOff_ = 0, sN_ = 0, dN_ = 0, positions_ = 0;
  bool sameDisk_ = false, overlap_ = false;
  bool keptLayout_ = false;  // the groups' metadata stays where the source has it
  bool newJournal_ = false, dropJournal_ = false, fixJournal_ = false;
  uint32_t ipb_ = 0, rb_ = 0;
  uint64_t sTableBlocks_ = 0, dTableBlocks_ = 0;  // inode-table blocks in all groups
  Bitmap siBlocks_;                      // source blocks: inode-table blocks with used inodes
  Bitmap usedTable_;                     // source inode-table block indexes with used inodes
  Bitmap moving_, free_, inodeTargets_;  // positions
  std::unique_ptr<RankedBitmap> movingRank_, freeRank_, inodeTargetRank_;
  uint64_t nMoving_ = 0, nFree_ = 0, nInodeTargets_ = 0, extra_ = 0, cursor_ = 0;
  std::vector<std::pair<uint64_t, uint32_t>> dTables_;  // destination table starts and groups
  std::vector<uint64_t> preload_;  // source inode-table block indexes read ahead, sorted
  RawBuffer preloadData_;
  std::unique_ptr<RankedBitmap> usedInodeRank_;
  Bitmap freeInodes_;  // destination numbers a moved inode may take
  std::unique_ptr<RankedBitmap> freeInodeRank_;
  uint64_t compacted_ = 0;
  Bitmap destUsedInodes_;
  std::vector<uint32_t> inodesInUse_;  // per destination group: slots up to its last used inode
  Bitmap destUsed_;
  Bitmap pending_;  // source blocks still to be read (one disk, overlapping)
  std::vector<Rebuild> rebuilt_;
  uint64_t treeExtra_ = 0;
  uint64_t treeWrites_ = 0;  // blocks the rebuilt trees write
  std::vector<uint32_t> dirsPerGroup_;
  uint64_t inodeBlocksWritten_ = 0;
  uint64_t stayingStructure_ = 0;  // used structure blocks that keep their place
  RawBuffer sourceBlock_;
  WriteQueue* inodeQueue_ = nullptr;
  uint64_t sourceBlockIndex_ = ~uint64_t{0};
};

template <typename Out>
void ExtResize::RemapRun(uint64_t block, uint64_t count, Out out) const {
  while (count > 0) {
    const uint64_t first = RemapBlock(block);
    uint64_t n = 1;
    const uint64_t p = block + sOff_;
    const bool stays = InDest(p) && !DestMeta(p);
    // Consecutive moving blocks land on consecutive targets only while the
    // free positions they take are consecutive too.
    const uint64_t e = stays ? 0 : movingRank_->Rank(0, p);
    while (n < count && Used(block + n)) {
      const uint64_t q = p + n;
      const bool next = InDest(q) && !DestMeta(q);
      if (next != stays) break;
      if (!stays) {
        const uint64_t t = first + dOff_ + n;
        if (e + n >= nFree_ || t >= positions_ || !free_.Get(t) || !moving_.Get(q)) break;
      }
      ++n;
    }
    out(first, n);
    block += n;
    count -= n;
  }
}

}  // namespace resizer
