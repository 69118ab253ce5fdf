// The FAT copy engine: copy items, their placement schedule, the copy
// itself and the destination FAT rebuilt from where every item went.
#include "fs/fat/fat_copy_engine.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "fs/fat/fat_entry.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

constexpr uint64_t kStagingBytes = 4u << 20;  // largest single write
// The first schedule tried holds at most this much read ahead: long runs
// for sequential transfers, small beside the volume.
constexpr uint64_t kFirstTryBytes = uint64_t{1} << 20;

// Rounds up: 9 bytes in units of 4 give 3, and 0 gives 0. `b` must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

}  // namespace

FatCopyEngine::FatCopyEngine(FATProcessor& source, FATProcessor& destination, uint64_t budgetBytes)
    : s_(source), d_(destination), budget_(budgetBytes) {
  // Cluster sizes are compared in sectors and one must divide the other. 8 source sectors into 2
  // give split_ = 4, and 2 into 8 give group_ = 4. Equal sizes take the else branch and leave both
  // at 1, so at most one of the two exceeds 1.
  const uint32_t sc = s_.sectorsPerBlock, dc = d_.sectorsPerBlock;
  if (sc > dc)
    split_ = sc / dc;
  else
    group_ = dc / sc;
  clusterBytes_ = uint64_t{dc} * static_cast<uint64_t>(d_.sectorSize);
  sameDisk_ = Fdisk::SameDisk(s_.disk, d_.disk);
  // Moving the data area towards the end of the disk: filling from the top
  // frees the destination's clusters in the order the source is read.
  descending_ = sameDisk_ && d_.start + d_.firstDataSector > s_.start + s_.firstDataSector;
}

// The table stores the count less one, so the result is at least 1. With one-sector clusters the
// answer is fixed and the table is not consulted.
uint32_t FatCopyEngine::UsedSectors(uint32_t r) const {
  if (s_.sectorsPerBlock == 1) return 1;
  return static_cast<uint32_t>(s_.usedSectors.Get(r)) + 1;
}

// Schedule's slots and BuildFat's chain lengths both rest on this count. When splitting, only the
// used sectors get clusters: 5 used sectors of an 8-sector cluster take 3 two-sector clusters, not
// 4. Directory and root sizes come from MeasureDirectories, which must have run first.
uint32_t FatCopyEngine::ItemClusters(const Item& item) const {
  switch (item.kind) {
    case kFilePiece:
      return split_ > 1 ? static_cast<uint32_t>(CeilDiv(UsedSectors(item.rank), d_.sectorsPerBlock))
                        : 1;
    case kDirectory:
      return dirClusters_[item.sub];
    case kRoot:
      return rootClusters_;
  }
  return 0;
}

std::vector<uint32_t> FatCopyEngine::DirectoryChain(uint32_t head) const {
  std::vector<uint32_t> chain;
  // A chain that loops back on itself would otherwise be followed forever; passing this length
  // without an end mark is treated as an error.
  const uint64_t limit = std::min<uint64_t>(s_.MaxChainClusters(), s_.usedCount);
  for (uint64_t r = head;;) {
    chain.push_back(static_cast<uint32_t>(r));
    const uint64_t code = s_.fat.Get(r);
    // Code 2 ends a chain and 3 or more is the next rank plus 3. Codes 0 and 1 cannot occur inside
    // a valid chain, so they throw below.
    if (code == 2) break;
    if (code < 3 || chain.size() > limit)
      ThrowInternal("Internal error: invalid directory FAT chain", OV_PLACE("ReadBlocks"));
    r = code - 3;
  }
  return chain;
}

