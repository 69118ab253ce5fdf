// The ReFS processor (type 11): recognises ReFS version 1 volumes, finds the
// newest valid checkpoint, reads the label from the volume-information
// table, and counts and maps the used clusters from the cluster-allocator
// table. Volumes are copied cluster by cluster through the bitmap, the boot
// sector repeated in the destination's last sector; there is no format and
// no label writing.
#pragma once

#include <cstdint>

#include "fs/framework/no_resize_fs_processor.h"
#include "fs/framework/raw_buffer.h"
#include "fs/refs/refs_format.h"

namespace resizer {

class ReFSProcessor : public NoResizeFSProcessor {
 public:
  static constexpr int kTableReferences = 6;

  int32_t GetType() override { return kFsReFS; }
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void Resize(FSProcessor* source) override;
  void GetBitmap(Bitmap* used) override;

 protected:
  // The boot sector names the bytes per sector, which the reader checks
  // against the disk's: no other sector size will do.
  bool UsableOnSectorSize(const FSProcessor&, int32_t) const override { return false; }

 public:
  // A walk over one table's B+-tree: each leaf entry in key order is given
  // to Process, which answers whether the walk stops there.
  class BTreeTraverser {
   public:
    BTreeTraverser(ReFSProcessor* processor, uint64_t table)
        : processor_(processor), table_(table) {}
    virtual ~BTreeTraverser() = default;
    virtual bool Process(const refs::NodeEntry& entry, size_t index) = 0;
    // Validates the reference, reads and checks the page, walks its node;
    // true when Process asked to stop.
    bool Traverse(const refs::PageReference& reference);

   protected:
    ReFSProcessor* processor_;

   private:
    bool Walk(const refs::PageReference& reference, uint32_t depth);
    uint64_t table_;
    uint64_t pagesRead_ = 0;
  };
  class DataTreeTraverser;
  class VolumeInformationTraverser;
  class ClusterAllocatorTraverser;
  class FreeSpaceCalculator;
  class BitmapCollector;

  uint64_t PageCount() const { return blockCount * refs::kPagesPerCluster; }
  // Reads page `page` (16 KiB) into `buffer`.
  Common::ByteSpan ReadPage(uint64_t page, RawBuffer& buffer);

 private:
  void FindSuperblock(RawBuffer& page);
  void FindCheckpoint(Common::ByteSpan superblock);
  void LoadTableReferences(Common::ByteSpan checkpoint);

  refs::PageReference tables_[kTableReferences] = {};
  bool tablesLoaded_ = false;
};

// Stores the ReFS creator at type 11.
void RegisterReFSProcessor();

}  // namespace resizer
