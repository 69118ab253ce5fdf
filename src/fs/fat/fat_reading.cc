// Reading a FAT volume: the FAT copies read and compared into the compressed
// FAT, the directory tree walked and checked in elevator order, lost chains
// counted or released, and the used-cluster bitmap handed out.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_table_codec.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"

namespace resizer {

namespace {

// Entry codes of the first FAT copy while it is read.
uint64_t EntryCode(uint32_t value, uint64_t blockCount) {
  if (value <= 1) return 0;
  if (value < blockCount + 2) return uint64_t{value} + 1;
  if (value == kFatBad) return 1;
  if (value >= kFatEndFirst && value <= kFatEndLast) return 2;
  return 0;
}

}  // namespace

void FATProcessor::ReadControlStructures(int32_t checkMode, const PartitionInformation* savedInfo) {
  readMode = (checkMode & 1) ? kFatReadQuick : kFatReadCopy;
  readForCopy = 0;
  DoReadControlStructures((checkMode & 3) != 0 || savedInfo != nullptr);
  readForCopy = readMode == kFatReadCopy;
}

void FATProcessor::ReadControlStructuresSnapshot() {
  readMode = kFatReadSnapshot;
  SetSnapshotBitmap(true, static_cast<int32_t>(firstDataSector),
                    static_cast<int32_t>(sectorsPerBlock), blockCount, nullptr);
  const uint64_t a = reservedSectors + uint64_t{activeFAT} * fatSectors;
  const uint64_t f = FATSectorsFor();
  Read(0, a, nullptr);
  Read(a + f, reservedSectors + uint64_t{fatCount} * fatSectors - a - f, nullptr);
  DoReadControlStructures(true);
}

void FATProcessor::GotCluster(uint32_t n, uint32_t value) {
  const uint64_t i = uint64_t{n} - 2;
  usedClusters.Set(i, true);
  clusterCodes->Append(i, EntryCode(value, blockCount));
  ++fatSequence;
}

uint32_t FATProcessor::StoredCluster(const uint8_t* entry) const {
  uint32_t c = Common::LoadLe16(entry + kEntryClusterLow);
  if (FATEntryBits() == 32) c |= uint32_t{Common::LoadLe16(entry + kEntryClusterHigh)} << 16;
  return c;
}

uint32_t FATProcessor::EntryFirstCluster(const uint8_t* entry) {
  const uint32_t c = StoredCluster(entry);
  // A FAT12/16 volume's root is the fixed area: its rootBlock is kFixedRoot.
  if (c == 0) return (entry[kEntryAttributes] & kAttrDirectory) ? rootBlock : kNoCluster;
  if (c == 1 || c >= blockCount + 2) return kInvalidCluster;
  return c - 2;
}

template <class FirstChunk, class Entry>
void FATProcessor::WalkFATCopy(uint8_t copy, FirstChunk firstChunk, Entry entry) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint32_t bits = FATEntryBits();
  const uint32_t chunkSectors = FatChunkSectors(bits);
  RawBuffer buffer;
  buffer.Allocate(chunkSectors * ss, ss);
  const uint32_t total = FATSectorsFor();
  const uint64_t last = blockCount + 1;
  for (uint32_t done = 0; done < total; done += chunkSectors) {
    const uint32_t n = std::min(chunkSectors, total - done);
    Read(reservedSectors + uint64_t{copy} * fatSectors + done, n, buffer.Data());
    const uint8_t* b = buffer.Data();
    if (done == 0) firstChunk(b);
    const uint64_t firstByte = uint64_t{done} * ss, bytes = n * ss;
    const FatChunkEntries span = FatEntriesInChunk(bits, firstByte, bytes);
    for (uint64_t e = std::max<uint64_t>(span.from, 2); e < span.to && e <= last; ++e) {
      uint32_t v;
      if (!LoadFatEntry(bits, b, firstByte, bytes, e, &v)) break;
      entry(static_cast<uint32_t>(e), v);
    }
  }
}

