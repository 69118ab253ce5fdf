// JFS allocation maps: the block map (dmaps) into a bitmap, and the fileset
// inode map (its pages, backed inode extents and allocated inodes).
#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_inode_map_check.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

namespace {

// Deeper inode-map xtrees cannot address a volume of 2^33 blocks; a deeper
// walk follows a cycle.
constexpr uint32_t kMaxXtreeDepth = 8;

// Bit s of a 128-bit IAG summary (four words, first slot most significant).
bool SummaryBit(const uint8_t* summary, uint32_t s) {
  return (Common::LoadLe32(summary + 4 * (s / 32)) >> (31 - s % 32)) & 1;
}

}  // namespace

void JFSProcessor::CheckUnused(uint64_t first, uint64_t count, const char* where) {
  if (count > blockCount || first > blockCount - count ||
      usedPair.CountSet(first, first + count) != 0)
    throw CorruptBlockBitmap(OV_PLACE(where));
}

void JFSProcessor::DMapToBitmap(Bitmap& bitmap, uint64_t limit, const uint8_t* dmap, size_t map) {
  limit = std::min(limit, bitmap.Count());
  const uint64_t s = Common::LoadLe64(dmap + kDmStart);
  if (s >= limit) return;
  const uint32_t covered = Common::LoadLe32(dmap + kDmBlocks);
  if (s % kBlocksPerDmap != 0 || covered > kBlocksPerDmap)
    throw CorruptBlockBitmap(OV_PLACE("DMapToBitmap"));
  const uint64_t words = (covered + 31) / 32;
  const uint64_t whole = std::min<uint64_t>(words, (limit - s) / 32);
  uint8_t* out = bitmap.Bytes() + s / 8;
  for (uint64_t w = 0; w < whole; ++w)
    Common::StoreLe32(out + 4 * w, TurnWord(Common::LoadLe32(dmap + map + 4 * w)));
  // The tail of a map that ends inside a word, bit by bit so that nothing
  // past the limit is set.
  if (whole < words && (limit - s) % 32 != 0) {
    const uint32_t turned = TurnWord(Common::LoadLe32(dmap + map + 4 * whole));
    const uint64_t base = s + 32 * whole;
    for (uint64_t i = 0; i < (limit - s) % 32; ++i)
      if ((turned >> i) & 1) bitmap.Set(base + i, true);
  }
}

void JFSProcessor::LoadBitmap(Bitmap& bitmap, std::vector<int8_t>* roots) {
  RawBuffer buffer;
  buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* page = buffer.Data();
  ReadPageAt(kAggregateTablePos + 2 * kInodeSize, page);
  if (!IsFormattedSpecialInode(page)) throw CorruptInode(OV_PLACE("LoadBitmap"));
  const uint64_t inodeBlocks = Common::LoadLe64(page + kInoBlocks);
  // The block-map file of this block count; a larger claim is not a block
  // map this volume can have, and would make the walk run on and on.
  const uint64_t dmaps = (blockCount + kBlocksPerDmap - 1) / kBlocksPerDmap;
  const uint64_t expected = dmaps + (blockCount + 8191) / (uint64_t{1} << 23) + 5;
  if (inodeBlocks > expected * BlocksPerPage()) throw CorruptInode(OV_PLACE("LoadBitmap"));
  const uint64_t pages = uint64_t{sectorsPerBlock} * inodeBlocks / pageSectors;
  bitmap.Init(blockCount + fsckLength + logLength);
  uint64_t used = 0;
  if (roots != nullptr) roots->clear();
  for (uint64_t p = 2; p + 2 <= pages; ++p) {
    if (p % 1025 == 3 || p % 1049601 == 2) continue;
    ReadPageAt(kBlockMapPos + kPageSize * p, page);
    // The pages left are the dmaps in order, each covering its own blocks.
    if (roots != nullptr && roots->size() < dmaps) {
      const uint64_t first = roots->size() * uint64_t{kBlocksPerDmap};
      if (Common::LoadLe64(page + kDmStart) != first ||
          Common::LoadLe32(page + kDmBlocks) !=
              std::min<uint64_t>(kBlocksPerDmap, blockCount - first))
        throw CorruptBlockBitmap(OV_PLACE("LoadBitmap"));
      roots->push_back(CheckDmapTree(page));
    }
    // Out of use, the persistent map, which jfs_fsck holds to the files
    // (it takes any working map); in use, the working map, which also
    // holds blocks still being allocated.
    DMapToBitmap(bitmap, blockCount, page, (state & kStateMounted) ? kDmWorkMap : kDmPersistMap);
    const uint64_t s = Common::LoadLe64(page + kDmStart);
    const uint32_t covered = Common::LoadLe32(page + kDmBlocks);
    const uint64_t end = std::min(s + covered, bitmap.Count());
    const uint64_t n = s < end ? CountSetBits(bitmap.Bytes(), s, end) : 0;
    if (covered != n + Common::LoadLe32(page + kDmFree))
      throw CorruptBlockBitmap(OV_PLACE("LoadBitmap"));
    used += n;
  }
  if (used > blockCount) throw CorruptBlockBitmap(OV_PLACE("LoadBitmap"));
  freeBlocks = blockCount - used;
  bitmap.SetRange(logAddress, logAddress + logLength, true);
}

