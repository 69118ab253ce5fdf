// A file's blocks as extents sorted by logical start, without overlaps.
//
// Consecutive blocks that continue the last extent both logically and
// physically merge into it as they arrive, so a contiguous file costs one
// entry; an extent that overlaps one already listed is a corrupt inode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace resizer {

struct Extent {
  uint64_t logical = 0;
  uint64_t physical = 0;
  uint32_t length = 0;
  bool uninitialised = false;
};

class ExtentList {
 public:
  void Clear();
  // Inserts an extent at its logical place; throws 0x70012 "I-node is
  // corrupted." on an overlap or a length of 0.
  void Append(const Extent& extent);
  // Appends one block, growing the last extent when it continues it.
  void AppendBlock(uint64_t logical, uint64_t physical);
  // The physical block of a logical one, 0 inside a hole; a logical number
  // at or past the end throws 0x70012.
  uint64_t operator[](uint64_t logical) const;
  const Extent& Get(uint32_t i) const;

  uint32_t Count() const { return static_cast<uint32_t>(entries_.size()); }
  uint64_t LogicalEnd() const { return logicalEnd_; }
  uint64_t BlockTotal() const { return blockTotal_; }
  bool Dense() const { return blockTotal_ == logicalEnd_; }
  const std::vector<Extent>& Entries() const { return entries_; }

 private:
  std::vector<Extent> entries_;
  uint64_t logicalEnd_ = 0;
  uint64_t blockTotal_ = 0;
  mutable size_t cursor_ = 0;  // entry of the last lookup
};

}  // namespace resizer