void FATProcessor::ReadFAT(uint8_t copy) {
  const uint32_t bits = FATEntryBits();
  WalkFATCopy(
      copy,
      [&](const uint8_t* b) {
        if (!FatFirstEntryMarked(bits, b)) throw CorruptFAT(OV_PLACE("ReadFAT"));
        if (!FatReservedEntriesSet(bits, b)) warnings |= kFatWarnRepairable;
      },
      [&](uint32_t n, uint32_t v) {
        if (v != 0) GotCluster(n, v);
      });
}

uint64_t FATProcessor::FreeClustersOnVolume() {
  uint64_t free = 0;
  WalkFATCopy(
      activeFAT, [](const uint8_t*) {}, [&](uint32_t, uint32_t v) { free += v == 0; });
  return free;
}

void FATProcessor::CompareFATCopies() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // The bytes that hold the two reserved entries and one per cluster, the
  // last byte whole even where a 12-bit entry fills half of it: what
  // fsck.fat compares.
  const uint64_t bits = (blockCount + 2) * FATEntryBits();
  const uint64_t bytes = std::min<uint64_t>((bits + 7) / 8, uint64_t{fatSectors} * ss);
  const uint64_t chunk = FatChunkSectors(FATEntryBits());
  RawBuffer active, other;
  active.Allocate(chunk * ss, ss);
  other.Allocate(chunk * ss, ss);
  for (uint8_t copy = 0; copy < fatCount; ++copy) {
    if (copy == activeFAT) continue;
    for (uint64_t done = 0; done < bytes; done += chunk * ss) {
      const uint64_t n = std::min(bytes - done, chunk * ss);
      const uint64_t sectors = (n + ss - 1) / ss;
      Read(reservedSectors + uint64_t{activeFAT} * fatSectors + done / ss, sectors, active.Data());
      Read(reservedSectors + uint64_t{copy} * fatSectors + done / ss, sectors, other.Data());
      if (std::memcmp(active.Data(), other.Data(), n) != 0)
        throw CorruptFAT(OV_PLACE("DoReadControlStructures"));
    }
  }
}

void FATProcessor::DoReadControlStructures(bool skipCompare) {
  // A FAT too small for the clusters the boot sector counts: the kernel
  // maps only what the FAT holds, but fsck.fat names it as an error, and a
  // copy would take such a volume as whole.
  if (warnings & kFatWarnFatTooSmall) throw CorruptFAT(OV_PLACE("DoReadControlStructures"));
  while (dirQueue != nullptr) {
    DirNode* node = dirQueue;
    dirQueue = node->next;
    ReleaseDirNode(node);
  }
  // A second read of the same volume starts its counters afresh.
  fileCount = 0;
  totalFileBytes = 0;
  badBlocks = 0;
  pagefileChains.clear();
  hashRecords.clear();
  hashRecordCount = 0;
  usedClusters.Init(blockCount);
  usedRank.reset();
  fatSequence = 0;
  clusterCodes = std::make_unique<CompactMap>();
  clusterCodes->Init(blockCount, blockCount, blockCount + 2);
  ReadFAT(activeFAT);
  RebuildRankIndex();
  usedCount = fatSequence;
  freeBlocks = blockCount - usedCount;
  // fsck.fat names a stated free count that is not the FAT's ("Free cluster
  // summary wrong"), but the kernel takes the count as a hint and counts for
  // itself: a note, and whatever this system writes states the FAT's count.
  if (statedFreeClusters != kFreeClustersUnknown && statedFreeClusters != freeBlocks)
    warnings |= kFatWarnFreeCountStale;
  if (rootBlock != kFixedRoot) rootRank = static_cast<uint32_t>(Rank(rootBlock));
  if (!skipCompare) CompareFATCopies();
  fat.Init(usedCount, uint64_t{usedCount} + 2);
  for (uint64_t r = 0; r < usedCount; ++r) {
    uint64_t code = clusterCodes->GetValue(r);
    if (code >= 3) code = usedClusters.Get(code - 3) ? Rank(code - 3) + 3 : 0;
    fat.Set(r, code);
  }
  clusterCodes.reset();
  std::fill(std::begin(clustersNeeded), std::end(clustersNeeded), 0u);
  directoryCount = 0;
  visited.Init(usedCount);
  MarkBadClusters();
  if (readMode == kFatReadCopy) {
    if (sectorsPerBlock == 1)
      dirSizeBits.Init(usedCount);
    else
      usedSectors.Init(usedCount, sectorsPerBlock - 1);
  }
  if (readMode == kFatReadCopy || readMode == kFatReadListing) directoryClusters.Init(usedCount);
  if (readMode == kFatReadListing && hashMode > 1) chainStarts.Init(usedCount);
  if (listingSink != nullptr) acceptedChains.Init(usedCount);
  ProcessDirectoryQueue();
  // fsck.fat names a boot-sector label other than the root's label entry,
  // and a blank field or one with NULs even where the root has none ("NO
  // NAME" is none); the kernel reads the files alike either way, and the
  // entry is the label fsck.fat's own repair keeps: a note, and what this
  // system writes carries the entry's label in both places. The field as
  // read is compared with what a write puts there.
  if (bootLabelOffset != 0) {
    labelsCompared = true;
    if (std::memcmp(bootSectorLabel, BootSectorLabel(), sizeof bootSectorLabel) != 0)
      warnings |= kFatWarnLabelsDiffer;
  }
  if (readMode == kFatReadQuick)
    CountLostChains();
  else
    ReleaseLostClusters();
  visited.Init(0);
}

