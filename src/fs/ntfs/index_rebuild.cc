// The packing of a rebuilt index, bottom up.
#include "fs/ntfs/index_rebuild.h"

#include <cstddef>
#include <limits>

namespace resizer::ntfs {

namespace {

constexpr uint64_t kNodeCost = uint64_t{1} << 32;
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

}  // namespace

bool PackIndex(const std::vector<uint32_t>& sizes, uint32_t usable, uint64_t rootRoom,
               IndexLayout* layout) {
  layout->levels.assign(sizes.size(), 0);
  layout->nodes = 0;
  // The positions (in key order) of the entries tagged with the current level.
  std::vector<size_t> level(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) level[i] = i;
  for (uint32_t g = 0;; ++g) {
    const uint64_t lastEntry = g == 0 ? 16 : 24;
    const uint64_t extra = g == 0 ? 0 : 8;
    const size_t n = level.size();
    auto cost = [&](size_t k) { return sizes[level[k]] + extra; };
    // The entries that fit in a first node, and whether all fit the root.
    uint64_t total = lastEntry;
    size_t prefix = 0;
    while (prefix < n && total + cost(prefix) <= usable) total += cost(prefix++);
    if (prefix == n) {
      uint64_t all = lastEntry;
      for (size_t k = 0; k < n; ++k) all += cost(k);
      if (all + 32 <= rootRoom) {
        layout->rootLevel = g;
        return true;
      }
    }
    if (prefix == 0) return false;  // an entry too large for a block, or no room for a root
    // best[i]: the cheapest arrangement of entries 0..i with entry i ending
    // a node; nodes in the upper 32 bits, bytes moved up below.
    std::vector<uint64_t> best(n, kNone);
    std::vector<size_t> choice(n, kNone);
    for (size_t i = 0; i < n; ++i) {
      if (i < prefix) {
        best[i] = 0;
        continue;
      }
      // Node (j, i]: entries j+1..i and a last entry; j moves up.
      uint64_t bytes = lastEntry;
      for (size_t j = i; j-- > 1;) {
        bytes += cost(j + 1);
        if (bytes > usable) break;
        if (best[j - 1] == kNone) continue;
        const uint64_t value = best[j - 1] + cost(j) + kNodeCost;
        if (value < best[i]) {
          best[i] = value;
          choice[i] = j;
        }
      }
      if (cost(i) + lastEntry > usable) return false;
    }
    std::vector<size_t> up;
    if (n != 0) {
      if (best[n - 1] == kNone) return false;
      for (size_t i = n - 1; i >= prefix && choice[i] != kNone;) {
        up.push_back(choice[i]);
        if (choice[i] < 1) break;
        i = choice[i] - 1;
      }
    }
    layout->nodes += up.size() + 1;
    std::vector<size_t> next;
    for (size_t k = up.size(); k-- > 0;) {
      next.push_back(level[up[k]]);
      layout->levels[level[up[k]]] = g + 1;
    }
    level.swap(next);
  }
}

}  // namespace resizer::ntfs