// Finds where each chain starts by elimination: all ranks with code 2 or more are marked, then
// each rank that another one links to is cleared. The survivors are the heads, which are then
// sorted into files and directories.
void FatCopyEngine::FindChains() {
  const uint64_t n = s_.usedCount;
  heads_.Init(n);
  dirRanks_.Init(n);
  for (uint64_t r = 0; r < n; ++r)
    if (s_.fat.Get(r) >= 2) heads_.Set(r, true);
  for (uint64_t r = 0; r < n; ++r) {
    const uint64_t code = s_.fat.Get(r);
    if (code >= 3) heads_.Set(code - 3, false);
  }
  if (group_ > 1) groupStarts_.Init(n);
  for (uint64_t h = 0; h < n; ++h) {
    if (!heads_.Get(h)) continue;
    const bool root = h == s_.rootRank;
    // Chains the file filter drops are neither copied nor referenced.
    if (!root && s_.filterSet) {
      // The filter is indexed by cluster number, so the rank is converted first. Clusters past the
      // end of the bitmap count as not selected.
      const uint64_t c = s_.Select(h);
      if (c >= s_.filterBitmap.Count() || !s_.filterBitmap.Get(c)) {
        heads_.Set(h, false);
        continue;
      }
    }
    const bool dir = root || s_.directoryClusters.Get(h);
    if (dir) {
      // Taken before the push, so the number equals the index the root is about to get.
      if (root) rootDirNumber_ = static_cast<uint32_t>(dirHeads_.size());
      dirHeads_.push_back(static_cast<uint32_t>(h));
      dirChains_.push_back(DirectoryChain(static_cast<uint32_t>(h)));
      for (uint32_t r : dirChains_.back()) dirRanks_.Set(r, true);
    } else if (group_ > 1) {
      // Marks every group_-th cluster along the chain: with group_ = 4, a chain of 10 is marked at
      // positions 0, 4 and 8 and becomes 3 destination clusters. The `k <= n` test ends the walk
      // on a looping chain.
      uint64_t k = 0;
      for (uint64_t r = h; r < n && k <= n; r = s_.NextRank(r), ++k)
        if (k % group_ == 0) groupStarts_.Set(r, true);
    }
  }
  // A fixed root has no rank or chain, so it gets a placeholder head and an empty chain. Appending
  // it last keeps the other directory numbers in ascending order of head, which BuildItems counts
  // on.
  if (s_.rootBlock == kFixedRoot) {
    rootDirNumber_ = static_cast<uint32_t>(dirHeads_.size());
    dirHeads_.push_back(kFixedRoot);
    dirChains_.emplace_back();
  }
}

void FatCopyEngine::BuildItems() {
  const uint64_t n = s_.usedCount;
  auto dirNumber = [&](uint32_t head) {
    return static_cast<uint32_t>(std::find(dirHeads_.begin(), dirHeads_.end(), head) -
                                 dirHeads_.begin());
  };
  // Put first so that, in ascending order, the fixed root is read before any cluster is written.
  // Its rank of 0 is a filler and does not refer to source rank 0.
  if (s_.rootBlock == kFixedRoot) items_.push_back({0, rootDirNumber_, kRoot});
  // Heads come in ascending order, so directory numbers can be counted.
  uint32_t nextDir = 0;
  for (uint64_t r = 0; r < n; ++r) {
    const uint32_t rank = static_cast<uint32_t>(r);
    if (s_.fat.Get(r) < 2) continue;
    if (dirRanks_.Get(r)) {
      // One item at the head stands for the whole directory, so the other ranks of its chain add
      // nothing.
      if (!heads_.Get(r)) continue;
      const uint32_t number = dirHeads_[nextDir] == rank ? nextDir : dirNumber(rank);
      ++nextDir;
      items_.push_back({rank, number, number == rootDirNumber_ ? kRoot : kDirectory});
      continue;
    }
    // The remaining clusters of a group are read along with the one that starts it.
    if (group_ > 1 && !groupStarts_.Get(r)) continue;
    items_.push_back({rank, 0, kFilePiece});
  }
  // Clusters of dropped chains are neither heads nor reachable from one.
  if (s_.filterSet) {
    Bitmap kept;
    kept.Init(n);
    for (uint64_t h = 0; h < n; ++h) {
      if (!heads_.Get(h)) continue;
      uint64_t k = 0;
      for (uint64_t r = h; r < n && k <= n; r = s_.NextRank(r), ++k) kept.Set(r, true);
    }
    // The root is exempt because a fixed root's filler rank says nothing about whether it was
    // kept.
    std::erase_if(items_, [&](const Item& i) { return i.kind != kRoot && !kept.Get(i.rank); });
  }
}

