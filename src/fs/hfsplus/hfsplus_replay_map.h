// Where the newest journal copy of each volume sector lies: the map that a
// collected journal lays over the volume's sectors. Items never overlap; a
// newer item replaces the parts of older ones it covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace resizer::hfsplus {

struct ReplayItem {
  uint64_t first = 0;         // first volume sector
  uint64_t last = 0;          // last volume sector (inclusive)
  uint64_t journalFirst = 0;  // journal copy of `first`
};

class ReplayMap {
 public:
  // Maps volume sectors [first, first + count) to the journal sectors from
  // `journalFirst` on, cutting older items where they overlap; count > 0.
  void Insert(uint64_t first, uint64_t count, uint64_t journalFirst);
  bool Empty() const { return items_.empty(); }
  size_t Size() const { return items_.size(); }
  void Clear() { items_.clear(); }
  // Calls visit(volume sector, journal sector, count) for each run of
  // [first, first + count) held in the journal, in ascending order.
  template <typename Visit>
  void ForEachOverlap(uint64_t first, uint64_t count, Visit visit) const;
  const std::map<uint64_t, ReplayItem>& Items() const { return items_; }

 private:
  std::map<uint64_t, ReplayItem> items_;  // keyed by first volume sector
};

template <typename Visit>
void ReplayMap::ForEachOverlap(uint64_t first, uint64_t count, Visit visit) const {
  if (count == 0 || items_.empty()) return;
  const uint64_t last = first + count - 1;
  auto it = items_.upper_bound(first);
  if (it != items_.begin()) --it;  // an item that begins before the range
  for (; it != items_.end() && it->second.first <= last; ++it) {
    const ReplayItem& item = it->second;
    if (item.last < first) continue;
    const uint64_t from = item.first > first ? item.first : first;
    const uint64_t to = item.last < last ? item.last : last;
    visit(from, item.journalFirst + (from - item.first), to - from + 1);
  }
}

}  // namespace resizer::hfsplus
