// JFS resize: a file's xtree whose entries no longer fit their nodes once
// extents are split is written anew, keeping every entry's file offset.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_resize.h"

namespace resizer::jfs {

namespace {

constexpr uint32_t kPageEntries = kXtPageEntries - kXtFirstEntry;
constexpr uint32_t kRootEntries = kXtRootEntries - kXtFirstEntry;

}  // namespace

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

bool ResizePlan::XtreeFits(const uint8_t* node, bool root, uint32_t depth) {
  if (depth > kMaxTreeDepth) throw CorruptInode(OV_PLACE("CopyXtree"));
  const uint32_t capacity = root ? kXtRootEntries : kXtPageEntries;
  const uint32_t next = Common::LoadLe16(node + kXtNextIndex);
  if (next > capacity) throw CorruptInode(OV_PLACE("CopyXtree"));
  if (node[kXtFlag] & kBtLeaf) return SplitEntries(node, next).size() + kXtFirstEntry <= capacity;
  std::vector<uint8_t> child(kPageSize);
  for (uint32_t k = kXtFirstEntry; k < next; ++k) {
    PeekSource(LoadExtent(node + k * kXtEntryBytes + kXadExtent).address, child.data());
    if (!XtreeFits(child.data(), false, depth + 1)) return false;
  }
  return true;
}

void ResizePlan::CollectXtree(const uint8_t* node, uint32_t depth, std::vector<XtEntry>& entries,
                              std::vector<uint64_t>& pages) {
  if (depth > kMaxTreeDepth) throw CorruptInode(OV_PLACE("CopyXtree"));
  const uint32_t next = Common::LoadLe16(node + kXtNextIndex);
  if (next > (depth == 0 ? kXtRootEntries : kXtPageEntries))
    throw CorruptInode(OV_PLACE("CopyXtree"));
  if (node[kXtFlag] & kBtLeaf) {
    const std::vector<XtEntry> own = SplitEntries(node, next);
    entries.insert(entries.end(), own.begin(), own.end());
    return;
  }
  std::vector<uint8_t> child(kPageSize);
  for (uint32_t k = kXtFirstEntry; k < next; ++k) {
    const uint64_t at = LoadExtent(node + k * kXtEntryBytes + kXadExtent).address;
    ReadSource(at, child.data());
    pages.push_back(at);
    CollectXtree(child.data(), depth + 1, entries, pages);
  }
}

void ResizePlan::RebuildXtree(uint8_t* root) {
  std::vector<XtEntry> entries;
  std::vector<uint64_t> pages;
  CollectXtree(root, 0, entries, pages);
  const uint32_t perPage = kPageSize / blockSize_;
  const uint8_t flags = root[kXtFlag];
  std::memset(root + kXtFirstEntry * kXtEntryBytes, 0, kRootEntries * kXtEntryBytes);
  if (entries.size() <= kRootEntries) {
    for (size_t k = 0; k < entries.size(); ++k)
      std::memcpy(root + (k + kXtFirstEntry) * kXtEntryBytes, entries[k].data(), kXtEntryBytes);
    root[kXtFlag] = static_cast<uint8_t>((flags & ~kBtInternal) | kBtLeaf);
    Common::StoreLe16(root + kXtNextIndex, static_cast<uint16_t>(entries.size() + kXtFirstEntry));
  } else {
    // One level of leaf pages under the root; a tree needing more is refused.
    const size_t leaves = (entries.size() + kPageEntries - 1) / kPageEntries;
    if (leaves > kRootEntries) throw ResizeImpossible(OV_PLACE("CopyXtree"));
    std::vector<uint64_t> at(leaves);
    for (size_t i = 0; i < leaves; ++i) {
      if (i >= pages.size()) {
        at[i] = NewPage();
        continue;
      }
      at[i] = Map(pages[i]);
      for (uint32_t j = 1; j < perPage; ++j)
        if (Map(pages[i] + j) != at[i] + j) throw ResizeImpossible(OV_PLACE("CopyXtree"));
    }
    std::vector<uint8_t> leaf(kPageSize);
    for (size_t i = 0; i < leaves; ++i) {
      std::fill(leaf.begin(), leaf.end(), uint8_t{0});
      const size_t first = i * kPageEntries;
      const size_t count = std::min<size_t>(kPageEntries, entries.size() - first);
      Common::StoreLe64(leaf.data(), i + 1 < leaves ? at[i + 1] : 0);
      Common::StoreLe64(leaf.data() + 8, i > 0 ? at[i - 1] : 0);
      leaf[kXtFlag] = static_cast<uint8_t>((flags & kBtIndex) | kBtLeaf);
      Common::StoreLe16(leaf.data() + kXtNextIndex, static_cast<uint16_t>(count + kXtFirstEntry));
      Common::StoreLe16(leaf.data() + kXtMaxEntry, static_cast<uint16_t>(kXtPageEntries));
      StoreExtent(leaf.data() + kXtSelf, perPage, at[i]);
      for (size_t k = 0; k < count; ++k)
        std::memcpy(leaf.data() + (k + kXtFirstEntry) * kXtEntryBytes, entries[first + k].data(),
                    kXtEntryBytes);
      if (i < pages.size())
        WriteRewritten(pages[i], leaf.data(), perPage);
      else
        WriteNewPage(at[i], leaf.data());
      // The root routes by each leaf's first offset, the first leaf from 0.
      uint8_t* entry = root + (i + kXtFirstEntry) * kXtEntryBytes;
      if (i > 0) std::memcpy(entry, entries[first].data(), 8);
      entry[0] = 0;
      StoreExtent(entry + kXadExtent, perPage, at[i]);
    }
    root[kXtFlag] = static_cast<uint8_t>((flags & ~kBtLeaf) | kBtInternal);
    Common::StoreLe16(root + kXtNextIndex, static_cast<uint16_t>(leaves + kXtFirstEntry));
  }
  // Old node pages the new tree does not use are free in the destination
  // and not copied.
  const size_t leaves =
      entries.size() <= kRootEntries ? 0 : (entries.size() + kPageEntries - 1) / kPageEntries;
  for (size_t i = std::min(leaves, pages.size()); i < pages.size(); ++i) {
    rewritten_.SetRange(pages[i], pages[i] + perPage, true);
    if (!writing_) dst_.usedBlocks.SetRange(Map(pages[i]), Map(pages[i]) + perPage, false);
  }
  addedBlocks_ += (static_cast<uint64_t>(leaves) - pages.size()) * perPage;
}

}  // namespace resizer::jfs