// Produces the directory's converted entries. Until Plan sizes map_, a null map is passed, which
// is enough for counting entries; once the map exists it is handed over for the conversion.
void FatCopyEngine::ReadDirectory(const Item& item, uint8_t* out, uint32_t outEntries) {
  const bool root = item.kind == kRoot;
  if (root && s_.rootBlock == kFixedRoot) {
    s_.ReadRootDir(out, outEntries, map_.Count() != 0 ? &map_ : nullptr, 0);
    return;
  }
  const std::vector<uint32_t>& chain = dirChains_[item.sub];
  const uint64_t ss = static_cast<uint64_t>(s_.sectorSize);
  const uint64_t sourceBytes = uint64_t{s_.sectorsPerBlock} * ss;
  RawBuffer data;
  data.Allocate(chain.size() * sourceBytes, std::max<uint64_t>(ss, 8));
  // Neighbouring source clusters are fetched in one read: a chain over clusters 10, 11, 12, 20
  // takes two reads, of three clusters and of one.
  for (size_t i = 0; i < chain.size();) {
    size_t j = i + 1;
    const uint64_t c = s_.Select(chain[i]);
    while (j < chain.size() && s_.Select(chain[j]) == c + (j - i)) ++j;
    s_.Read(s_.ClusterSector(c), (j - i) * s_.sectorsPerBlock, data.Data() + i * sourceBytes);
    i = j;
  }
  const uint64_t entries = chain.size() * sourceBytes / kDirEntryBytes;
  s_.ConvertDirectory(data.Data(), static_cast<uint32_t>(entries), out, outEntries,
                      map_.Count() != 0 ? &map_ : nullptr, 0, root);
}

// Sizes each directory by a trial conversion, since dropped entries can make it shorter than its
// source chain. The result fixes how many clusters Schedule must reserve for it.
void FatCopyEngine::MeasureDirectories() {
  dirClusters_.assign(dirHeads_.size(), 1);
  dirPlaced_.assign(dirHeads_.size(), {});
  const uint32_t destRootEntries =
      d_.rootBlock == kFixedRoot
          ? d_.FixedRootSectors() * static_cast<uint32_t>(d_.sectorSize) / kDirEntryBytes
          : 0;
  for (uint32_t k = 0; k < dirHeads_.size(); ++k) {
    const bool root = k == rootDirNumber_;
    uint64_t sourceEntries;
    if (root && s_.rootBlock == kFixedRoot)
      sourceEntries = s_.FixedRootSectors() * static_cast<uint64_t>(s_.sectorSize) / kDirEntryBytes;
    else
      sourceEntries = dirChains_[k].size() * uint64_t{s_.sectorsPerBlock} *
                      static_cast<uint64_t>(s_.sectorSize) / kDirEntryBytes;
    // The output never grows except by the root's label entry.
    const uint32_t room = static_cast<uint32_t>(sourceEntries + 1);
    RawBuffer out;
    out.Allocate(uint64_t{room} * kDirEntryBytes, 8);
    ReadDirectory({root ? s_.rootRank : dirHeads_[k], k, root ? kRoot : kDirectory}, out.Data(),
                  room);
    // A first byte of zero marks the end of a FAT directory, so the entries before it are the ones
    // that need space.
    uint32_t used = 0;
    while (used < room && out.Data()[used * kDirEntryBytes] != 0) ++used;
    // An empty directory still takes one cluster. With 32-byte entries and 4096-byte clusters, 128
    // entries fit in one cluster and 129 need two.
    const uint32_t clusters = std::max<uint32_t>(
        1, static_cast<uint32_t>(CeilDiv(uint64_t{used} * kDirEntryBytes, clusterBytes_)));
    if (!root) {
      dirClusters_[k] = clusters;
    } else if (d_.rootBlock == kFixedRoot) {
      // A fixed root area cannot be extended, so too many entries make the resize impossible.
      if (used > destRootEntries) throw ResizeImpossible(OV_PLACE("Resize"));
      // Zero clusters tells Schedule to write the root through WriteRootDir instead of placing it
      // among the data clusters.
      rootClusters_ = 0;
    } else {
      rootClusters_ = clusters;
    }
  }
}

