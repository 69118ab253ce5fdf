// The incremental hash: one MD5 digest per file over its inode record
// (access time cleared) and its indirect blocks, never its data, compared
// with the previous backup's digest of the same inode so that the blocks of
// unchanged files need not be copied again; with it the fs metadata and
// chunk-start bitmaps and the thinned used-block bitmap.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Walks the inodes in use, digests each one's metadata and notes the blocks it occupies, so that
// files unchanged since the previous backup can be recognised. GetIncrementalHash prepares the
// bitmaps and drives the walk, either along the directory tree or through HashAllInodes. An
// IncrementalHashInodeProcessor gathers the digest and block runs of one inode, and EmitFile then
// merges them into the totals, usedBlocks and the hash records. usedBlocks starts out as the
// metadata bitmap, which is how a file that claims metadata or another file's block is caught.
// GetFSBitmaps can hand over its results only after such a run.
constexpr uint32_t kBatchBytes = 0x1E000;

bool IsLinkOrDirectory(const uint8_t* inode) {
  const uint32_t type = Common::LoadLe16(inode) & 0xF000;
  return type == 0x4000 || type == 0xA000;
}

}  // namespace

Ext2fsProcessor::IncrementalHashInodeProcessor::IncrementalHashInodeProcessor(Ext2fsProcessor* p,
                                                                              uint32_t index,
                                                                              uint32_t state,
                                                                              uint8_t* inodeRecord)
    : InodeProcessor(p, index, inodeRecord, state), md5(std::make_unique<Md5Digest>()) {
  // Blocks of directories, links and the journal count as file system metadata, but only for an
  // inode in use and only while trackedBlocks has been set up.
  metadataInode = state != 0 && p->trackedBlocks.Count() != 0 &&
                  (IsLinkOrDirectory(inodeRecord) || index == p->journalInodeIndex);
}

// The access time is cleared in a copy, so that merely reading a file does not change its digest
// and the caller's record stays as it was.
void Ext2fsProcessor::IncrementalHashInodeProcessor::ProcessInodeData(const uint8_t* record,
                                                                      uint32_t size) {
  std::vector<uint8_t> copy(record, record + size);
  processor->ClearAccessTime(copy.data(), size);
  md5->Update(copy.data(), size);
  if (inUse == 1 && processor->trackedBlocks.Count() != 0)
    processor->trackedBlocks.Set(processor->InodeTableBlockOf(inodeIndex), true);
}

// Runs are half-open. Only the latest run is extended, at its end or at its front, so blocks that
// arrive in descending order also merge. After 100 to 105, adding 105 gives 100 to 106, and adding
// 99 then gives 99 to 106.
void Ext2fsProcessor::IncrementalHashInodeProcessor::AppendRun(uint64_t first, uint64_t end) {
  if (!runs.empty() && runs.back().second == first) {
    runs.back().second = end;
  } else if (!runs.empty() && runs.back().first == end) {
    runs.back().first = first;
  } else {
    runs.emplace_back(first, end);
  }
}

// Takes one block. data is null for a data block and otherwise holds the contents of a mapping
// block, which go into the digest. A block already in usedBlocks is refused here; one that the
// file itself names twice is caught later, when CopyToBitmap merges the runs.
void Ext2fsProcessor::IncrementalHashInodeProcessor::ProcessBlock(uint64_t block,
                                                                  const uint8_t* data) {
  Ext2fsProcessor& p = *processor;
  if (block >= p.blockCount || p.usedBlocks.Get(block))
    throw InvalidBlockList(OV_PLACE("ProcessBlock"));
  if (data != nullptr) md5->Update(data, p.blockSize);
  AppendRun(block, block + 1);
  // Of the journal only the mapping blocks are tracked as metadata, not the log's own data blocks.
  if (metadataInode && !(data == nullptr && inodeIndex == p.journalInodeIndex))
    p.trackedBlocks.Set(block, true);
  const uint64_t m = p.hashMode >= 2 ? static_cast<uint64_t>(p.hashMode) : 0;
  if (m == 0) return;
  // A data block continues the current chunk if it follows the previous one both on disk and in
  // the file and is not at a multiple of m. With m = 4, logical blocks 0 to 5 at 100 to 105 start
  // chunks at 100 and 104. Mapping blocks are always marked.
  if (data == nullptr && block == expectedBlock && logicalPosition == expectedLogical &&
      logicalPosition % m != 0) {
    ++expectedBlock;
    ++expectedLogical;
    return;
  }
  p.chunkStarts.Set(block, true);
  if (data == nullptr) {
    expectedBlock = block + 1;
    expectedLogical = logicalPosition + 1;
  }
}