void FATProcessor::MarkBadClusters() {
  uint64_t runStart = 0, runLength = 0;
  for (uint64_t r = 0; r < usedCount; ++r) {
    if (fat.Get(r) != 1) continue;
    visited.Set(r, true);
    ++badBlocks;
    if (readMode != kFatReadSnapshot) continue;
    const uint64_t c = Select(r);
    if (runLength != 0 && c == runStart + runLength) {
      ++runLength;
      continue;
    }
    if (runLength != 0) Read(ClusterSector(runStart), runLength * sectorsPerBlock, nullptr);
    runStart = c, runLength = 1;
  }
  if (runLength != 0) Read(ClusterSector(runStart), runLength * sectorsPerBlock, nullptr);
}

void FATProcessor::ReleaseLostClusters() {
  bool lost = false, keptLost = false;
  for (uint64_t r = 0; r < usedCount; ++r) {
    if (visited.Get(r)) continue;
    // A chain the filter keeps starts here, yet no entry reaches it: the
    // tree no longer holds a kept file (a boot sector whose FAT size moved
    // the root and the data), and a filtered fix-up would free its data.
    if (filterSet && listingSink == nullptr) {
      const uint64_t c = Select(r);
      keptLost |= c < filterBitmap.Count() && filterBitmap.Get(c);
    }
    fat.Set(r, 0);
    lost = true;
  }
  // Clusters in use that no entry reaches: fsck.fat names them, and a copy
  // would release them. A listing and a filter leave out what they drop on
  // purpose, but never a chain the filter keeps.
  if ((lost && listingSink == nullptr && !filterSet) || keptLost)
    throw CorruptFAT(OV_PLACE("ReleaseLostClusters"));
}