// `diskSector` counts from the start of the disk and must lie in the source data area, or the
// unsigned subtraction wraps. Blocked clamps its range before calling.
uint64_t FatCopyEngine::SourceClusterAt(uint64_t diskSector) const {
  return (diskSector - s_.start - s_.firstDataSector) / s_.sectorsPerBlock;
}

// Carries bad spots over by their position on the disk, so on another disk the bitmap stays empty.
// A destination cluster that touches a bad source cluster even partly is marked.
void FatCopyEngine::MarkBadClusters() {
  badDest_.Init(d_.blockCount);
  if (!sameDisk_) return;
  const uint64_t destBase = d_.start + d_.firstDataSector;
  const uint32_t sc = s_.sectorsPerBlock, dc = d_.sectorsPerBlock;
  for (uint64_t r = 0; r < s_.usedCount; ++r) {
    if (s_.fat.Get(r) != 1) continue;
    const uint64_t a = s_.start + s_.ClusterSector(s_.Select(r));
    // The new reserved area, FATs or root area would lie on a bad cluster.
    if (a < destBase && a + sc > d_.start) throw BadBlocks(OV_PLACE("Resize"));
    if (a + sc <= destBase) continue;
    // With destBase 1000, dc 4 and a bad 8-sector cluster at sector 1006, the relative sectors 6
    // to 13 give from = 1 and to = 4, marking clusters 1, 2 and 3. Clamping `to` drops clusters
    // past the end of the volume.
    const uint64_t from = (std::max(a, destBase) - destBase) / dc;
    const uint64_t to = std::min<uint64_t>((a + sc - 1 - destBase) / dc + 1, d_.blockCount);
    for (uint64_t d = from; d < to; ++d) badDest_.Set(d, true);
  }
}

// Leaves file clusters in place when their sectors already form a whole destination cluster. They
// are mapped and marked taken here and dropped from the items, so they are neither read nor
// written. Directories are not kept this way, because their entries have to be converted.
void FatCopyEngine::KeepExactBlocks() {
  taken_.Assign(badDest_);
  exact_.Init(map_.Count());
  if (!sameDisk_ || split_ != 1 || group_ != 1) return;
  const uint64_t destBase = d_.start + d_.firstDataSector;
  const uint32_t dc = d_.sectorsPerBlock;
  std::erase_if(items_, [&](const Item& item) {
    if (item.kind != kFilePiece) return false;
    const uint64_t a = s_.start + s_.ClusterSector(s_.Select(item.rank));
    // With destBase 1000 and dc 8, a source cluster at sector 1024 is exactly destination cluster
    // 3 and can stay; one at 1028 straddles two clusters and must be copied.
    if (a < destBase || (a - destBase) % dc != 0) return false;
    const uint64_t d = (a - destBase) / dc;
    if (d >= d_.blockCount || taken_.Get(d)) return false;
    // These ranks are not marked pending later, so the taken bit is what keeps other items from
    // being placed over their data.
    taken_.Set(d, true);
    exact_.Set(item.rank, true);
    map_.Set(item.rank, d + 3);
    return true;
  });
}

// Sets or clears the unread mark on each source cluster an item is read from. A fixed root lies
// outside the data area and has no ranks to mark. A file piece covers up to group_ clusters, fewer
// at the end of its chain.
void FatCopyEngine::MarkItemSources(const Item& item, bool pending) {
  if (item.kind == kRoot && s_.rootBlock == kFixedRoot) return;
  if (item.kind != kFilePiece) {
    for (uint32_t r : dirChains_[item.sub]) pendingSource_.Set(r, pending);
    return;
  }
  uint64_t r = item.rank;
  for (uint32_t k = 0; k < group_ && r < s_.usedCount; ++k, r = s_.NextRank(r))
    pendingSource_.Set(r, pending);
}