// Takes a whole extent. Uninitialised extents are left out of the runs, and so are not marked as
// used. The start is tested before the length, because otherwise the subtraction could wrap.
void Ext2fsProcessor::IncrementalHashInodeProcessor::ProcessBlocks(uint64_t first, uint64_t count,
                                                                   bool uninitialised) {
  if (uninitialised || count == 0) return;
  Ext2fsProcessor& p = *processor;
  if (first >= p.blockCount || count > p.blockCount - first ||
      CountSetBits(p.usedBlocks.Bytes(), first, first + count) != 0)
    throw InvalidBlockList(OV_PLACE("ProcessBlocks"));
  AppendRun(first, first + count);
  if (metadataInode && inodeIndex != p.journalInodeIndex)
    p.trackedBlocks.SetRange(first, first + count, true);
  MarkChunkStarts(first, count);
}

// Marks the extent's first block and the first later one that falls on a logical multiple of m.
// With m = 8, an extent of 5 blocks at logical 6 has r = 6, so the block at first + 2 is marked as
// well.
void Ext2fsProcessor::IncrementalHashInodeProcessor::MarkChunkStarts(uint64_t first,
                                                                     uint64_t count) {
  Ext2fsProcessor& p = *processor;
  if (p.hashMode < 2) return;
  const uint64_t m = static_cast<uint64_t>(p.hashMode);
  p.chunkStarts.Set(first, true);
  const uint64_t r = logicalPosition % m;
  if (r != 0 && m - r < count) p.chunkStarts.Set(first + m - r, true);
}

// Yields a digest only if the inode has blocks besides its extended attribute block. The digest
// can be taken once, since the MD5 state is released and a second call returns false.
bool Ext2fsProcessor::IncrementalHashInodeProcessor::GetHash(uint8_t digest[16]) {
  const uint64_t own = processor->GetExtAttrBlock(inode) != 0 ? 1 : 0;
  if (blocksCounted <= own || !md5) return false;
  md5->Final(digest);
  md5.reset();
  return true;
}

// Adds the runs and throws if one of their blocks is set already. The range is cut to the bitmap's
// size for counting, and a run reaching past the end is reported separately. Runs merged before a
// failure stay set.
void Ext2fsProcessor::CopyToBitmap(const std::vector<std::pair<uint64_t, uint64_t>>& runs,
                                   Bitmap* bitmap) {
  for (const auto& [first, end] : runs) {
    const uint64_t top = std::min(end, bitmap->Count());
    if (first < top && CountSetBits(bitmap->Bytes(), first, top) != 0)
      throw InvalidBlockList(OV_PLACE("CopyToBitmap"));
    if (end > bitmap->Count()) InvalidBitmapIndex();
    bitmap->SetRange(first, end, true);
  }
}

// Books one inode in use. Its runs are merged into usedBlocks before the digest is recorded, so an
// inode with conflicting blocks leaves no record.
void Ext2fsProcessor::EmitFile(IncrementalHashInodeProcessor* v) {
  const uint32_t index = v->inodeIndex;
  CountInodeType(index, v->inode);
  const uint64_t x = GetExtAttrBlock(v->inode);
  const uint64_t n = v->blocksCounted - (x != 0 ? 1 : 0);
  if (index == 0) badBlocks = v->dataBlocksCounted;
  // These two special inodes are kept out of usedDataBlocks. Their blocks come off the free count
  // instead, and only when a listing is being made.
  if (index == 0 || index == 6) {
    if (listingSink != nullptr) freeBlocks -= n;
  } else {
    if (index == journalInodeIndex) {
      journalDataBlocks = static_cast<uint32_t>(v->dataBlocksCounted);
      journalTotalBlocks = static_cast<uint32_t>(n);
    }
    usedDataBlocks += static_cast<int64_t>(n);
  }
  // Several inodes may share one extended attribute block, so finding it already marked is no
  // error, and it is counted only the first time.
  if (x != 0 && x < usedBlocks.Count() && !usedBlocks.Get(x)) {
    usedBlocks.Set(x, true);
    ++usedDataBlocks;
  }
  CopyToBitmap(v->runs, &usedBlocks);
  uint8_t digest[16];
  if (v->GetHash(digest)) RecordInodeHash(index, digest, v->runs);
}