void FATProcessor::CountLostChains() {
  chainStarts.Init(usedCount);
  chainStarts.SetRange(0, usedCount, true);
  for (uint64_t r = 0; r < usedCount; ++r) {
    if (visited.Get(r)) {
      chainStarts.Set(r, false);
      continue;
    }
    const uint64_t next = NextRank(r);
    if (next < usedCount) chainStarts.Set(next, false);
  }
  const uint64_t limit = MaxChainClusters();
  const uint64_t clusterBytes = uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
  for (uint64_t h = 0; h < usedCount; ++h) {
    if (!chainStarts.Get(h)) continue;
    uint64_t head = h;
    while (head < usedCount && !visited.Get(head)) {
      uint64_t k = 0, cur = head;
      while (cur < usedCount && !visited.Get(cur) && k < limit) {
        visited.Set(cur, true);
        ++k;
        cur = NextRank(cur);
      }
      StoreFileSize(static_cast<uint32_t>(Select(head)), static_cast<uint32_t>(k * clusterBytes),
                    false);
      head = k == limit ? cur : usedCount;  // a chain past 4 GiB counts as further files
    }
  }
}

bool FATProcessor::CheckFilterBitmap(uint32_t c) {
  if (c >= blockCount) throw CorruptDirectory(OV_PLACE("CheckFilterBitmap"));
  if (!usedClusters.Get(c)) throw CorruptFAT(OV_PLACE("CheckFilterBitmap"));
  return !filterSet || (c < filterBitmap.Count() && filterBitmap.Get(c));
}

void FATProcessor::EnqueueDir(uint32_t c, DirNode* parent, int32_t action, const WString* path) {
  if (c >= blockCount) throw CorruptDirectory(OV_PLACE("EnqueueDir"));
  if (!usedClusters.Get(c)) throw CorruptFAT(OV_PLACE("EnqueueDir"));
  uint64_t cur = Rank(c), count = 0;
  bool ended = false;
  while (cur < usedCount && !visited.Get(cur)) {
    visited.Set(cur, true);
    ++count;
    const uint64_t v = fat.Get(cur);
    if (v < 3) {
      ended = v == 2;
      break;
    }
    cur = v - 3;
  }
  if (!ended || count > MaxChainClusters()) throw CorruptFAT(OV_PLACE("EnqueueDir"));
  auto* node = new DirNode;
  node->action = action;
  node->cluster = c;
  if (path != nullptr) node->path = *path;
  node->parent = parent;
  if (parent != nullptr) ++parent->refCount;
  node->next = dirQueue;
  dirQueue = node;
}

void FATProcessor::ReleaseDirNode(DirNode* node) {
  while (node != nullptr && --node->refCount == 0) {
    DirNode* parent = node->parent;
    delete node;
    node = parent;
  }
}

FATProcessor::DirNode* FATProcessor::TakeNextDirectory(uint32_t p) {
  DirNode** best = nullptr;
  for (DirNode** link = &dirQueue; *link != nullptr; link = &(*link)->next)
    if (best == nullptr || (*link)->cluster - p < (*best)->cluster - p) best = link;
  if (best == nullptr) return nullptr;
  DirNode* node = *best;
  *best = node->next;
  node->next = nullptr;
  return node;
}

void FATProcessor::ProcessDirectoryQueue() {
  LoadRoot();
  uint32_t p = 0;
  RawBuffer data;
  std::vector<uint32_t> indices;
  const uint64_t clusterBytes = uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
  while (DirNode* node = TakeNextDirectory(p)) {
    try {
      indices.clear();
      for (uint64_t r = Rank(node->cluster); r < usedCount && indices.size() <= usedCount;
           r = NextRank(r))
        indices.push_back(static_cast<uint32_t>(Select(r)));
      if (data.Capacity() < indices.size() * clusterBytes)
        data.Allocate(indices.size() * clusterBytes, std::max<uint64_t>(sectorSize, 8));
      for (size_t i = 0; i < indices.size();) {
        size_t j = i + 1;
        while (j < indices.size() && indices[j] == indices[j - 1] + 1) ++j;
        Read(ClusterSector(indices[i]), (j - i) * sectorsPerBlock, data.Data() + i * clusterBytes);
        i = j;
      }
      ParseDirectory(data.Data(), indices.data(), static_cast<uint32_t>(indices.size()), node);
    } catch (...) {
      ReleaseDirNode(node);
      throw;
    }
    ReleaseDirNode(node);
    p = indices.back();
  }
}

