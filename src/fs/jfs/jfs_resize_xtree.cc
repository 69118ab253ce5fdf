// JFS resize: an xtree whose entries no longer fit their nodes once
// extents are split is written anew at the depth it needs, keeping every
// entry's file offset; the same layout writes the inode map's tree.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_resize.h"

namespace resizer::jfs {

namespace {

// Entries a page below the root can take: the slots before kXtFirstEntry are its header.
constexpr uint32_t kPageEntries = kXtPageEntries - kXtFirstEntry;

}  // namespace

// Counts the pages needed below the root, level by level from the leaves up, until a level fits
// the root; 0 when the entries fit there at once. If a page took 254 entries and the root 16, 5000
// entries would need 20 leaves and 1 page above them, 21 in all. rootSlots must exceed
// kXtFirstEntry, or no level would ever fit and the loop would not end.
size_t XtreePagesFor(size_t count, uint32_t rootSlots) {
  size_t pages = 0;
  for (size_t level = count; level > rootSlots - kXtFirstEntry;) {
    level = (level + kPageEntries - 1) / kPageEntries;
    pages += level;
  }
  return pages;
}

// Builds the tree bottom-up and returns the page images in the order of `at`: the leaves first,
// then each level above, so image i belongs at at[i]. Only the root is changed in place; the
// caller writes the pages.
std::vector<std::vector<uint8_t>> LayOutXtree(const std::vector<XtEntry>& entries, uint8_t* root,
                                              uint32_t rootSlots, const std::vector<uint64_t>& at,
                                              uint32_t blocksPerPage) {
  if (at.size() != XtreePagesFor(entries.size(), rootSlots))
    ThrowInternal("Internal error: xtree pages not planned", OV_PLACE("CopyXtree"));
  const uint8_t index = root[kXtFlag] & kBtIndex;
  std::vector<std::vector<uint8_t>> pages;
  std::vector<XtEntry> level = entries;
  bool leaf = true;
  while (level.size() > rootSlots - kXtFirstEntry) {
    const size_t count = (level.size() + kPageEntries - 1) / kPageEntries;
    // Where this level starts in `pages` and `at`; sibling links below stay within the level, with
    // 0 at both ends of the chain.
    const size_t base = pages.size();
    std::vector<XtEntry> above(count);
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t>& page = pages.emplace_back(kPageSize, uint8_t{0});
      const uint64_t self = at[base + i];
      Common::StoreLe64(page.data(), i + 1 < count ? at[base + i + 1] : 0);
      Common::StoreLe64(page.data() + 8, i > 0 ? at[base + i - 1] : 0);
      // The root bit is left off: ScanXtree holds a node that has it to the root's smaller limit.
      page[kXtFlag] = static_cast<uint8_t>(index | (leaf ? kBtLeaf : kBtInternal));
      const size_t first = i * kPageEntries;
      const size_t n = std::min<size_t>(kPageEntries, level.size() - first);
      Common::StoreLe16(page.data() + kXtNextIndex, static_cast<uint16_t>(n + kXtFirstEntry));
      Common::StoreLe16(page.data() + kXtMaxEntry, static_cast<uint16_t>(kXtPageEntries));
      StoreExtent(page.data() + kXtSelf, blocksPerPage, self);
      for (size_t k = 0; k < n; ++k)
        std::memcpy(page.data() + (k + kXtFirstEntry) * kXtEntryBytes, level[first + k].data(),
                    kXtEntryBytes);
      // The parent routes by the page's first offset, the leftmost from 0.
      XtEntry& up = above[i];
      up.fill(0);
      // Bytes 3 to 7 are the whole file offset: the bits above 32 in byte 3, the low 32 from byte
      // 4.
      if (i > 0) std::memcpy(up.data() + 3, level[first].data() + 3, 5);
      StoreExtent(up.data() + kXadExtent, blocksPerPage, self);
    }
    level = std::move(above);
    leaf = false;
  }
  // The root may now hold fewer entries than before, so its old ones are cleared first.
  std::memset(root + kXtFirstEntry * kXtEntryBytes, 0, (rootSlots - kXtFirstEntry) * kXtEntryBytes);
  for (size_t k = 0; k < level.size(); ++k)
    std::memcpy(root + (k + kXtFirstEntry) * kXtEntryBytes, level[k].data(), kXtEntryBytes);
  root[kXtFlag] = static_cast<uint8_t>((root[kXtFlag] & ~(kBtLeaf | kBtInternal)) |
                                       (leaf ? kBtLeaf : kBtInternal));
  Common::StoreLe16(root + kXtNextIndex, static_cast<uint16_t>(level.size() + kXtFirstEntry));
  return pages;
}