// Stores the digest for the next backup and, if it equals the previous one, adds the file's blocks
// to unchangedBlocks. Reserved inodes, the journal and files open at the moment get no record, so
// they cannot count as unchanged next time either.
void Ext2fsProcessor::RecordInodeHash(uint32_t i, const uint8_t digest[16],
                                      const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
  if (i < reservedInodes || i == journalInodeIndex || previousHashed == nullptr) return;
  // The list of open files holds inode numbers, which are one higher than the index.
  if (std::binary_search(openFiles.begin(), openFiles.end(), uint64_t{i} + 1)) return;
  HashRecord record{i, {}};
  std::memcpy(record.digest, digest, 16);
  hashRecords.push_back(record);
  if (i >= previousHashed->Count() || !previousHashed->Get(i)) return;
  // Digests are packed without gaps in inode order, so the position is the number of set bits
  // before i. If 12, 15 and 20 were hashed before, the digest of 15 starts at byte 16.
  const uint64_t at = previousRank->Rank(0, i) * 16;
  // A digest array shorter than its bitmap says counts as a changed file.
  if (previousDigests == nullptr || at + 16 > previousDigests->size() ||
      std::memcmp(previousDigests->data() + at, digest, 16) != 0)
    return;
  // The bitmap is given its size only at the first unchanged file; until then a count of 0 says
  // that there are none.
  if (unchangedBlocks->Count() == 0) unchangedBlocks->Init(blockCount);
  CopyToBitmap(runs, unchangedBlocks);
}

// The walk without a listing: every in-use inode in inode-table order.
void Ext2fsProcessor::HashAllInodes() {
  if (lastOrphan != 0 && GetType() != 6) CollectOrphanedAndTruncatedInodes();
  const uint64_t batch = std::max<uint64_t>(1, kBatchBytes / blockSize);
  RawBuffer table, bitmap;
  table.Allocate(batch * blockSize, static_cast<uint64_t>(sectorSize));
  bitmap.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  std::vector<uint64_t> list;
  // The inode bitmap is a single block, so indexes beyond its bits are treated as unused rather
  // than read past the buffer.
  const uint32_t bits = std::min(inodesPerGroup, blockSize * 8);
  for (uint32_t g = 0; g < groupCount; ++g) {
    if (IsGroupInodesUninit(g)) continue;
    ReadBlocks(GetGroupInodeBitmap(g), 1, bitmap.Data());
    const uint8_t* used = bitmap.Data();
    auto inUse = [&](uint64_t j) { return j < bits && (used[j / 8] >> (j % 8) & 1) != 0; };
    const uint64_t base = uint64_t{g} * inodesPerGroup, start = GetGroupInodeTableBegin(g);
    // Only table blocks with at least one inode in use are listed, and thus read.
    list.clear();
    uint64_t d = 0;  // one past the last in-use inode of the group
    for (uint64_t k = 0; k < inodeTableBlocks; ++k) {
      bool any = false;
      for (uint64_t j = k * inodesPerBlock; j < (k + 1) * inodesPerBlock; ++j)
        if (inUse(j)) any = true, d = j + 1;
      if (any) list.push_back(start + k);
    }
    // A used inode inside the never-used tail is a damaged bitmap; the tail
    // need not start at a block boundary.
    const uint32_t u = GetGroupItableUnusedCount(g);
    // With 8192 inodes and a tail of 8000 the tail starts at 192. If inode 200 is in use, d is 201
    // and 8192 - 201 = 7991 is less than 8000, so the bitmap is rejected.
    if (u > inodesPerGroup || inodesPerGroup - d < u)
      throw CorruptInodeBitmap(OV_PLACE("GetIncrementalHash"));
    const uint64_t end = base + inodesPerGroup - u;
    if (!list.empty() && (list.back() >= blockCount || start >= blockCount))
      throw CorruptGroupDescriptor(OV_PLACE("GetIncrementalHash"));
    for (size_t at = 0; at < list.size(); at += batch) {
      const size_t n = std::min<size_t>(batch, list.size() - at);
      ReadBlockArray(list.data() + at, n, table.Data());
      for (size_t k = 0; k < n; ++k) {
        if (CancelRequested()) throw Canceled(OV_PLACE("GetIncrementalHash"));
        // The list skips blocks, so the inode index is derived from the block's distance to the
        // table's start and not from its place in the batch.
        const uint64_t first = base + (list[at + k] - start) * inodesPerBlock;
        for (uint64_t i = first; i < std::min<uint64_t>(first + inodesPerBlock, end); ++i) {
          const uint32_t index = static_cast<uint32_t>(i);
          if (std::binary_search(orphans.begin(), orphans.end(), index)) continue;
          uint8_t* record = table.Data() + k * blockSize + (i - first) * inodeSize;
          // Free inodes that share a block with used ones also go through the processor, with
          // state 0, but they are not emitted.
          const uint32_t state = inUse(i - base) ? 1 : 0;
          IncrementalHashInodeProcessor v(this, index, state, record);
          v.Process();
          if (state == 1) EmitFile(&v);
        }
      }
    }
  }
}

