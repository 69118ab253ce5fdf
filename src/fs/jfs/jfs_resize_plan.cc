// JFS resize plan: which used blocks keep their place, where the others
// go, and the fixed fileset metadata that moves with the prefix.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/framework/simple_disk.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_resize.h"

namespace resizer::jfs {

// The first block of the lowest run of `length` clear bits of `d` in
// [from, end), or `end` when there is none.
uint64_t LowestFreeRun(const Bitmap& d, uint64_t from, uint64_t end, uint64_t length) {
  uint64_t run = from;
  for (uint64_t free = 0; run + free < end && free < length;) {
    if (d.Get(run + free)) {
      run += free + 1;
      free = 0;
    } else {
      ++free;
    }
  }
  return run + length <= end ? run : end;
}

ResizePlan::ResizePlan(JFSProcessor& source, JFSProcessor& destination)
    : src_(source),
      dst_(destination),
      blockSize_(source.BlockSize()),
      trioBlocks_(source.firstDataBlock - source.metadataBlocks) {}

bool ResizePlan::Used(uint64_t b) const {
  // Blocks of files, directories, trees and inode extents; the fixed
  // metadata before the fileset's first inode extent is written anew.
  if (b < src_.firstDataBlock || b >= src_.blockCount) return false;
  // The secondary table's own map pages are left behind: the copy's two
  // tables share the tree it writes.
  if (IsSecondaryMapNode(b)) return false;
  return src_.usedBlocks.Get(b) || (b < src_.treeBlocks.Count() && src_.treeBlocks.Get(b));
}

bool ResizePlan::IsSecondaryMapNode(uint64_t block) const {
  auto after = std::upper_bound(secondaryMapNodes_.begin(), secondaryMapNodes_.end(), block);
  return after != secondaryMapNodes_.begin() && block < *std::prev(after) + kPageSize / blockSize_;
}

void ResizePlan::Refuse(const char* why) const {
  refusal = why;
  throw ResizeImpossible(OV_PLACE("Resize"));
}

uint64_t ResizePlan::Map(uint64_t b) const {
  if (b >= src_.metadataBlocks && b < src_.firstDataBlock)
    return dst_.metadataBlocks + (b - src_.metadataBlocks);
  // The last run that starts at or before b.
  auto after = std::upper_bound(moved_.begin(), moved_.end(), b,
                                [](uint64_t x, const MovedRun& r) { return x < r.source; });
  if (after == moved_.begin()) return b;
  const MovedRun& r = *std::prev(after);
  return b < r.source + r.length ? r.destination + (b - r.source) : b;
}

void ResizePlan::AddMove(uint64_t source, uint64_t destination, uint64_t length) {
  if (!moved_.empty()) {
    MovedRun& last = moved_.back();
    if (last.source + last.length == source && last.destination + last.length == destination) {
      last.length += length;
      return;
    }
  }
  moved_.push_back({source, destination, length});
}

void ResizePlan::ReadSource(uint64_t block, uint8_t* out) {
  RawBuffer page;
  page.Allocate(kPageSize, static_cast<uint64_t>(src_.sectorSize));
  ReadUsed(block, kPageSize / blockSize_, page.Data());
  std::memcpy(out, page.Data(), kPageSize);
}

void ResizePlan::Build() {
  if (!src_.checked || src_.sectorsPerBlock != dst_.sectorsPerBlock ||
      src_.sectorSize != dst_.sectorSize || src_.inodeMapPages.size() < 2)
    Refuse("the source's layout cannot be planned");
  sameDisk_ = Fdisk::SameDisk(src_.disk, dst_.disk);
  shiftSectors_ =
      sameDisk_ ? static_cast<int64_t>(dst_.start) - static_cast<int64_t>(src_.start) : 0;

  // The fixed fileset metadata, read before anything is written.
  trio_.resize(trioBlocks_ * blockSize_);
  RawBuffer buffer;
  buffer.Allocate(trio_.size(), static_cast<uint64_t>(src_.sectorSize));
  src_.ReadBlocks(src_.metadataBlocks, trioBlocks_, buffer.Data());
  std::memcpy(trio_.data(), buffer.Data(), trio_.size());
  sourceTrio_ = trio_;
  src_.ReadPageAt(kAggregateTablePos + 16 * kInodeSize, buffer.Data());
  mapInode_.assign(buffer.Data(), buffer.Data() + kInodeSize);
  // The pages of the inode map's tree below its root, at any depth, as the
  // check found them.
  sourceMapNodes_ = src_.inodeMapNodes;
  std::sort(sourceMapNodes_.begin(), sourceMapNodes_.end());
  secondaryMapNodes_ = src_.secondaryMapNodes;
  std::sort(secondaryMapNodes_.begin(), secondaryMapNodes_.end());

  PlaceBlocks();
  // Runs in source order, for the search of Map.
  std::sort(moved_.begin(), moved_.end(),
            [](const MovedRun& a, const MovedRun& b) { return a.source < b.source; });

  // The control page and IAG 0 make the map's first entry, each further
  // IAG an entry of its own (as jfs_fsck reads the map), under as many
  // levels of tree pages as they need: the source's pages first, then new
  // ones.
  mapPages_.clear();
  for (uint64_t page : src_.inodeMapPages) mapPages_.push_back(Map(page));
  const uint32_t perPage = kPageSize / blockSize_;
  const size_t needed = XtreePagesFor(mapPages_.size() - 1, MapRootSlots());
  mapNodes_.clear();
  for (size_t i = 0; i < needed; ++i)
    mapNodes_.push_back(i < sourceMapNodes_.size() ? MappedPage(sourceMapNodes_[i])
                                                   : TakeFreePage());
  for (size_t i = needed; i < sourceMapNodes_.size(); ++i)
    dst_.usedBlocks.SetRange(Map(sourceMapNodes_[i]), Map(sourceMapNodes_[i]) + perPage, false);
  // The secondary table's copy of the map has a tree of its own, as the
  // kernel keeps it (it inserts into each table's tree apart, and jfs_fsck
  // names a secondary whose tree shares the primary's pages).
  secondaryNodes_.clear();
  for (size_t i = 0; i < needed; ++i) secondaryNodes_.push_back(TakeFreePage());
  addedMapBlocks_ = (static_cast<uint64_t>(needed) - sourceMapNodes_.size()) * perPage;
  PlanInodeMap();
}

uint32_t ResizePlan::MapRootSlots() const {
  return XtreeRootSlots(mapInode_.data() + kInoRoot, kXtRootEntries);
}

uint64_t ResizePlan::MappedPage(uint64_t page) const {
  const uint64_t at = Map(page);
  for (uint32_t j = 1; j < kPageSize / blockSize_; ++j)
    if (Map(page + j) != at + j) Refuse("the blocks of a tree page would be parted");
  return at;
}

uint64_t ResizePlan::TakeFreePage() {
  const uint32_t perPage = kPageSize / blockSize_;
  Bitmap& d = dst_.usedBlocks;
  const uint64_t at = LowestFreeRun(d, dst_.firstDataBlock, dst_.blockCount, perPage);
  if (at == dst_.blockCount) Refuse("no free page is left for a tree page");
  d.SetRange(at, at + perPage, true);
  return at;
}

bool ResizePlan::IsSourceMapNode(uint64_t block) const {
  auto after = std::upper_bound(sourceMapNodes_.begin(), sourceMapNodes_.end(), block);
  return after != sourceMapNodes_.begin() && block < *std::prev(after) + kPageSize / blockSize_;
}

void ResizePlan::PlaceBlocks() {
  Bitmap& d = dst_.usedBlocks;
  d.Init(dst_.blockCount);
  d.SetRange(0, dst_.firstDataBlock, true);
  const uint64_t dataBegin = dst_.firstDataBlock, dataEnd = dst_.blockCount;
  const uint64_t srcEnd = src_.blockCount;
  auto inside = [&](uint64_t first, uint64_t end) { return first >= dataBegin && end <= dataEnd; };
  // Inode extents not wholly inside the new data area move whole, their
  // inodes keeping their numbers. An IAG's extents must share one
  // allocation group of the new size: the group of its first extent that
  // stays (for IAG 0 the prefix's), else of its first one placed; an
  // extent outside it moves into it. With blocks under 4096 bytes every
  // run of used blocks not wholly inside the data area moves whole too: a
  // tree page must not part, nor a page of a file's data (jfs_fsck wants
  // every extent but a file's last to fill whole pages).
  Bitmap whole;
  whole.Init(srcEnd);
  struct Unit {
    uint64_t first, length, iag;
  };
  constexpr uint64_t kNoIag = ~uint64_t{0};
  std::vector<Unit> units;
  const uint32_t extentBlocks = kInodeExtentBytes / blockSize_;
  const uint64_t ag = dst_.agSize;
  std::map<uint64_t, uint64_t> iagGroup = {{0, dst_.metadataBlocks / ag}};
  for (const auto& [first, address] : src_.extentOfInode)
    if (first != 0 && inside(address, address + extentBlocks))
      iagGroup.emplace(first / kInodesPerIag, address / ag);
  for (const auto& [first, address] : src_.extentOfInode) {
    const uint64_t k = first / kInodesPerIag;
    if (first == 0 || (inside(address, address + extentBlocks) && address / ag == iagGroup.at(k)))
      continue;
    units.push_back({address, extentBlocks, k});
    whole.SetRange(address, std::min(address + extentBlocks, srcEnd), true);
  }
  // An attribute list of several blocks is one extent in the inode, so it
  // moves whole.
  for (const auto& [first, length] : src_.eaExtents) {
    if (inside(first, first + length) || whole.Get(first)) continue;
    units.push_back({first, length, kNoIag});
    whole.SetRange(first, first + length, true);
  }
  if (blockSize_ != kPageSize) {
    for (uint64_t b = src_.firstDataBlock; b < srcEnd;) {
      uint64_t n = 0;
      while (b + n < srcEnd && Used(b + n) && !whole.Get(b + n)) ++n;
      if (n == 0) {
        ++b;
        continue;
      }
      if (!inside(b, b + n)) {
        units.push_back({b, n, kNoIag});
        whole.SetRange(b, b + n, true);
      }
      b += n;
    }
  }
  for (uint64_t b = std::max(src_.firstDataBlock, dataBegin); b < std::min(srcEnd, dataEnd); ++b)
    if (Used(b) && !whole.Get(b)) d.Set(b, true);
  for (const Unit& u : units) {
    uint64_t from = dataBegin, end = dataEnd;
    auto group = iagGroup.find(u.iag);
    if (group != iagGroup.end()) {
      from = std::max(from, group->second * ag);
      end = std::min(end, (group->second + 1) * ag);
    }
    const uint64_t to = from < end ? LowestFreeRun(d, from, end, u.length) : end;
    if (to >= end)
      Refuse(u.iag != kNoIag ? "an inode extent finds no free run in its allocation group"
                             : "blocks that move together find no free run of their length");
    if (u.iag != kNoIag) iagGroup.emplace(u.iag, to / ag);
    AddMove(u.first, to, u.length);
    d.SetRange(to, to + u.length, true);
  }
  // Any other used block outside the new data area goes alone to the
  // lowest free block.
  uint64_t target = dataBegin;
  for (uint64_t b = src_.firstDataBlock; b < srcEnd; ++b) {
    if (!Used(b) || (b >= dataBegin && b < dataEnd) || whole.Get(b)) continue;
    while (target < dataEnd && d.Get(target)) ++target;
    if (target >= dataEnd) Refuse("no free block is left for a block that moves");
    AddMove(b, target, 1);
    d.Set(target, true);
  }
}

void ResizePlan::PlanInodeMap() {
  // The IAGs after the first, rewritten where they go.
  RawBuffer page;
  page.Allocate(kPageSize, static_cast<uint64_t>(src_.sectorSize));
  iags_.clear();
  droppedExtents_.clear();
  for (size_t k = 2; k < src_.inodeMapPages.size(); ++k) {
    src_.ReadBlocks(src_.inodeMapPages[k], kPageSize / blockSize_, page.Data());
    iags_.emplace_back(page.Data(), page.Data() + kPageSize);
  }
  const uint32_t extentBlocks = kInodeExtentBytes / blockSize_;
  std::vector<uint8_t*> pages = {trio_.data() + kInodeExtentBytes + kPageSize};
  for (auto& iag : iags_) pages.push_back(iag.data());
  // The IAGs name the inode extents at their new places.
  for (uint8_t* iag : pages)
    for (uint32_t x = 0; x < kExtentsPerIag; ++x) {
      const Extent e = LoadExtent(iag + kIagExtents + 8 * x);
      if (e.address != 0) StoreExtent(iag + kIagExtents + 8 * x, e.length, Map(e.address));
    }
  // Each IAG's extents must share one allocation group of the new size,
  // which becomes the IAG's group.
  for (uint8_t* iag : pages) {
    uint64_t group = ~uint64_t{0};
    for (uint32_t x = 0; x < kExtentsPerIag; ++x) {
      if (Common::LoadLe32(iag + kIagPersistMap + 4 * x) == 0) continue;
      const uint64_t g = LoadExtent(iag + kIagExtents + 8 * x).address / dst_.agSize;
      if (group != ~uint64_t{0} && g != group)
        Refuse("the inode extents of one inode map page would lie in different allocation groups");
      group = g;
    }
    if (group == ~uint64_t{0}) group = 0;
    Common::StoreLe64(iag + kIagGroupStart, group * dst_.agSize);
  }
  RebuildInodeMap(trio_.data() + kInodeExtentBytes, pages, dst_.agSize, extentBlocks,
                  dst_.blockCount, [this](const Extent& e) {
                    // An extent without an inode in use is no longer kept.
                    droppedExtents_.insert(e.address);
                    if (e.address < dst_.usedBlocks.Count())
                      dst_.usedBlocks.SetRange(
                          e.address, std::min(e.address + e.length, dst_.usedBlocks.Count()),
                          false);
                  });
}

uint64_t ResizePlan::FilesetMetadataBytes() const {
  return trio_.size() + 2 * static_cast<uint64_t>(dst_.sectorSize) +
         (mapNodes_.size() + secondaryNodes_.size()) * kPageSize;
}

void ResizePlan::WriteFilesetMetadata() {
  const uint64_t ss = static_cast<uint64_t>(dst_.sectorSize);
  const uint32_t perPage = kPageSize / blockSize_;
  const uint32_t extentBlocks = kInodeExtentBytes / blockSize_;
  RawBuffer buffer;
  buffer.Allocate(trio_.size(), ss);
  std::memcpy(buffer.Data(), trio_.data(), trio_.size());
  dst_.Write(dst_.metadataBlocks * dst_.sectorsPerBlock, trio_.size() / ss, buffer.Data());

  // The fileset inode-map inode with a tree naming the pages' new places,
  // in both aggregate inode tables; its stamp is the tables' own.
  std::vector<XtEntry> entries(mapPages_.size() - 1);
  for (size_t k = 1; k < mapPages_.size(); ++k) {
    uint8_t* entry = entries[k - 1].data();
    entry[0] = 0;
    const uint64_t offset = k == 1 ? 0 : k * perPage;
    entry[3] = static_cast<uint8_t>(offset >> 32);
    Common::StoreLe32(entry + 4, static_cast<uint32_t>(offset));
    StoreExtent(entry + kXadExtent, k == 1 ? 2 * perPage : perPage, mapPages_[k == 1 ? 0 : k]);
  }
  Common::StoreLe64(mapInode_.data() + kInoBlocks,
                    Common::LoadLe64(mapInode_.data() + kInoBlocks) + addedMapBlocks_);
  addedMapBlocks_ = 0;
  // Each table's inode with its own tree: the same entries under pages of
  // its own.
  std::vector<uint8_t> secondaryInode = mapInode_;
  RawBuffer node;
  node.Allocate(kPageSize, ss);
  for (auto& [inode, at] :
       {std::pair{&mapInode_, &mapNodes_}, std::pair{&secondaryInode, &secondaryNodes_}}) {
    const std::vector<std::vector<uint8_t>> nodes =
        LayOutXtree(entries, inode->data() + kInoRoot, MapRootSlots(), *at, perPage);
    for (size_t i = 0; i < nodes.size(); ++i) {
      std::memcpy(node.Data(), nodes[i].data(), kPageSize);
      dst_.Write((*at)[i] * dst_.sectorsPerBlock, kPageSize / ss, node.Data());
    }
  }
  for (uint64_t table :
       {kAggregateTablePos, dst_.metadataBlocks * blockSize_ - kInodeExtentBytes}) {
    // The sector that holds the inode, which may hold its neighbours too.
    const uint64_t at = table + 16 * kInodeSize;
    dst_.Read(at / ss, 1, buffer.Data());
    uint8_t* inode = buffer.Data() + at % ss;
    const uint32_t stamp = Common::LoadLe32(inode + kInoStamp);
    std::memcpy(inode, (table == kAggregateTablePos ? mapInode_ : secondaryInode).data(),
                kInodeSize);
    Common::StoreLe32(inode + kInoStamp, stamp);
    StoreExtent(inode + kInoExtent, extentBlocks, table / blockSize_);
    dst_.Write(at / ss, 1, buffer.Data());
  }
}

}  // namespace resizer::jfs
