// The extent list of an inode's blocks.
#include "fs/ext/extent_list.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Keeps a file's extents in logical order and translates logical block numbers into physical ones.
// Single blocks enter through AppendBlock, which grows the last entry or falls back to Append,
// where overlaps are refused. Both keep the block total and logical end in step with the entries,
// and a lookup leaves its hit in cursor_ so that sequential reads seldom need a search.
[[noreturn]] void Corrupt(const char* where) {
  throw Common::Error(kErrCorruptInode, Common::MessageText(FsErrorMessage(kErrCorruptInode)),
                      OV_PLACE(where));
}

bool Overlaps(const Extent& a, uint64_t start, uint64_t length) {
  return a.logical < start + length && start < a.logical + a.length;
}

}  // namespace

void ExtentList::Clear() {
  entries_.clear();
  logicalEnd_ = blockTotal_ = 0;
  cursor_ = 0;
}

void ExtentList::Append(const Extent& e) {
  if (e.length == 0) Corrupt("Append");
  cursor_ = 0;
  if (e.logical >= logicalEnd_) {
    entries_.push_back(e);
  } else {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), e.logical,
                               [](const Extent& x, uint64_t l) { return x.logical < l; });
    // The entries are sorted and disjoint, so an extent that overlaps neither neighbour of the
    // insertion point overlaps no other entry.
    if (at != entries_.end() && Overlaps(*at, e.logical, e.length)) Corrupt("Append");
    if (at != entries_.begin() && Overlaps(*(at - 1), e.logical, e.length)) Corrupt("Append");
    entries_.insert(at, e);
  }
  blockTotal_ += e.length;
  logicalEnd_ = std::max(logicalEnd_, e.logical + e.length);
}

void ExtentList::AppendBlock(uint64_t logical, uint64_t physical) {
  if (!entries_.empty()) {
    Extent& last = entries_.back();
    // The length limit keeps the 32-bit count from wrapping to 0; a block after a full extent
    // starts a new entry.
    if (!last.uninitialised && last.length < 0xFFFFFFFFu && logical == last.logical + last.length &&
        physical == last.physical + last.length) {
      ++last.length;
      ++blockTotal_;
      logicalEnd_ = std::max(logicalEnd_, logical + 1);
      return;
    }
  }
  Append(Extent{logical, physical, 1, false});
}

// Tries the last hit, then its successor, then a binary search. With (logical, physical, length)
// extents (0, 100, 4) and (10, 200, 2), block 11 gives 200 + 1 = 201 and block 5 gives 0.
uint64_t ExtentList::operator[](uint64_t logical) const {
  if (entries_.empty() || logical >= logicalEnd_) Corrupt("operator[]");
  auto inside = [&](size_t i) {
    return i < entries_.size() && entries_[i].logical <= logical &&
           logical < entries_[i].logical + entries_[i].length;
  };
  size_t i = cursor_;
  if (!inside(i)) {
    if (inside(i + 1)) {
      i = i + 1;
    } else {
      auto at = std::upper_bound(entries_.begin(), entries_.end(), logical,
                                 [](uint64_t l, const Extent& x) { return l < x.logical; });
      if (at == entries_.begin()) return 0;
      i = static_cast<size_t>(at - entries_.begin()) - 1;
      if (!inside(i)) return 0;
    }
  }
  cursor_ = i;
  return entries_[i].physical + (logical - entries_[i].logical);
}

const Extent& ExtentList::Get(uint32_t i) const {
  if (i >= entries_.size()) Corrupt("Get");
  return entries_[i];
}

}  // namespace resizer