void JFSProcessor::CheckInodeMapInode(const uint8_t* inode) {
  if (!IsFormattedSpecialInode(inode)) throw CorruptInode(OV_PLACE("LoadIagBlocks"));
}

void JFSProcessor::LoadIagBlocks(bool mark) {
  inodeMapPages.clear();
  inodeMapNodes.clear();
  secondaryMapNodes.clear();
  secondaryNodeVisits_ = 0;
  RawBuffer buffer;
  buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* page = buffer.Data();
  ReadPageAt(kAggregateTablePos + 16 * kInodeSize, page);
  CheckInodeMapInode(page);
  inodeStamp_ = Common::LoadLe32(page + kInoStamp);
  const uint64_t pages = Common::LoadLe64(page + kInoSize) / kPageSize;
  // Every page of the map is a page of the volume.
  if (pages < 2 || pages > blockCount / BlocksPerPage())
    throw CorruptInodeBitmap(OV_PLACE("LoadIagBlocks"));
  int64_t cursor = -1;
  std::vector<uint8_t> root(page + kInoRoot, page + kInoRoot + kInoRootBytes);
  // The walk stops at `pages` entries (see ScanInodeMapTree).
  inodeMapPages.reserve(pages);
  mapPageLimit_ = pages;
  ScanInodeMapTree(root.data(), &cursor, mark, 0);
  if (inodeMapPages.size() != pages) throw CorruptInodeBitmap(OV_PLACE("LoadIagBlocks"));

  // The secondary table names the same pages. Its internal pages may be the
  // primary's, which are not entered a second time, or its own, which the
  // volume owns as it owns the primary's.
  ReadPageAt(metadataBlocks * BlockSize() - 16384 + 16 * kInodeSize, page);
  CheckInodeMapInode(page);
  const uint64_t secondaryPages = Common::LoadLe64(page + kInoSize) / kPageSize;
  root.assign(page + kInoRoot, page + kInoRoot + kInoRootBytes);
  cursor = 0;
  ScanInodeMapTree(root.data(), &cursor, mark, 0);
  if (static_cast<uint64_t>(cursor) != secondaryPages)
    throw CorruptInodeBitmap(OV_PLACE("LoadIagBlocks"));
}

