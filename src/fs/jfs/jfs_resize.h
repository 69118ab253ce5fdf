// The plan and copy of a JFS resize: where each used source block goes and
// the rewriting of every reference to a block that moves.
//
// Blocks that lie inside the destination's data area keep their numbers.
// The fileset's first inode extent, inode-map control page and IAG 0 move
// with the metadata prefix; any other used block outside the data area
// (under a larger prefix, or past the end of a smaller volume) moves to the
// lowest free destination block, in ascending order. File extents whose
// blocks part are split into entries that keep their file offsets, so a
// sparse file's data never shift; a tree whose nodes then overflow is laid
// out anew at the depth it needs, as the inode map's tree always is. Tree pages, directory pages,
// index pages and extended attributes are translated; inode numbers do not change. The plan is
// complete, and every case it cannot serve refused, before the first write.
//
// A destination on the source's disk may start elsewhere, its range
// overlapping the source's. Every write is then guarded: a source block the
// copy has still to read that a write would cover is first read into a
// stash, which the later read takes it from. The dry run plays the same
// order through, so a stash that would outgrow its bound refuses the
// resize before anything is written.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

class JFSProcessor;

namespace jfs {

// Deeper trees than any volume of 2^33 blocks needs are a loop.
constexpr uint32_t kMaxTreeDepth = 8;

// The first block of the lowest run of `length` clear bits of `d` in
// [from, end), or `end` when there is none.
uint64_t LowestFreeRun(const Bitmap& d, uint64_t from, uint64_t end, uint64_t length);

using XtEntry = std::array<uint8_t, 16>;

// The pages an xtree of `count` entries needs below a root of `rootSlots`
// slots (header included): none when the root holds them, else leaf pages
// and as many levels of internal pages as bring the top under the root.
size_t XtreePagesFor(size_t count, uint32_t rootSlots);

// Lays `entries` (in file-offset order) out as an xtree under `root`, its
// pages at the destination blocks `at` (XtreePagesFor of them: the leaves
// first, then each level above), each level's pages linked in order and
// every node keyed by its first entry's file offset, the leftmost by 0.
// Fills the root and returns the images of the pages in the order of `at`.
std::vector<std::vector<uint8_t>> LayOutXtree(const std::vector<XtEntry>& entries, uint8_t* root,
                                              uint32_t rootSlots, const std::vector<uint64_t>& at,
                                              uint32_t blocksPerPage);

class ResizePlan {
 public:
  ResizePlan(JFSProcessor& source, JFSProcessor& destination);

  // Maps every used block; throws ResizeImpossible for what it cannot serve.
  void Build();
  // Walks every inode and tree: with `writing` false only counts the blocks
  // the copy will write (and refuses trees that would overflow).
  void CopyTrees(bool writing);
  // Copies the used blocks the tree walk did not rewrite; returns the count.
  uint64_t CopyRawBlocks(bool writing);
  // The destination block of a used source block.
  uint64_t Map(uint64_t block) const;
  // Writes the first inode extent, the control page and IAG 0 at the
  // destination's prefix, and the fileset inode-map inode in both tables
  // (after the tables themselves are written).
  void WriteFilesetMetadata();
  // Bytes of the fixed fileset metadata WriteFilesetMetadata writes: the
  // trio, the sector of the map inode in both tables and the map's
  // 4096-byte tree pages.
  uint64_t FilesetMetadataBytes() const;
  // Whether `block` lies in a page of the source inode map's tree below its
  // root; those pages are written anew.
  bool IsSourceMapNode(uint64_t block) const;
  // Whether `block` lies in a page of the secondary table's own tree for
  // the source's inode map, which the copy leaves free.
  bool IsSecondaryMapNode(uint64_t block) const;

  uint64_t rewrittenBlocks = 0;
  // Why the plan or the dry run refused the destination (a clause that
  // follows "In a volume of N bytes"); null while nothing was refused.
  mutable const char* refusal = nullptr;