bool FatCopyEngine::Blocked(uint64_t d) const {
  if (!sameDisk_) return false;
  const uint64_t a = d_.start + d_.ClusterSector(d);
  const uint64_t base = s_.start + s_.firstDataSector;
  const uint64_t end = base + s_.blockCount * s_.sectorsPerBlock;
  // The destination cluster is clamped to the source data area; if nothing remains, no source
  // cluster lies under it. The overlap may start or end partway through a source cluster, so both
  // ends are included below.
  const uint64_t from = std::max(a, base), to = std::min(a + d_.sectorsPerBlock, end);
  if (from >= to) return false;
  for (uint64_t c = SourceClusterAt(from); c <= SourceClusterAt(to - 1); ++c)
    if (s_.usedClusters.Get(c) && pendingSource_.Get(s_.Rank(c))) return true;
  return false;
}

// Takes all `count` clusters or none: on failure neither the cursor nor taken_ changes, so the
// item can be tried again later. Blocked clusters are skipped and come up again once Schedule
// moves the cursor back.
bool FatCopyEngine::ChooseClusters(uint32_t count, uint64_t* cursor, std::vector<uint32_t>* out) {
  out->clear();
  uint64_t pos = *cursor;
  while (out->size() < count) {
    if (descending_ ? pos == 0 : pos >= d_.blockCount) return false;
    const uint64_t d = descending_ ? --pos : pos++;
    if (!taken_.Get(d) && !Blocked(d)) out->push_back(static_cast<uint32_t>(d));
  }
  *cursor = pos;
  for (uint32_t d : *out) taken_.Set(d, true);
  // A descending search finds clusters from the top, say 99, 98, 96. Sorting makes the item's data
  // run upwards on disk as 96, 98, 99.
  std::sort(out->begin(), out->end());
  return true;
}

void FatCopyEngine::RecordPlacement(const Item& item, const std::vector<uint32_t>& clusters,
                                    bool execute) {
  // The planning run fills the map and the executing run must reproduce it exactly, because
  // directory entries are converted with the planned positions before later items are placed.
  auto place = [&](uint64_t unit, uint32_t d) {
    if (!execute)
      map_.Set(unit, uint64_t{d} + 3);
    else if (map_.Get(unit) != uint64_t{d} + 3)
      ThrowInternal("Internal error: copy schedule changed", OV_PLACE("ResizeMainCycle"));
  };
  switch (item.kind) {
    case kFilePiece:
      for (size_t j = 0; j < clusters.size(); ++j)
        place(uint64_t{item.rank} * split_ + j, clusters[j]);
      break;
    case kDirectory:
      // Only the first cluster goes into the map, under the head's unit; the full list is kept in
      // dirPlaced_ for BuildFat to link.
      place(uint64_t{item.rank} * split_, clusters[0]);
      if (!execute) dirPlaced_[item.sub] = clusters;
      break;
    case kRoot:
      if (!execute) rootPlaced_ = clusters;
      break;
  }
}

void FatCopyEngine::ReadItem(const Item& item, uint8_t* data) {
  const uint32_t k = ItemClusters(item);
  // Only used sectors are read, and a directory may not fill its last cluster, so the rest must be
  // zero rather than leftovers of an earlier item in the same slots.
  std::memset(data, 0, k * clusterBytes_);
  if (item.kind != kFilePiece) {
    ReadDirectory(item, data, static_cast<uint32_t>(k * clusterBytes_ / kDirEntryBytes));
    return;
  }
  const uint64_t ss = static_cast<uint64_t>(s_.sectorSize);
  uint64_t r = item.rank;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < group_ && r < s_.usedCount; ++i) {
    const uint64_t c = s_.Select(r);
    s_.Read(s_.ClusterSector(c), UsedSectors(static_cast<uint32_t>(r)), data + offset);
    // Advances by a whole source cluster even if fewer sectors were read, so each cluster keeps
    // its place within the group.
    offset += uint64_t{s_.sectorsPerBlock} * ss;
    if (group_ == 1) break;
    r = s_.NextRank(r);
  }
}

