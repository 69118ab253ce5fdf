// Decoded runlists with lookups in both directions.
#include "fs/ntfs/stored_runlist.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer::ntfs {

// Keeps runs in VCN order, closed by a sentinel whose vcn is the end of the mapping, so a run's
// length is the next entry's vcn minus its own. Add grows the list, and Sort then builds the LCN
// index and ends the adding; FindLCN needs that index, Lookup and CopyToBitmap do not. Clear goes
// back to the lone sentinel and lets Add work again.
void StoredRunlist::Clear() {
  runs_.assign(1, Run{0, -1});
  byLcn_.clear();
  sorted_ = false;
}

void StoredRunlist::Add(uint64_t vcn, int64_t lcn, uint64_t count) {
  if (vcn != EndVcn() || count == 0 || sorted_ || lcn < 0)
    ThrowInternal("Internal error: invalid call of StoredRunlist::Add",
                  OV_PLACE("StoredRunlist::Add"));
  const uint64_t end = EndVcn();
  if (runs_.size() >= 2) {
    const Run& last = runs_[runs_.size() - 2];
    // With {0, 100} ending at VCN 8, Add(8, 108, 4) only moves the sentinel to 12.
    if (lcn == last.lcn + static_cast<int64_t>(end - last.vcn)) {
      runs_.back().vcn = end + count;
      return;
    }
  }
  runs_.back() = Run{end, lcn};
  runs_.push_back(Run{end + count, -1});
}

int64_t StoredRunlist::Lookup(uint64_t vcn, uint64_t* clustersLeft) const {
  if (vcn >= EndVcn()) {
    *clustersLeft = 0;
    return -1;
  }
  // The last run starting at or before vcn.
  auto it = std::upper_bound(runs_.begin(), runs_.end() - 1, vcn,
                             [](uint64_t v, const Run& r) { return v < r.vcn; });
  // The search leaves out the sentinel, so `it` is at most the sentinel and its vcn is where this
  // run ends.
  const Run& run = *(it - 1);
  *clustersLeft = it->vcn - vcn;
  return run.lcn + static_cast<int64_t>(vcn - run.vcn);
}

void StoredRunlist::Sort() {
  if (sorted_)
    ThrowInternal("Internal error: runlist is already sorting", OV_PLACE("StoredRunlist::Sort"));
  byLcn_.resize(RunCount());
  for (uint32_t i = 0; i < RunCount(); ++i) byLcn_[i] = i;
  std::sort(byLcn_.begin(), byLcn_.end(),
            [this](uint32_t a, uint32_t b) { return runs_[a].lcn < runs_[b].lcn; });
  sorted_ = true;
}

int64_t StoredRunlist::FindLCN(uint64_t lcn) const {
  if (!sorted_)
    ThrowInternal("Internal error: runlist is not sorting yet", OV_PLACE("StoredRunlist::FindLCN"));
  const int64_t c = static_cast<int64_t>(lcn);
  auto it = std::upper_bound(byLcn_.begin(), byLcn_.end(), c,
                             [this](int64_t v, uint32_t r) { return v < runs_[r].lcn; });
  if (it == byLcn_.begin()) return -1;
  const uint32_t r = *(it - 1);
  const uint64_t offset = static_cast<uint64_t>(c - runs_[r].lcn);
  // The nearest run starting at or below the cluster may end before it; such a cluster lies in a
  // gap.
  if (offset >= runs_[r + 1].vcn - runs_[r].vcn) return -1;
  return static_cast<int64_t>(runs_[r].vcn + offset);
}

void StoredRunlist::CopyToBitmap(Bitmap& bitmap, uint64_t scale) const {
  for (uint32_t i = 0; i < RunCount(); ++i) {
    const uint64_t from = scale * static_cast<uint64_t>(runs_[i].lcn);
    const uint64_t to = from + scale * (runs_[i + 1].vcn - runs_[i].vcn);
    // Only the check is clamped to the bitmap; SetRange gets the full range.
    const uint64_t inside = std::min(to, bitmap.Count());
    if (from < inside && CountSetBits(bitmap.Bytes(), from, inside) != 0)
      throw CorruptRunList(OV_PLACE("CopyToBitmap"));
    bitmap.SetRange(from, to, true);
  }
}

}  // namespace resizer::ntfs