 private:
  // Records `why` and throws ResizeImpossible.
  [[noreturn]] void Refuse(const char* why) const;
  bool Used(uint64_t b) const;
  // The slots of the fileset inode map's tree root.
  uint32_t MapRootSlots() const;
  // Where each used block goes: kept in place inside the new data area,
  // else moved (whole or alone) to the lowest free blocks.
  void PlaceBlocks();
  // The IAGs in the new allocation-group size, their counts and lists.
  void PlanInodeMap();
  void ReadSource(uint64_t block, uint8_t* out);
  // Reads used source blocks through the stash and marks them read.
  void ReadUsed(uint64_t block, uint64_t count, uint8_t* out);
  // Before a write of `count` destination blocks at `block` on the source's
  // disk: stashes the unread source blocks it covers.
  void GuardWrite(uint64_t block, uint64_t count);
  void StartPass(bool writing);
  void WriteRewritten(uint64_t sourceBlock, const uint8_t* page, uint32_t blocks);
  void TranslateInode(uint8_t* inode);
  // `block` is the node's source block; 0 for a root inside an inode.
  // `rootSlots` is the capacity of the tree's root: kXtRootEntries, or
  // kXtIndexRootEntries for a directory index table.
  void TranslateXtree(uint8_t* node, uint64_t block, bool index, uint32_t depth,
                      uint32_t rootSlots);
  void TranslateLeaf(uint8_t* node, uint32_t capacity, bool index);
  // Rewrites the pages of a directory index table a leaf names, their
  // slots naming the dtree pages' new places.
  void TranslateIndexPages(const uint8_t* leaf, uint32_t next);
  // A leaf's entries with their extents translated, split where blocks part.
  std::vector<XtEntry> SplitEntries(const uint8_t* node, uint32_t next);
  // Reads a source page as ReadSource does, without taking it as read.
  void PeekSource(uint64_t block, uint8_t* out);
  // Whether every leaf of a file's tree holds its entries after the splits.
  bool XtreeFits(const uint8_t* node, uint32_t capacity, uint32_t depth);
  // Gathers a tree's translated entries and the source pages of its nodes
  // (an index table's pages rewritten on the way).
  void CollectXtree(const uint8_t* node, uint32_t depth, uint32_t rootSlots, bool index,
                    std::vector<XtEntry>& entries, std::vector<uint64_t>& pages);
  // Writes a tree anew at the depth its entries need (LayOutXtree), the
  // old node pages reused first, then new ones.
  void RebuildXtree(uint8_t* root, uint32_t rootSlots, bool index);
  // Where a source tree page goes, refused when its blocks part.
  uint64_t MappedPage(uint64_t page) const;
  // The lowest free page of the destination, taken.
  uint64_t TakeFreePage();
  // A destination page for a tree node the copy adds, and its write.
  uint64_t NewPage();
  void WriteNewPage(uint64_t block, const uint8_t* page);
  void TranslateIndexSlots(uint8_t* slots, uint32_t count);
  void TranslateDtree(uint8_t* node, uint64_t block, uint32_t depth);
  void TranslatePageLinks(uint8_t* page, size_t self);

  JFSProcessor& src_;
  JFSProcessor& dst_;
  bool writing_ = false;
  bool sameDisk_ = false;
  // Where the destination starts, in sectors from the source's start.
  int64_t shiftSectors_ = 0;
  Bitmap unread_;                                   // source blocks the pass has still to read
  std::map<uint64_t, std::vector<uint8_t>> stash_;  // saved unread blocks by source block
  uint64_t stashedBlocks_ = 0;
  std::vector<uint64_t> newPages_;  // pages the dry run took for added tree nodes
  size_t newPageCursor_ = 0;
  uint64_t addedBlocks_ = 0;  // tree blocks added to the inode being copied
  uint64_t leafBlocks_ = 0;   // blocks the leaves of a rebuilt tree map
  uint32_t blockSize_;
  uint64_t trioBlocks_;
  // Moved source blocks as runs that stay together, sorted by source: as
  // few as the moves are scattered, not one per block.
  struct MovedRun {
    uint64_t source, destination, length;
  };
  void AddMove(uint64_t source, uint64_t destination, uint64_t length);
  std::vector<MovedRun> moved_;
  Bitmap rewritten_;                         // source blocks written by the tree walk
  std::vector<uint8_t> trio_;                // first inode extent, control page, IAG 0
  std::vector<uint8_t> sourceTrio_;          // the same as the source holds them
  std::vector<uint8_t> mapInode_;            // the source's fileset inode-map inode
  std::vector<uint64_t> mapPages_;           // destination blocks of the inode-map pages
  std::vector<uint64_t> sourceMapNodes_;     // the source map's tree pages, sorted
  std::vector<uint64_t> secondaryMapNodes_;  // the secondary table's own ones, sorted
  std::vector<uint64_t> mapNodes_;           // the destination map's tree pages
  std::vector<uint64_t> secondaryNodes_;     // and those of its secondary table's copy
  uint64_t addedMapBlocks_ = 0;              // (wrapping) change of the map's block count
  std::vector<std::vector<uint8_t>> iags_;   // IAGs 1 on, as the copy writes them
  // Destination places of inode extents with no inode in use, which the
  // new inode map drops: their blocks are free there and may hold a new
  // tree page, so the extents are neither written nor copied.
  std::set<uint64_t> droppedExtents_;
};

}  // namespace jfs
}  // namespace resizer