// Sorts the writes by destination and joins consecutive clusters: 7, 8, 9 and 12 become two writes
// when staging holds at least three clusters. Staging is needed because neighbours on disk may sit
// in distant buffer slots.
void FatCopyEngine::WriteClusters(std::vector<std::pair<uint32_t, const uint8_t*>>& writes) {
  std::sort(writes.begin(), writes.end());
  for (size_t i = 0; i < writes.size();) {
    size_t j = i;
    while (j < writes.size() && j - i < stagingClusters_ &&
           writes[j].first == writes[i].first + (j - i)) {
      // Never write over source data that has not been read yet.
      if (Blocked(writes[j].first))
        ThrowInternal("Internal error: write over unread source data", OV_PLACE("WriteBlocks"));
      std::memcpy(staging_.Data() + (j - i) * clusterBytes_, writes[j].second, clusterBytes_);
      ++j;
    }
    d_.Write(d_.ClusterSector(writes[i].first), (j - i) * d_.sectorsPerBlock, staging_.Data());
    d_.ProgressCheck();
    i = j;
  }
  writes.clear();
}

// Repeats one cycle: fill the buffer, place waiting items in order, write them, close the gaps.
// Both modes must take identical decisions, so `execute` may switch I/O and allocation but not
// affect which items are read or where they go.
void FatCopyEngine::Schedule(bool execute) {
  Bitmap takenAtStart;
  takenAtStart.Assign(taken_);
  pendingSource_.Init(s_.usedCount);
  for (const Item& item : items_) MarkItemSources(item, true);
  const uint64_t slots = std::max<uint64_t>(1, budget_ / clusterBytes_);
  uint32_t largest = 1;
  for (const Item& item : items_) largest = std::max(largest, ItemClusters(item));
  if (execute) {
    const uint64_t align = std::max<uint64_t>(d_.sectorSize, 8);
    // An item larger than `slots` is let into an empty buffer, hence the extra room for the
    // largest one.
    buffer_.Allocate((slots + largest) * clusterBytes_, align);
    stagingClusters_ = std::min<uint64_t>(
        std::max<uint64_t>(1, std::min(kStagingBytes, budget_) / clusterBytes_), slots + largest);
    staging_.Allocate(stagingClusters_ * clusterBytes_, align);
  }
  RawBuffer fixedRoot;
  std::deque<Pending> pending;
  std::vector<std::pair<uint32_t, const uint8_t*>> writes;
  std::vector<uint32_t> clusters;
  uint64_t usedSlots = 0, placedClusters = 0;
  uint64_t edge = descending_ ? d_.blockCount : 0;  // no free cluster beyond it
  uint64_t cursor = edge;
  size_t next = 0;
  while (next < items_.size() || !pending.empty()) {
    while (next < items_.size()) {
      const Item& item = items_[next];
      const uint32_t k = ItemClusters(item);
      // With 256 slots, a directory of 300 clusters waits until the buffer is empty and is then
      // taken alone.
      if (usedSlots > 0 && usedSlots + k > slots) break;
      if (k == 0) {  // the root going into the destination's fixed area
        if (execute) {
          const uint32_t entries =
              d_.FixedRootSectors() * static_cast<uint32_t>(d_.sectorSize) / kDirEntryBytes;
          fixedRoot.Allocate(uint64_t{entries} * kDirEntryBytes + 1, 8);
          ReadDirectory(item, fixedRoot.Data(), entries);
          d_.WriteRootDir(fixedRoot.Data(), entries);
        }
      } else {
        if (execute) ReadItem(item, buffer_.Data() + usedSlots * clusterBytes_);
        pending.push_back({next, usedSlots});
        usedSlots += k;
      }
      // The data is now in memory, so the clusters it came from may be chosen as destinations,
      // even by this same item.
      MarkItemSources(item, false);
      ++next;
    }
    size_t placed = 0;
    for (; placed < pending.size(); ++placed) {
      const Item& item = items_[pending[placed].item];
      if (!ChooseClusters(ItemClusters(item), &cursor, &clusters)) break;
      RecordPlacement(item, clusters, execute);
      placedClusters += clusters.size();
      if (!execute) continue;
      for (size_t j = 0; j < clusters.size(); ++j)
        writes.emplace_back(clusters[j],
                            buffer_.Data() + (pending[placed].slot + j) * clusterBytes_);
    }
    // Nothing could be placed although the buffer took in all it could, so another cycle would
    // change nothing. Plan catches this and tries a larger buffer.
    if (placed == 0 && !pending.empty()) throw NotEnoughMemory(OV_PLACE("ResizeMainCycle"));
    // Must come before the compaction below, since the writes point into the buffer.
    if (execute) WriteClusters(writes);
    writes.clear();
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(placed));
    usedSlots = 0;
    // Moves the waiting items to the front in order. If the first of three two-cluster items was
    // placed, the others move from slots 2 and 4 to 0 and 2. Source and target can overlap, hence
    // memmove.
    for (Pending& p : pending) {
      const uint64_t k = ItemClusters(items_[p.item]);
      if (execute && p.slot != usedSlots)
        std::memmove(buffer_.Data() + usedSlots * clusterBytes_,
                     buffer_.Data() + p.slot * clusterBytes_, k * clusterBytes_);
      p.slot = usedSlots;
      usedSlots += k;
    }
    // Clusters skipped as blocked may be free now; clusters taken stay so.
    if (descending_) {
      while (edge > 0 && taken_.Get(edge - 1)) --edge;
    } else {
      while (edge < d_.blockCount && taken_.Get(edge)) ++edge;
    }
    cursor = edge;
  }
  dataSectors_ = placedClusters * d_.sectorsPerBlock;
  // Planning leaves taken_ as it found it, so execution starts from the same state. After
  // execution it stays filled, because BuildFat reads the used clusters from it.
  if (!execute) taken_.Assign(takenAtStart);
  // Given back before the FATs are written.
  buffer_ = RawBuffer();
  staging_ = RawBuffer();
}

