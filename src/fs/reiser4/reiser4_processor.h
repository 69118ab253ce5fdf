// The Reiser4 processor (type 1): recognises format40 volumes with
// 4096-byte blocks, loads and checks the used-block bitmap, counts the
// blocks of committed but unflushed journal transactions as used, writes a
// new label and, after a restore, replays those transactions. Volumes are
// copied through the bitmap, never formatted or resized.
#pragma once

#include <cstdint>

#include "fs/framework/no_resize_fs_processor.h"

namespace resizer {

class Reiser4Processor : public NoResizeFSProcessor {
 public:
  // Words a description carries for this type without the processor giving
  // them values of its own.
  static constexpr int kCarriedWords = 7;

  int32_t GetType() override { return kFsReiser4; }
  void ReadSuperblock() override;
  void ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) override;
  void FixAfterRestore(TargetParameters* target) override;
  void SaveInformation(PartitionInformation* out) override;
  void LoadInformation(const PartitionInformation* in) override;
  void SetVolumeLabel(TargetParameters* target) override;
  void GetBitmap(Bitmap* used) override;

  // Used by the journal reader.
  uint64_t MasterBlock() const { return master_; }
  uint64_t JournalHeaderTx() const { return headerTx_; }
  uint64_t JournalFooterTx() const { return footerTx_; }
  // Marks a block used or free in the bitmap and the free count; a free mark
  // beyond the bitmap is ignored.
  void MarkBlock(uint64_t block, bool used);

 private:
  void LoadBitmap();
  void LoadBitmapRegion(uint64_t index, const uint8_t* block);
  // Reads the journal header's and footer's transaction blocks; true when
  // they are equal (nothing left to replay).
  bool IsJournalClean();

  uint64_t master_ = 0;
  uint64_t root_ = 0;
  uint64_t headerTx_ = 0;
  uint64_t footerTx_ = 0;
  bool loaded_ = false;
  Bitmap used_;
  uint64_t carried_[kCarriedWords] = {};
};

// Stores the Reiser4 creator at type 1.
void RegisterReiser4Processor();

}  // namespace resizer
