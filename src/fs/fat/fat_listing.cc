// Listing a FAT volume for a backup, the file filter a restore applies, and
// the incremental hash of directories and open files; all ride on the tree
// walk in listing mode.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_file_info.h"
#include "fs/fat/fat_processor.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/shared_tables.h"

namespace resizer {

namespace {

// Offers directory entries to a sink that decides what a backup keeps, then turns the state left
// by that walk into bitmaps and digest lists. The walk's state is indexed by rank, a cluster's
// position among the used clusters, and results are converted to cluster numbers on the way out.
// GetFSBitmaps and GetIncrementalHash start the walk themselves if none has completed;
// GetFilterBitmap does not, so TraverseDirectoryTree must come before it.
constexpr uint32_t kHashRecordBytes = 20;
constexpr uint32_t kRecordsPerChunk = 256;

}  // namespace

// Follows the chain in fat, where 2 ends a chain and 3 or more is the next rank plus 3. With
// values 9 at rank 5 and 2 at rank 6, a chain from rank 5 counts 2 clusters. The limit also stops
// a chain that loops.
uint32_t FATProcessor::DirectoryChainLength(uint32_t c) {
  uint64_t count = 0, cur = Rank(c);
  const uint64_t limit = MaxChainClusters();
  for (;;) {
    if (++count > limit) throw CorruptFAT(OV_PLACE("ParseDirectory"));
    const uint64_t v = fat.Get(cur);
    if (v == 2) return static_cast<uint32_t>(count);
    if (v < 3) throw CorruptFAT(OV_PLACE("ParseDirectory"));
    cur = v - 3;
  }
}

// NextRank answers at least usedCount for an end, bad or broken element, which ends the loop.
// Meeting a visited cluster means two chains share it or this one loops.
void FATProcessor::MarkChainVisited(uint32_t c) {
  uint64_t k = 0;
  for (uint64_t cur = Rank(c); cur < usedCount && k <= usedCount; cur = NextRank(cur), ++k) {
    if (visited.Get(cur)) throw CorruptFAT(OV_PLACE("ParseDirectory"));
    visited.Set(cur, true);
  }
}

void FATProcessor::ReportEntry(DirScan& scan, uint8_t* entry, uint32_t n, uint64_t position,
                               uint32_t c, uint64_t r) {
  const bool isDir = (entry[kEntryAttributes] & kAttrDirectory) != 0;
  const uint64_t clusterBytes = uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
  const uint32_t fileSize = Common::LoadLe32(entry + kEntryFileSize);
  // Rounds up in 64 bits, so a size near 4 GiB cannot wrap: 5000 bytes in 4096-byte clusters give
  // 8192, and 0 gives 0.
  const uint64_t allocated = isDir ? uint64_t{DirectoryChainLength(c)} * clusterBytes
                                   : (fileSize + clusterBytes - 1) / clusterBytes * clusterBytes;
  const WString shortName = ShortEntryName(entry);
  const WString name = n != 0 ? LongEntryName(entry, n) : shortName;
  if (excludePagefiles && name.size() <= 12 && IsPagefileNameW(name.c_str(), scan.dir == rootBlock))
    return;
  WString path = scan.node != nullptr ? scan.node->path : WString();
  path += u"/";
  const size_t nameStart = path.size();
  path += name;
  int32_t answer = IncludeTree;
  // Below a directory answered with IncludeTree the sink is not asked again; the answer is
  // inherited.
  if (scan.node == nullptr || scan.node->action != IncludeTree) {
    FATFileInfo info(listingTag, entry, position, allocated, path, nameStart,
                     n != 0 ? shortName : WString());
    answer = listingSink->OnFile(info);
    if (answer < IncludeFile || answer > EnterOnly) throw Canceled(OV_PLACE("ParseDirectory"));
  }
  // EnterOnly has no meaning for a file, so there it counts as Exclude.
  if (answer == Exclude || (!isDir && answer == EnterOnly)) return;
  if (isDir) {
    if (answer == IncludeFile) {
      // Its clusters stay used: a restore finds the directory where the
      // backup put it and empties it by the filter.
      MarkChainVisited(c);
      StoreFileSize(c, 64, true);
    } else {
      EnqueueDir(c, scan.node, answer, &path);
      if (answer == EnterOnly) return;  // included only when something below is
    }
  } else if (fileSize == 0) {
    ++fileCount;
  } else {
    WalkFileChain(entry, r, c, position, true);
  }
  // Reached only for entries kept now; the count covers the long-name slots and the short entry.
  scan.take = true;
  scan.count += n + 1;
}

void FATProcessor::TraverseDirectoryTree(FileFilterCallback* sink, int32_t tag, bool withHash) {
  listingSink = sink;
  listingTag = tag;
  try {
    if (withHash) {
      if (!treeTraversed) PrepareIncrementalHash();
    } else {
      readMode = kFatReadListing;
      DoReadControlStructures(true);
      treeTraversed = 1;
    }
  } catch (...) {
    // The sink belongs to the caller, so the pointer must not outlive this call, even on failure.
    listingSink = nullptr;
    throw;
  }
  listingSink = nullptr;
  if (sink == nullptr) return;
  filterSet = 1;
  // Must run before the loop below, which clears accepted bits inside kept chains; in the other
  // order those clusters would be released too.
  for (uint64_t r = 0; r < usedCount; ++r) {
    if (acceptedChains.Get(r)) continue;
    fat.Set(r, 0);
    if (r < directoryClusters.Count()) directoryClusters.Set(r, false);
  }
  // Leaves only the first cluster of each chain marked. For 7 -> 4 -> 9, rank 4 clears 9, then
  // rank 7 clears 4 and stops at 9, whose successors are already cleared.
  for (uint64_t d = 0; d < usedCount; ++d) {
    if (!acceptedChains.Get(d)) continue;
    for (uint64_t cur = NextRank(d); cur < usedCount && acceptedChains.Get(cur);
         cur = NextRank(cur))
      acceptedChains.Set(cur, false);
  }
}

void FATProcessor::GetFilterBitmap(Bitmap* out) {
  if (out != nullptr) RankBitmapToClusters(acceptedChains, out);
}

void FATProcessor::SetFileFilterBitmap(const Bitmap* filter) {
  filterBitmap.Assign(*filter);
  filterSet = 1;
}

void FATProcessor::GetFSBitmaps(void* directoriesOut, void* hashBlocksOut) {
  if (!treeTraversed) PrepareIncrementalHash();
  if (directoriesOut != nullptr)
    RankBitmapToClusters(directoryClusters, static_cast<Bitmap*>(directoriesOut));
  if (hashBlocksOut == nullptr) return;
  auto* hashBlocks = static_cast<Bitmap*>(hashBlocksOut);
  // Without hashing the result has no bits at all, unlike the single clear bit that stands for an
  // empty set of ranks.
  if (hashMode < 2)
    hashBlocks->Init(0);
  else
    RankBitmapToClusters(chainStarts, hashBlocks);
}

void FATProcessor::PrepareIncrementalHash() {
  uint64_t count = 0;
  const uint64_t* list = GetOpenFiles(&count);
  openFiles.assign(list, list + (list != nullptr ? count : 0));
  std::sort(openFiles.begin(), openFiles.end());
  readMode = kFatReadListing;
  DoReadControlStructures(true);
  openFiles.clear();
  openFiles.shrink_to_fit();
  // Set only after the walk succeeds, so a walk that throws is not taken for a finished one.
  treeTraversed = 1;
}

// New chunks go to the front, so record i lies in the chunk i / 256 from the back. Of 600 records
// in three chunks, record 300 is in chunk 1, slot 44, at byte 880.
void FATProcessor::AddHashRecord(uint32_t cluster, const uint8_t digest[16]) {
  const uint32_t slot = hashRecordCount % kRecordsPerChunk;
  if (slot == 0) hashRecords.emplace(hashRecords.begin(), kRecordsPerChunk * kHashRecordBytes);
  uint8_t* record = hashRecords.front().data() + slot * kHashRecordBytes;
  Common::StoreLe32(record, cluster);
  std::memcpy(record + 4, digest, 16);
  ++hashRecordCount;
}

void FATProcessor::RankBitmapToClusters(const Bitmap& ranks, Bitmap* out) {
  uint64_t highest = ~uint64_t{0};
  for (uint64_t r = ranks.Count(); r-- > 0;)
    if (ranks.Get(r)) {
      highest = r;
      break;
    }
  if (highest == ~uint64_t{0}) {
    out->Init(1);
    return;
  }
  // Sized to end at the highest marked cluster: if that rank selects cluster 9, the bitmap gets 10
  // bits.
  out->Init(Select(highest) + 1);
  for (uint64_t r = 0; r <= highest; ++r)
    if (ranks.Get(r)) out->Set(Select(r), true);
}

// previous and digests are both input and output: they bring the last run's clusters and hashes
// and leave with this run's. unchanged receives whole chains whose digest matches.
void FATProcessor::GetIncrementalHash(void* previousArg, void* digestsArg, void* unchangedArg) {
  if (!treeTraversed) PrepareIncrementalHash();
  auto* previous = static_cast<Bitmap*>(previousArg);
  auto* digests = static_cast<std::vector<uint8_t>*>(digestsArg);
  auto* unchanged = static_cast<Bitmap*>(unchangedArg);
  if (previous == nullptr || digests == nullptr) return;
  const bool hadPrevious = previous->Count() != 0;
  if (unchanged != nullptr) unchanged->Init(hadPrevious ? blockCount : 0);
  std::unique_ptr<RankedBitmap> previousRank;
  if (hadPrevious) previousRank = std::make_unique<RankedBitmap>(*previous);
  auto passes = [&](uint32_t e) {
    // Rank is meaningful only for a used cluster, so the range and use checks come first.
    return !filterSet || acceptedChains.Count() == 0 ||
           (e < blockCount && usedClusters.Get(e) && acceptedChains.Get(Rank(e)));
  };
  uint32_t highest = 0;
  uint64_t kept = 0;
  for (uint32_t i = 0; i < hashRecordCount; ++i) {
    const uint8_t* record = hashRecords[hashRecords.size() - 1 - i / kRecordsPerChunk].data() +
                            (i % kRecordsPerChunk) * kHashRecordBytes;
    const uint32_t e = Common::LoadLe32(record);
    if (!passes(e)) continue;
    highest = std::max(highest, e), ++kept;
    if (!hadPrevious || e >= previous->Count() || !previous->Get(e)) continue;
    // Digests are stored in the order of the set bits: with bits 3, 7 and 9 set, cluster 9 has
    // rank 2 and its digest starts at byte 32.
    const uint64_t at = previousRank->Rank(0, e) * 16;
    if (at + 16 > digests->size() || std::memcmp(digests->data() + at, record + 4, 16) != 0)
      continue;
    if (unchanged == nullptr || e >= blockCount || !usedClusters.Get(e)) continue;
    uint64_t k = 0;
    for (uint64_t cur = Rank(e); cur < usedCount && k <= usedCount; cur = NextRank(cur), ++k)
      unchanged->Set(Select(cur), true);
  }
  // The index was built over *previous, which is resized next, so every lookup must be finished by
  // now.
  previousRank.reset();
  previous->Init(kept != 0 ? uint64_t{highest} + 1 : 0);
  std::vector<std::pair<uint32_t, const uint8_t*>> records;
  for (uint32_t i = 0; i < hashRecordCount; ++i) {
    const uint8_t* record = hashRecords[hashRecords.size() - 1 - i / kRecordsPerChunk].data() +
                            (i % kRecordsPerChunk) * kHashRecordBytes;
    const uint32_t e = Common::LoadLe32(record);
    if (passes(e)) records.emplace_back(e, record + 4);
  }
  // Sorting by cluster makes digest i belong to the i-th set bit, which the next run's lookup by
  // rank depends on.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  digests->assign(records.size() * 16, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    previous->Set(records[i].first, true);
    std::memcpy(digests->data() + i * 16, records[i].second, 16);
  }
}

}  // namespace resizer