void FatCopyEngine::BuildFat() {
  d_.usedClusters.Assign(taken_);
  // Ranks count used clusters, so the index has to match the new bitmap before any Rank call
  // below.
  d_.RebuildRankIndex();
  // The largest entry is the last rank, usedCount - 1, plus 3, which is usedCount + 2.
  d_.fat.Init(d_.usedCount, uint64_t{d_.usedCount} + 2);
  for (uint64_t d = 0; d < d_.blockCount; ++d)
    if (badDest_.Get(d)) d_.fat.Set(d_.Rank(d), 1);
  // Links clusters in the order given: ranks 4, 5 and 9 store 8, 12 and the end mark 2.
  auto link = [&](const std::vector<uint32_t>& chain) {
    for (size_t i = 0; i < chain.size(); ++i)
      d_.fat.Set(d_.Rank(chain[i]), i + 1 < chain.size() ? d_.Rank(chain[i + 1]) + 3 : 2);
  };
  std::vector<uint32_t> chain;
  const uint64_t n = s_.usedCount;
  for (uint64_t h = 0; h < n; ++h) {
    if (!heads_.Get(h) || dirRanks_.Get(h)) continue;
    chain.clear();
    uint64_t k = 0;
    for (uint64_t r = h; r < n && k <= n; r = s_.NextRank(r), ++k) {
      if (group_ > 1 && !groupStarts_.Get(r)) continue;
      // Must give the same count as ItemClusters, or the chain would ask for units that were not
      // placed.
      const uint64_t pieces =
          split_ > 1 ? CeilDiv(UsedSectors(static_cast<uint32_t>(r)), d_.sectorsPerBlock) : 1;
      for (uint64_t j = 0; j < pieces; ++j) {
        const uint64_t v = map_.Get(r * split_ + j);
        // A value of 0 means the unit was never placed; it is caught here before the subtraction
        // can wrap.
        if (v < 3 || v - 3 >= d_.blockCount)
          ThrowInternal("Internal error: invalid value in block map", OV_PLACE("RemapFAT"));
        chain.push_back(static_cast<uint32_t>(v - 3));
      }
    }
    link(chain);
  }
  for (uint32_t k = 0; k < dirHeads_.size(); ++k)
    if (k != rootDirNumber_) link(dirPlaced_[k]);
  if (d_.rootBlock != kFixedRoot) {
    if (rootPlaced_.empty())
      ThrowInternal("Internal error: no root block", OV_PLACE("ResizeMainCycle"));
    link(rootPlaced_);
    d_.rootBlock = rootPlaced_[0];
    d_.rootRank = static_cast<uint32_t>(d_.Rank(d_.rootBlock));
  }
  d_.badBlocks = CountSetBits(badDest_.Bytes(), 0, d_.blockCount);
  // Bad clusters are part of taken_ and so of usedCount, which keeps them out of the free count.
  d_.freeBlocks = d_.blockCount - d_.usedCount;
}