void JFSProcessor::ScanInodeMapTree(const uint8_t* page, int64_t* cursor, bool mark,
                                    uint32_t depth) {
  if (*cursor >= 0 && inodeMapPages.empty()) return;
  const bool root = depth == 0;
  const uint32_t limit = root ? kXtRootEntries : kXtPageEntries;
  const uint32_t next = Common::LoadLe16(page + kXtNextIndex);
  const uint8_t flag = page[kXtFlag];
  if (next > limit || depth > kMaxXtreeDepth) throw CorruptInode(OV_PLACE("ScanInodeMapTree"));
  const uint32_t perPage = BlocksPerPage();
  if (flag & kBtLeaf) {
    for (uint32_t k = kXtFirstEntry; k < next; ++k) {
      const uint8_t* entry = page + k * kXtEntryBytes;
      const Extent e = LoadExtent(entry + kXadExtent);
      if (e.length % perPage != 0) throw CorruptInode(OV_PLACE("ScanInodeMapTree"));
      if (*cursor < 0) {
        // The kernel finds each page of the map by its offset in the map:
        // an extent elsewhere than just after the pages before it leaves
        // an IAG it cannot find. (The secondary table's offsets are not
        // held to this: jfs_fsck and the kernel read the primary's.)
        if (LoadXadOffset(entry) != inodeMapPages.size() * uint64_t{perPage})
          throw CorruptInode(OV_PLACE("ScanInodeMapTree"));
        if (mark) {
          CheckUnused(e.address, e.length, "ScanInodeMapTree");
          usedBlocks.SetRange(e.address, e.address + e.length, true);
        }
        for (uint64_t i = 0; i < e.length / perPage; ++i) {
          if (inodeMapPages.size() >= mapPageLimit_)
            throw CorruptInodeBitmap(OV_PLACE("ScanInodeMapTree"));
          inodeMapPages.push_back(e.address + i * perPage);
        }
      } else {
        for (uint64_t i = 0; i < e.length / perPage; ++i, ++*cursor)
          if (static_cast<uint64_t>(*cursor) >= inodeMapPages.size() ||
              inodeMapPages[static_cast<size_t>(*cursor)] != e.address + i * perPage)
            throw CorruptInodeBitmap(OV_PLACE("ScanInodeMapTree"));
      }
    }
    return;
  }
  if ((flag & kBtInternal) == 0) throw CorruptInode(OV_PLACE("ScanInodeMapTree"));
  RawBuffer child;
  child.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  for (uint32_t k = kXtFirstEntry; k < next; ++k) {
    const uint8_t* entry = page + k * kXtEntryBytes;
    const Extent e = LoadExtent(entry + kXadExtent);
    if (e.length != perPage || !PageInVolume(e.address))
      throw CorruptInode(OV_PLACE("ScanInodeMapTree"));
    const bool primary = *cursor < 0;
    // Distinct pages of the volume, unless a walk that does not mark
    // meets a loop.
    if (primary ? inodeMapNodes.size() >= blockCount / perPage
                : secondaryNodeVisits_++ >= blockCount / perPage)
      throw CorruptInode(OV_PLACE("ScanInodeMapTree"));
    if (primary) {
      // An entry's key is where the pages under it begin, so that the
      // kernel's search for an offset descends to the page that maps it;
      // a node's first entry is descended to for any offset below it.
      const uint64_t key = LoadXadOffset(entry);
      const uint64_t expected = inodeMapPages.size() * uint64_t{perPage};
      if (key > expected || (k != kXtFirstEntry && key != expected))
        throw CorruptInode(OV_PLACE("ScanInodeMapTree"));
    }
    const bool own = primary || std::find(inodeMapNodes.begin(), inodeMapNodes.end(), e.address) ==
                                    inodeMapNodes.end();
    if (mark && own) {
      CheckUnused(e.address, e.length, "ScanInodeMapTree");
      treeBlocks.SetRange(e.address, e.address + e.length, true);
    }
    ReadBlocks(e.address, perPage, child.Data());
    if (primary) {
      ++xtreePages;
      inodeMapNodes.push_back(e.address);
    } else if (own) {
      secondaryMapNodes.push_back(e.address);
    }
    ScanInodeMapTree(child.Data(), cursor, mark, depth + 1);
  }
}

void JFSProcessor::LoadIag(uint32_t k, const uint8_t* iag, uint64_t* backed, uint64_t* freeCount) {
  if (Common::LoadLe32(iag + kIagNumber) != k)
    throw CorruptInodeBitmap(OV_PLACE("LoadFilesetMetadata"));
  const uint64_t groupStart = Common::LoadLe64(iag + kIagGroupStart);
  // An IAG belongs to a group of the volume.
  if (groupStart % agSize != 0 || groupStart >= blockCount)
    throw CorruptInodeBitmap(OV_PLACE("LoadFilesetMetadata"));
  const uint32_t extentBlocks = kInodeExtentBytes / BlockSize();
  for (uint32_t s = 0; s < kExtentsPerIag; ++s) {
    if (!SummaryBit(iag + kIagBackedSummary, s)) {
      // An extent that is not backed names no blocks.
      if (LoadExtent(iag + kIagExtents + 8 * s).address != 0)
        throw CorruptInodeBitmap(OV_PLACE("LoadFilesetMetadata"));
      continue;
    }
    // Stored before the word lands, so that a count from the control page
    // too small for the backed extents cannot overrun the bitmap.
    if ((*backed + 1) * kInodesPerExtent > inodeCount)
      throw CorruptInodeBitmap(OV_PLACE("LoadFilesetMetadata"));
    const uint32_t word = Common::LoadLe32(iag + kIagPersistMap + 4 * s);
    Common::StoreLe32(allocatedInodes.Bytes() + 4 * *backed, TurnWord(word));
    backedExtents.Set(uint64_t{kExtentsPerIag} * k + s, true);
    const Extent e = LoadExtent(iag + kIagExtents + 8 * s);
    if (e.length != extentBlocks || e.address < metadataBlocks || e.address >= blockCount)
      throw CorruptInodeBitmap(OV_PLACE("LoadFilesetMetadata"));
    if (e.address < groupStart || e.address + e.length > groupStart + agSize) ++misplacedExtents;
    CheckUnused(e.address, e.length, "LoadFilesetMetadata");
    usedBlocks.SetRange(e.address, e.address + e.length, true);
    const uint64_t first = uint64_t{kInodesPerIag} * k + kInodesPerExtent * s;
    extentOfInode[first] = e.address;
    inodeOfExtent[e.address] = first;
    *freeCount += kInodesPerExtent - static_cast<uint32_t>(__builtin_popcount(word));
    ++*backed;
  }
}

