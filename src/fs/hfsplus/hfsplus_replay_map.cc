// Replay map insertion with the cutting of older items.
#include "fs/hfsplus/hfsplus_replay_map.h"

namespace resizer::hfsplus {

// Lays a new run over the sorted map: starting at the item at or before `first`, it erases what
// the run overlaps, puts the uncovered ends back and stores the run last.
void ReplayMap::Insert(uint64_t first, uint64_t count, uint64_t journalFirst) {
  const uint64_t last = first + count - 1;
  auto it = items_.upper_bound(first);
  if (it != items_.begin()) --it;
  while (it != items_.end() && it->second.first <= last) {
    const ReplayItem old = it->second;
    if (old.last < first) {
      ++it;
      continue;
    }
    it = items_.erase(it);
    if (old.first < first) items_[old.first] = {old.first, first - 1, old.journalFirst};
    // The right-hand rest skips the journal copies cut off: old 10-19 at journal 100, cut by
    // 12-14, leaves 15-19 at 105.
    if (old.last > last)
      items_[last + 1] = {last + 1, old.last, old.journalFirst + (last + 1 - old.first)};
  }
  items_[first] = {first, last, journalFirst};
}

}  // namespace resizer::hfsplus