// Moves the tracked sector along with its cluster. It is left alone if it lies before the data
// area, is not the first sector of a cluster, or its cluster has no place of its own in the map,
// as with a later member of a group.
void FatCopyEngine::FollowTrackedSector() {
  if (s_.trackedSector < s_.firstDataSector) return;
  const uint64_t t = s_.trackedSector - s_.firstDataSector;
  if (t % s_.sectorsPerBlock != 0) return;
  const uint64_t c = t / s_.sectorsPerBlock;
  if (c >= s_.blockCount || !s_.usedClusters.Get(c)) return;
  const uint64_t r = s_.Rank(c);
  if (group_ > 1 && (dirRanks_.Get(r) || !groupStarts_.Get(r)) && !heads_.Get(r)) return;
  const uint64_t v = map_.Get(r * split_);
  if (v >= 3 && v - 3 < d_.blockCount) d_.trackedSector = d_.ClusterSector(v - 3);
}

void FatCopyEngine::Plan() {
  FindChains();
  BuildItems();
  // Directory sizes are measured before the block map exists: only the
  // number of entries kept counts here.
  MeasureDirectories();
  // The highest value is the last cluster, blockCount - 1, plus 3. At least one unit is allocated
  // even for an empty volume, because ReadDirectory takes a nonzero count as the sign that the map
  // exists.
  map_.Init(std::max<uint64_t>(uint64_t{s_.usedCount} * split_, 1), d_.blockCount + 2);
  if (descending_) std::reverse(items_.begin(), items_.end());
  MarkBadClusters();
  KeepExactBlocks();
  uint64_t needed = 0;
  for (const Item& item : items_) needed += ItemClusters(item);
  // Bad and kept clusters are already in taken_, and kept pieces have left items_, so neither side
  // counts them.
  const uint64_t free = d_.blockCount - CountSetBits(taken_.Bytes(), 0, d_.blockCount);
  if (needed > free) throw ResizeImpossible(OV_PLACE("Resize"));
  // The whole schedule, without I/O: it throws before any write. The buffer
  // is the smallest that completes it, from the work (at most the first
  // try's size) doubling up to the budget.
  const uint64_t most = budget_;
  // Ten clusters of 4096 bytes start with 40960 bytes, while a large copy starts at 1 MiB. With a
  // budget of 8 MiB the attempts are 1, 2, 4 and 8 MiB.
  budget_ =
      std::min(most, std::max(clusterBytes_, std::min(kFirstTryBytes, needed * clusterBytes_)));
  Bitmap takenAtStart;
  takenAtStart.Assign(taken_);
  while (true) {
    try {
      Schedule(false);
      return;
    } catch (const NotEnoughMemory&) {
      // The full budget has already been tried, so the failure is final.
      if (budget_ >= most) throw;
      budget_ = std::min(most, budget_ * 2);
      // The failed attempt threw before Schedule could restore taken_, so its placements are
      // undone here.
      taken_.Assign(takenAtStart);
    }
  }
}

// Needs a completed Plan, whose budget_, map_ and taken_ it reuses. BuildFat has to follow the
// schedule, which leaves the final set of used clusters in taken_.
void FatCopyEngine::Copy() {
  Schedule(true);
  BuildFat();
  FollowTrackedSector();
}

}  // namespace resizer