// Reads a source page and leaves the stash as it is, so the same page can be read again later.
void ResizePlan::PeekSource(uint64_t block, uint8_t* out) {
  RawBuffer page;
  page.Allocate(kPageSize, static_cast<uint64_t>(src_.sectorSize));
  const uint64_t count = kPageSize / blockSize_;
  src_.ReadBlocks(block, count, page.Data());
  // Blocks a write has covered are kept in the stash until read.
  for (auto it = stash_.lower_bound(block); it != stash_.end() && it->first < block + count; ++it)
    if (writing_)
      std::memcpy(page.Data() + (it->first - block) * blockSize_, it->second.data(), blockSize_);
  std::memcpy(out, page.Data(), kPageSize);
}

// True when each leaf still fits its own node after its entries are split. Internal nodes are only
// followed, since splitting adds no entries to them. The depth limit also ends the descent when
// damaged pages point back at each other.
bool ResizePlan::XtreeFits(const uint8_t* node, uint32_t capacity, uint32_t depth) {
  if (depth > kMaxTreeDepth) throw CorruptInode(OV_PLACE("CopyXtree"));
  const uint32_t next = Common::LoadLe16(node + kXtNextIndex);
  if (next > capacity) throw CorruptInode(OV_PLACE("CopyXtree"));
  if (node[kXtFlag] & kBtLeaf) return SplitEntries(node, next).size() + kXtFirstEntry <= capacity;
  std::vector<uint8_t> child(kPageSize);
  for (uint32_t k = kXtFirstEntry; k < next; ++k) {
    PeekSource(LoadExtent(node + k * kXtEntryBytes + kXadExtent).address, child.data());
    if (!XtreeFits(child.data(), kXtPageEntries, depth + 1)) return false;
  }
  return true;
}

// Gathers the split leaf entries in file order, and the source address of each page below the
// root, a parent before its children. The root lies in the inode and is not listed.
void ResizePlan::CollectXtree(const uint8_t* node, uint32_t depth, uint32_t rootSlots, bool index,
                              std::vector<XtEntry>& entries, std::vector<uint64_t>& pages) {
  if (depth > kMaxTreeDepth) throw CorruptInode(OV_PLACE("CopyXtree"));
  const uint32_t next = Common::LoadLe16(node + kXtNextIndex);
  if (next > (depth == 0 ? rootSlots : kXtPageEntries)) throw CorruptInode(OV_PLACE("CopyXtree"));
  if (node[kXtFlag] & kBtLeaf) {
    if (index) TranslateIndexPages(node, next);
    const std::vector<XtEntry> own = SplitEntries(node, next);
    entries.insert(entries.end(), own.begin(), own.end());
    return;
  }
  std::vector<uint8_t> child(kPageSize);
  for (uint32_t k = kXtFirstEntry; k < next; ++k) {
    const uint64_t at = LoadExtent(node + k * kXtEntryBytes + kXadExtent).address;
    ReadSource(at, child.data());
    pages.push_back(at);
    CollectXtree(child.data(), depth + 1, rootSlots, index, entries, pages);
  }
}

// Collects the whole tree before LayOutXtree overwrites the root it is read from. An old page may
// change its role, as reuse goes by position alone. With 1024-byte blocks, 3 old pages and 5
// needed, two pages are new and addedBlocks_ grows by 8.
void ResizePlan::RebuildXtree(uint8_t* root, uint32_t rootSlots, bool index) {
  std::vector<XtEntry> entries;
  std::vector<uint64_t> pages;
  CollectXtree(root, 0, rootSlots, index, entries, pages);
  for (const XtEntry& e : entries) leafBlocks_ += LoadExtent(e.data() + kXadExtent).length;
  const uint32_t perPage = kPageSize / blockSize_;
  const size_t needed = XtreePagesFor(entries.size(), rootSlots);
  // The old node pages first, where their blocks stay together, then new ones.
  std::vector<uint64_t> at(needed);
  for (size_t i = 0; i < needed; ++i) at[i] = i < pages.size() ? MappedPage(pages[i]) : NewPage();
  const std::vector<std::vector<uint8_t>> images =
      LayOutXtree(entries, root, rootSlots, at, perPage);
  for (size_t i = 0; i < needed; ++i) {
    // A reused page is passed by its source address, a new one by its place in the destination.
    if (i < pages.size())
      WriteRewritten(pages[i], images[i].data(), perPage);
    else
      WriteNewPage(at[i], images[i].data());
  }
  // Old node pages the new tree does not use are free in the destination
  // and not copied.
  for (size_t i = needed; i < pages.size(); ++i) {
    // rewritten_ goes by source block, the destination's bitmap by mapped block. The bitmap is
    // changed only while writing_ is false.
    rewritten_.SetRange(pages[i], pages[i] + perPage, true);
    if (!writing_) dst_.usedBlocks.SetRange(Map(pages[i]), Map(pages[i]) + perPage, false);
  }
  // Wraps around when the tree shrinks, as the sum it joins does.
  addedBlocks_ += (static_cast<uint64_t>(needed) - pages.size()) * perPage;
}

}  // namespace resizer::jfs