// hashed and digests work in both directions: they bring in the previous backup's set and are
// replaced by the new one. Null arguments fall back to local scratch objects. The replacement
// happens only after the walk has succeeded, so an exception during the walk leaves the caller's
// previous set as it was.
void Ext2fsProcessor::GetIncrementalHash(void* hashedArg, void* digestsArg, void* unchangedArg) {
  Bitmap scratchHashed, scratchUnchanged;
  std::vector<uint8_t> scratchDigests;
  auto* hashed = hashedArg != nullptr ? static_cast<Bitmap*>(hashedArg) : &scratchHashed;
  auto* digests =
      digestsArg != nullptr ? static_cast<std::vector<uint8_t>*>(digestsArg) : &scratchDigests;
  unchangedBlocks =
      unchangedArg != nullptr ? static_cast<Bitmap*>(unchangedArg) : &scratchUnchanged;
  unchangedBlocks->Init(0);
  ReadGroupDescriptors();
  BuildMetadataBitmap();
  usedBlocks.Assign(metadataBitmap);
  MarkMultiMountBlock(&usedBlocks);
  if (hashMode >= 2) {
    chunkStarts.Assign(metadataBitmap);
    MarkMultiMountBlock(&chunkStarts);
  }
  MarkPrimaryHeadBlocks();
  RecoverJournal();
  directoryCount = 0;
  usedDataBlocks = 0;
  // Only a disk that can take a snapshot knows of open files; a plain disk
  // has none to report.
  openFiles.clear();
  if (dynamic_cast<Fdisk::SnapshotDisk*>(disk) != nullptr) {
    uint64_t count = 0;
    std::unique_ptr<uint64_t[]> list(GetOpenFiles(&count));
    if (list) openFiles.assign(list.get(), list.get() + count);
    // RecordInodeHash looks files up by binary search, which needs this order.
    std::sort(openFiles.begin(), openFiles.end());
  }
  previousHashed = hashed;
  previousRank = std::make_unique<RankedBitmap>(*hashed);
  previousDigests = digests;
  hashRecords.clear();
  // The members point to the caller's objects or to locals of this call, so they are dropped on
  // every way out, exceptions included. The scratch objects are declared earlier and therefore
  // outlive this guard.
  struct Forget {
    Ext2fsProcessor* p;
    ~Forget() {
      p->previousHashed = nullptr;
      p->previousRank.reset();
      p->previousDigests = nullptr;
      p->unchangedBlocks = nullptr;
      p->openFiles.clear();
    }
  } forget{this};
  if (listingSink != nullptr)
    DoTraverseDirectoryTree();
  else
    HashAllInodes();
  previousRank.reset();
  previousHashed = nullptr;
  // Records come in the order of the walk, which may follow the directory tree. All bits are set
  // first, and the rank then gives each digest its slot: records for 20, 12 and 15 go to slots 2,
  // 0 and 1.
  Bitmap out;
  out.Init(inodeCount);
  for (const HashRecord& r : hashRecords) out.Set(r.index, true);
  const RankedBitmap rank(out);
  std::vector<uint8_t> result(rank.Rank(0, inodeCount) * 16);
  for (const HashRecord& r : hashRecords)
    std::memcpy(result.data() + rank.Rank(0, r.index) * 16, r.digest, 16);
  hashed->Swap(out);
  digests->swap(result);
  hashRecords.clear();
  hashRecords.shrink_to_fit();
  ExcludeUnneededBlocks();
  bitmapFinal = true;
}

// Hands the bitmaps over by swapping, so the members afterwards hold whatever the caller passed
// in. The chunk starts are filled only for a hash mode of 2 or more.
void Ext2fsProcessor::GetFSBitmaps(void* metadataArg, void* chunksArg) {
  if (trackedBlocks.Count() == 0)
    ThrowInternal("Internal error: fs metadata bitmap wasn't collected during GetIncremetalHash()",
                  OV_PLACE("GetFSBitmaps"));
  // Where a tracked block has a committed copy in the journal, the place of that copy is tracked
  // too.
  for (uint64_t i = 0; i < journalRemap.CommittedCount(); ++i) {
    const uint64_t b = journalRemap.Get(i), where = journalRemap.GetWhere(i);
    if (b < trackedBlocks.Count() && trackedBlocks.Get(b) && where < trackedBlocks.Count())
      trackedBlocks.Set(where, true);
  }
  Bitmap scratchMetadata, scratchChunks;
  trackedBlocks.Swap(metadataArg != nullptr ? *static_cast<Bitmap*>(metadataArg) : scratchMetadata);
  chunkStarts.Swap(chunksArg != nullptr ? *static_cast<Bitmap*>(chunksArg) : scratchChunks);
}

}  // namespace resizer
