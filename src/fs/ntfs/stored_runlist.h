// A decoded runlist kept for lookups in both directions: VCN to LCN by
// binary search over the runs, and, after Sort, LCN to VCN through an index
// of the runs ordered by LCN. Runs ascend in VCN without gaps; sparse runs
// never enter (callers reject or drop them first).
#pragma once

#include <cstdint>
#include <vector>

#include "fs/framework/bitmap.h"

namespace resizer::ntfs {

class StoredRunlist {
 public:
  struct Run {
    uint64_t vcn;
    int64_t lcn;
  };

  StoredRunlist() { runs_.push_back({0, -1}); }

  // Appends `count` clusters at `lcn` at the end VCN `vcn`; a run that
  // continues the last one on disk extends it.
  void Add(uint64_t vcn, int64_t lcn, uint64_t count);
  // The LCN of `vcn` and the clusters left in its run; -1 and 0 past the end.
  int64_t Lookup(uint64_t vcn, uint64_t* clustersLeft) const;
  // Builds the LCN index; Add is refused afterwards.
  void Sort();
  // The VCN holding cluster `lcn`, or -1.
  int64_t FindLCN(uint64_t lcn) const;
  // Sets bits [scale * lcn, scale * (lcn + count)) of every run; a bit
  // already set inside the bitmap is a cluster used twice.
  void CopyToBitmap(Bitmap& bitmap, uint64_t scale) const;
  void Clear();

  uint32_t RunCount() const { return static_cast<uint32_t>(runs_.size() - 1); }
  // Run i; run RunCount() is the sentinel (end VCN, -1).
  const Run& GetRun(uint32_t i) const { return runs_[i]; }
  uint64_t EndVcn() const { return runs_.back().vcn; }
  bool Sorted() const { return sorted_; }

 private:
  std::vector<Run> runs_;
  std::vector<uint32_t> byLcn_;
  bool sorted_ = false;
};

}  // namespace resizer::ntfs
