// The base of processors that cannot resize in place: a copy brings the
// used blocks of a volume of the same type to a destination, keeping their
// block numbers, and formatting is refused.
#pragma once

#include "fs/framework/fs_processor.h"

namespace resizer {

class NoResizeFSProcessor : public FSProcessor {
 public:
  void SaveInformation(PartitionInformation* out) override;
  void Format() override;
  void CalculateParameters(TargetParameters* target, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;

 protected:
  // Whether a copy of `source` (of this type) can be used on sectors of
  // `sectorSize` bytes; a file system that records the sector size it was
  // made on may not be, and its copy is then refused before any write.
  virtual bool UsableOnSectorSize(const FSProcessor& source, int32_t sectorSize) const;

 private:
  void CopyAscending(FSProcessor* source, const Bitmap& used, uint64_t last, uint8_t* buffer,
                     uint64_t* list, uint64_t capacity);
  void CopyDescending(FSProcessor* source, const Bitmap& used, uint64_t last, uint8_t* buffer,
                      uint64_t* list, uint64_t capacity);
};

}  // namespace resizer