void JFSProcessor::LoadFilesetMetadata() {
  extentOfInode.clear();
  inodeOfExtent.clear();
  rank_.reset();
  if (inodeMapPages.empty()) LoadIagBlocks(true);
  RawBuffer buffer;
  buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* page = buffer.Data();
  const uint32_t perPage = BlocksPerPage();
  ReadBlocks(inodeMapPages[0], perPage, page);
  inodeCount = Common::LoadLe32(page + kImInodes);
  freeInodeCount = Common::LoadLe32(page + kImFreeInodes);
  const uint32_t iags = static_cast<uint32_t>(inodeMapPages.size() - 1);
  // Out of use or replayed, the counts are those the IAGs' persistent maps
  // give, and the control page and each IAG's summaries must say the same.
  if (MapsCurrent()) {
    std::vector<uint8_t> control(page, page + kPageSize);
    InodeMapTally tally;
    uint64_t backed = 0;
    for (uint32_t k = 0; k < iags; ++k) {
      ReadBlocks(inodeMapPages[k + 1], perPage, page);
      // The working map is not compared: jfs_fsck takes any.
      if (Common::LoadLe32(page + kIagNumber) != k)
        throw CorruptInodeBitmap(OV_PLACE("LoadFilesetMetadata"));
      const IagCounts counts = CheckIagSummaries(page);
      tally.Add(page, Common::LoadLe64(page + kIagGroupStart) / agSize, counts);
      backed += counts.inodes;
    }
    tally.Check(control.data(), kInodeExtentBytes / BlockSize());
    inodeCount = backed;
  }
  allocatedInodes.Init(inodeCount);
  backedExtents.Init(uint64_t{kExtentsPerIag} * iags);
  uint64_t backed = 0, freeCount = 0;
  for (uint32_t k = 0; k < iags; ++k) {
    ReadBlocks(inodeMapPages[k + 1], perPage, page);
    LoadIag(k, page, &backed, &freeCount);
  }
  freeInodeCount = freeCount;
  if (backed * kInodesPerExtent != inodeCount ||
      CountSetBits(backedExtents.Bytes(), 0, backedExtents.Count()) != backed)
    throw CorruptInodeBitmap(OV_PLACE("LoadFilesetMetadata"));
  rank_ = std::make_unique<RankedBitmap>(backedExtents);
}

uint64_t JFSProcessor::InoSrc2Used(uint64_t inode) {
  if (inodeMapPages.empty() || inode >= (inodeMapPages.size() - 1) * kInodesPerIag)
    throw CorruptInodeBitmap(OV_PLACE("InoSrc2Used"));
  const uint64_t e = inode / kInodesPerExtent;
  if (e >= backedExtents.Count() || !backedExtents.Get(e)) return ~uint64_t{0};
  const uint64_t before = rank_ ? rank_->Rank(0, e) : CountSetBits(backedExtents.Bytes(), 0, e);
  const uint64_t used = kInodesPerExtent * before + inode % kInodesPerExtent;
  if (used >= inodeCount) throw CorruptInodeBitmap(OV_PLACE("InoSrc2Used"));
  return used;
}

}  // namespace resizer
