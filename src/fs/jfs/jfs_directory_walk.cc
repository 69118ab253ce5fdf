// The cross-page checks of a JFS directory's dtree: sibling chains, name
// order and the directory index table.
#include "fs/jfs/jfs_directory_walk.h"

#include <algorithm>

#include "common/byte_order.h"
#include "fs/jfs/jfs_layout.h"

namespace resizer::jfs {

namespace {

constexpr uint64_t kPageMask = (uint64_t{1} << 40) - 1;

uint16_t Fold(uint16_t unit, bool ignoreCase) {
  return ignoreCase && unit >= 'a' && unit <= 'z' ? static_cast<uint16_t>(unit - 'a' + 'A') : unit;
}

}  // namespace

bool ReadDtreeName(const uint8_t* node, uint32_t slots, uint32_t slot, bool leaf, bool indexed,
                   DtreeName* out) {
  const uint8_t* head = node + slot * kDtSlotBytes;
  const uint32_t length = head[leaf ? 5 : 9];
  out->clear();
  const uint8_t* units = head + (leaf ? 6 : 10);
  const uint32_t headUnits = leaf && !indexed ? kLegacyLeafUnits : kHeadUnits;
  for (uint32_t i = 0; i < headUnits && out->size() < length; ++i)
    out->push_back(Common::LoadLe16(units + 2 * i));
  int8_t next = static_cast<int8_t>(head[leaf ? 4 : 8]);
  // The step limit ends a chain that loops back on itself, and a next slot of 0xFF reads as -1 and
  // fails while units are still owed. A name that fits its head never enters the loop.
  for (uint32_t steps = 0; out->size() < length; ++steps) {
    if (next < 0 || static_cast<uint32_t>(next) >= slots || steps >= slots) return false;
    const uint8_t* more = node + next * kDtSlotBytes;
    for (uint32_t i = 0; i < kContinuationUnits && out->size() < length; ++i)
      out->push_back(Common::LoadLe16(more + 2 + 2 * i));
    next = static_cast<int8_t>(more[0]);
  }
  return true;
}

int CompareDtreeNames(const DtreeName& a, const DtreeName& b, bool ignoreCase, bool* comparable) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The units before this one were equal, so an earlier difference in ASCII has already settled
    // the order. `comparable` is cleared here but never set, so the caller sets it to true first.
    if (ignoreCase && (a[i] > 0x7F || b[i] > 0x7F)) {
      *comparable = false;
      return 0;
    }
    const uint16_t x = Fold(a[i], ignoreCase), y = Fold(b[i], ignoreCase);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Assigning a fresh object drops the previous directory's chains, names and table.
void DirectoryWalk::Begin(bool indexed, bool ignoreCase, uint32_t nextIndex) {
  *this = DirectoryWalk();
  indexed_ = indexed;
  ignoreCase_ = ignoreCase;
  nextIndex_ = nextIndex;
}

void DirectoryWalk::AddTableSlot(uint32_t index, const uint8_t* slot) {
  if (!indexed_ || slot[1] != 1) return;
  const uint64_t page = (uint64_t{slot[3]} << 32) | Common::LoadLe32(slot + 4);
  // Position 3 on page 0x50 packs as (3 << 40) | 0x50, which LeafIndex takes apart again.
  table_.emplace_back(index, (uint64_t{slot[2]} << 40) | page);
}

// LeafIndex does a binary search, so it gives right answers only after this sort.
void DirectoryWalk::EndTable() {
  std::sort(table_.begin(), table_.end());
}

// The first page met at a level must have no predecessor. The state moves on even after a
// mismatch, and the last page's `next` is left for Finish to judge.
bool DirectoryWalk::EnterPage(uint32_t level, uint64_t address, uint64_t next, uint64_t prev) {
  if (level >= kLevels) return false;
  // The page before this one at its level names it, and it names that page.
  const bool linked =
      seen_[level] ? lastNext_[level] == address && prev == last_[level] : prev == 0;
  seen_[level] = true;
  last_[level] = address;
  lastNext_[level] = next;
  return linked;
}

// Equal names do not rise, so duplicates fail; a pair that cannot be compared passes.
bool DirectoryWalk::Rises(const DtreeName& a, const DtreeName& b) const {
  bool comparable = true;
  return CompareDtreeNames(a, b, ignoreCase_, &comparable) < 0 || !comparable;
}

void DirectoryWalk::EnterSubtree(const DtreeName& key) {
  subtreeKeys_.push_back(key);
}

bool DirectoryWalk::NextLeafName(const DtreeName& name) {
  bool rises = !anyLeafName_ || Rises(leafName_, name);
  // Several keys can wait here, since each level above a leaf may add one. A key equal to the name
  // is accepted, and clearing the list afterwards ties each key to the first leaf name after it.
  for (const DtreeName& key : subtreeKeys_) {
    bool comparable = true;
    if (CompareDtreeNames(key, name, ignoreCase_, &comparable) > 0 && comparable) rises = false;
  }
  subtreeKeys_.clear();
  anyLeafName_ = true;
  leafName_ = name;
  return rises;
}

bool DirectoryWalk::LeafIndex(uint32_t index, uint64_t page, uint32_t position) const {
  if (!indexed_) return true;
  if (index < 2 || index >= nextIndex_) return false;
  const auto at =
      std::lower_bound(table_.begin(), table_.end(), std::make_pair(index, uint64_t{0}));
  if (at == table_.end() || at->first != index) return false;
  return (at->second & kPageMask) == page && (at->second >> 40) == position;
}

bool DirectoryWalk::Finish() const {
  for (uint32_t l = 0; l < kLevels; ++l)
    if (seen_[l] && lastNext_[l] != 0) return false;
  return true;
}

}  // namespace resizer::jfs
