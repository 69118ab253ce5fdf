// Moving the content of a read source FAT volume into the planned layout of
// a destination FAT processor: on another disk, or on the same disk with the
// two ranges overlapping, with the cluster size kept, split or grouped and
// the root directory moved between a fixed area and a cluster chain.
//
// The source is cut into copy items, each filling whole destination
// clusters: a piece of a file (one destination cluster), a whole directory
// (its converted entries), or the root directory. The schedule that reads
// items into a bounded buffer and writes them where they go is worked out
// completely, without any I/O, before the first write; the same schedule is
// then carried out. A destination cluster is only chosen when none of the
// source clusters under it still holds data that has not been read, and
// every write is checked against that again just before it is issued.
#pragma once

#include <cstdint>
#include <vector>

#include "fs/fat/fat_processor.h"
#include "fs/framework/bitmap.h"
#include "fs/framework/number_array.h"
#include "fs/framework/raw_buffer.h"

namespace resizer {

class FatCopyEngine {
 public:
  // `budgetBytes`: the buffer that holds items read but not yet written.
  FatCopyEngine(FATProcessor& source, FATProcessor& destination, uint64_t budgetBytes);

  // Works out and validates the whole copy without writing anything:
  // throws when it cannot be done.
  void Plan();
  // Carries the plan out: writes the data clusters; the destination's used
  // clusters, FAT, root and counts describe the result afterwards (its boot
  // area, FATs and fixed root are not written here).
  void Copy();

  // Sectors the copy of the data clusters writes (known after planning).
  uint64_t DataSectors() const { return dataSectors_; }

 private:
  enum Kind : uint8_t { kFilePiece, kDirectory, kRoot };
  struct Item {
    uint32_t rank;  // the source rank the item starts at (the head for directories)
    uint32_t sub;   // piece of a split cluster; directory number for directories
    Kind kind;
  };
  struct Pending {
    size_t item;
    uint64_t slot;  // first buffer slot
  };

  void FindChains();
  void BuildItems();
  void MeasureDirectories();
  void MarkBadClusters();
  void KeepExactBlocks();
  void Schedule(bool execute);
  uint32_t ItemClusters(const Item& item) const;
  uint32_t PieceSectors(uint32_t rank, uint32_t sub) const;
  uint32_t UsedSectors(uint32_t rank) const;
  void MarkItemSources(const Item& item, bool pending);
  bool Blocked(uint64_t d) const;
  bool ChooseClusters(uint32_t count, uint64_t* cursor, std::vector<uint32_t>* out);
  void ReadItem(const Item& item, uint8_t* data);
  void ReadDirectory(const Item& item, uint8_t* data, uint32_t entries);
  void WriteClusters(std::vector<std::pair<uint32_t, const uint8_t*>>& writes);
  std::vector<uint32_t> DirectoryChain(uint32_t head) const;
  void RecordPlacement(const Item& item, const std::vector<uint32_t>& clusters, bool execute);
  void BuildFat();
  void FollowTrackedSector();
  uint64_t SourceClusterAt(uint64_t diskSector) const;

  FATProcessor& s_;
  FATProcessor& d_;
  uint64_t budget_;
  bool sameDisk_ = false;
  bool descending_ = false;
  uint32_t split_ = 1;  // destination clusters per source cluster
  uint32_t group_ = 1;  // source clusters per destination cluster
  uint64_t clusterBytes_ = 0;
  Bitmap heads_;                    // source ranks that start a chain
  Bitmap dirRanks_;                 // source ranks of directory chains
  Bitmap groupStarts_;              // with grouping: ranks that start a destination cluster
  std::vector<uint32_t> dirHeads_;  // directory number -> head rank
  std::vector<std::vector<uint32_t>> dirChains_;  // directory number -> chain ranks
  std::vector<uint32_t> dirClusters_;             // directory number -> destination clusters
  std::vector<std::vector<uint32_t>> dirPlaced_;  // directory number -> clusters
  std::vector<uint32_t> rootPlaced_;
  uint32_t rootClusters_ = 0;  // destination clusters of the root (0: fixed area)
  uint32_t rootDirNumber_ = UINT32_MAX;
  std::vector<Item> items_;
  NumberArray map_;       // unit -> destination cluster + 3 (0: not placed)
  Bitmap exact_;          // units kept where they lie
  Bitmap taken_;          // destination clusters in use
  Bitmap badDest_;        // destination clusters on bad source clusters
  Bitmap pendingSource_;  // source ranks whose data is still to be read
  uint64_t dataSectors_ = 0;
  RawBuffer buffer_;
  RawBuffer staging_;  // runs of consecutive clusters gathered for one write
  uint64_t stagingClusters_ = 1;
};

}  // namespace resizer