void FATProcessor::StoreFileSize(uint32_t c, uint32_t b, bool directory) {
  if (b == 0)
    ThrowInternal("Internal error: zero size in StoreFileSize", OV_PLACE("StoreFileSize"));
  if (c == rootBlock) rootEntryCount = b / kDirEntryBytes;
  if (directory) {
    ++directoryCount;
  } else {
    ++fileCount;
    totalFileBytes += b;
  }
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  const uint32_t s = static_cast<uint32_t>((uint64_t{b} + ss - 1) / ss);
  uint32_t term = s;
  clustersNeeded[0] += term;
  for (int k = 1; k < 8; ++k) {
    term = (term + 1) / 2;
    clustersNeeded[k] += term;
  }
  const uint64_t r = c < blockCount ? Rank(c) : usedCount;
  if (r >= usedCount) return;
  if (readMode == kFatReadListing && hashMode > 1) {
    uint64_t k = 0, previous = 0;
    for (uint64_t cur = r; cur < usedCount && k <= usedCount; cur = NextRank(cur), ++k) {
      if (k % static_cast<uint64_t>(hashMode) == 0 || cur != previous + 1)
        chainStarts.Set(cur, true);
      previous = cur;
    }
  }
  if (listingSink != nullptr) {
    uint64_t k = 0;
    for (uint64_t cur = r; cur < usedCount && k <= usedCount; cur = NextRank(cur), ++k)
      acceptedChains.Set(cur, true);
  }
  if (readMode == kFatReadCopy && c != rootBlock) StoreUsedSectors(r, s, directory);
}

void FATProcessor::StoreUsedSectors(uint64_t r, uint32_t s, bool directory) {
  uint64_t k = 0;
  if (!directory) {
    if (sectorsPerBlock == 1 || s <= 1) return;
    uint32_t remaining = s;
    for (uint64_t cur = r; cur < usedCount && remaining >= 2 && k <= usedCount;
         cur = NextRank(cur), ++k) {
      const uint32_t inCluster = std::min(remaining, sectorsPerBlock);
      usedSectors.Set(cur, inCluster - 1);
      remaining -= inCluster;
    }
    return;
  }
  if (sectorsPerBlock == 1) {
    for (uint64_t cur = r; cur < usedCount && k + 1 < s; cur = NextRank(cur), ++k)
      dirSizeBits.Set(cur, true);
    return;
  }
  uint32_t value = s - 1;
  for (uint64_t cur = r; cur < usedCount && value != 0 && k <= usedCount;
       cur = NextRank(cur), ++k) {
    usedSectors.Set(cur, value % sectorsPerBlock);
    value /= sectorsPerBlock;
  }
}

void FATProcessor::FreePagefileChains() {
  for (uint32_t r : pagefileChains) {
    uint64_t cur = r;
    for (uint64_t k = 0; cur < usedCount && k <= usedCount; ++k) {
      const uint64_t next = NextRank(cur);
      fat.Set(cur, 0);
      cur = next;
    }
  }
  pagefileChains.clear();
}

void FATProcessor::GetBitmap(Bitmap* out) {
  // A bitmap request without a read of its own reads the FAT and the tree
  // first: an unread volume would otherwise look empty.
  if (!usedRank) ReadControlStructures(2, nullptr);
  FreePagefileChains();
  usedRank.reset();
  uint64_t r = 0;
  const uint64_t words = (usedClusters.Count() + 63) / 64;
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t bits;
    std::memcpy(&bits, usedClusters.Bytes() + w * 8, 8);
    uint64_t keep = bits;
    while (bits != 0) {
      const int b = __builtin_ctzll(bits);
      bits &= bits - 1;
      if (r < fat.Count() && fat.Get(r) <= 1) keep &= ~(uint64_t{1} << b);
      ++r;
    }
    std::memcpy(usedClusters.Bytes() + w * 8, &keep, 8);
  }
  usedClusters.Swap(*out);
}

}  // namespace resizer
