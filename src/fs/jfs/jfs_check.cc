// The JFS check: every allocated inode walked, the used blocks rebuilt and
// proved equal to the on-disk block map, and the used-block bitmap handed
// out.
#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

void JFSProcessor::ReadControlStructures(int32_t checkMode, const PartitionInformation* saved) {
  if (checkMode & 1) {
    LoadBitmap(diskBlockMap);
    freeBlocks = blockCount - CountSetBits(diskBlockMap.Bytes(), 0, blockCount);
    RawBuffer buffer;
    buffer.Allocate(kPageSize, static_cast<uint64_t>(sectorSize));
    ReadPageAt(kAggregateMapPos, buffer.Data());
    inodeCount = Common::LoadLe32(buffer.Data() + kImInodes);
    freeInodeCount = Common::LoadLe32(buffer.Data() + kImFreeInodes);
    return;
  }
  if (saved != nullptr) {
    freeBlocks = saved->freeBlocks;
    totalFileBytes = saved->totalFileBytes;
    LoadSavedValues(saved);
    return;
  }
  DoReadControlStructures();
}

void JFSProcessor::DoReadControlStructures() {
  checked = false;
  dataBlocks = directoryPages = 0;
  xtreePages = 0;
  eaExtents.clear();
  misplacedExtents = 0;
  statistics = {};
  totalFileBytes = 0;
  usedBlocks.Init(blockCount + logLength + fsckLength);
  treeBlocks.Init(blockCount);
  usedPair = {&usedBlocks, &treeBlocks, 0, std::max(usedBlocks.Count(), treeBlocks.Count())};
  usedBlocks.SetRange(0, metadataBlocks, true);
  usedBlocks.SetRange(logAddress, logAddress + logLength, true);
  // A volume in use is read as its log leaves it: the replayed pages lie
  // over every metadata read, and nothing is written.
  if (state & kStateMounted)
    RecoverJournal(true);
  else
    CheckLogSuperblock();
  inodeMapPages.clear();
  LoadFilesetMetadata();

  freeOnDiskInodes.Init(inodeCount);
  unmatchedLinks_.assign(inodeCount, 0);
  RawBuffer extent, walk;
  extent.Allocate(kInodeExtentBytes, static_cast<uint64_t>(sectorSize));
  // A page for each level below a tree root, and one for the pages of a
  // directory's index table.
  walk.Allocate((kMaxTreeLevels + 1) * kPageSize, static_cast<uint64_t>(sectorSize));
  uint8_t* buffers[kMaxTreeLevels + 1];
  for (uint32_t i = 0; i <= kMaxTreeLevels; ++i) buffers[i] = walk.Data() + i * kPageSize;
  freeInodeCount = inodeCount - CountSetBits(allocatedInodes.Bytes(), 0, inodeCount);
  // Backed extents in ascending first inode are also in used-index order.
  uint64_t used = 0;
  for (const auto& [firstInode, block] : extentOfInode) {
    ReadBlocks(block, kInodeExtentBytes / BlockSize(), extent.Data());
    for (uint32_t i = 0; i < kInodesPerExtent; ++i, ++used) {
      if (!allocatedInodes.Get(used)) continue;
      if (!ProcessInode(extent.Data() + i * kInodeSize, firstInode + i, buffers)) {
        ++freeInodeCount;
        allocatedInodes.Set(used, false);
        freeOnDiskInodes.Set(used, true);
      }
    }
  }
  freeOnDiskInodes.Init(0);
  if (CountSetBits(allocatedInodes.Bytes(), 0, inodeCount) + freeInodeCount != inodeCount)
    throw CorruptInodeBitmap(OV_PLACE("DoReadControlStructures"));
  // Every inode is linked by as many names as its link count says: jfs_fsck
  // reports any other count, and an entry naming a free inode.
  for (int64_t unmatched : unmatchedLinks_)
    if (unmatched != 0) throw InconsistentLinkCount(OV_PLACE("DoReadControlStructures"));
  std::vector<int64_t>().swap(unmatchedLinks_);

  const uint64_t m = usedPair.CountSet(0, blockCount);
  freeBlocks = blockCount - m;
  const uint64_t pages =
      directoryPages + xtreePages + inodeMapPages.size() + secondaryMapNodes.size();
  if (m != metadataBlocks + dataBlocks +
               uint64_t{kInodeExtentBytes / BlockSize()} * extentOfInode.size() +
               pages * BlocksPerPage())
    throw CorruptBlockBitmap(OV_PLACE("DoReadControlStructures"));
  // A volume in use is held to the maps its replay rebuilt, which a copy's
  // maps and a fix-up's replay start from; maps left dirty are not compared.
  if (MapsCurrent()) {
    CompareWithDiskMap();
    CheckInodeMapControls();
  }
  fileCount = statistics.regularFiles;
  directoryCount = statistics.directories;
  checked = true;
}

bool JFSProcessor::CountLink(uint64_t inode) {
  const uint64_t extent = inode / kInodesPerExtent;
  if (extent >= backedExtents.Count() || !backedExtents.Get(extent)) return false;
  const uint64_t r = InoSrc2Used(inode);
  if (r < unmatchedLinks_.size()) --unmatchedLinks_[r];
  return true;
}

void JFSProcessor::CompareWithDiskMap() {
  std::vector<int8_t> roots;
  LoadBitmap(diskBlockMap, &roots);
  const uint8_t* disk = diskBlockMap.Bytes();
  const uint8_t* a = usedBlocks.Bytes();
  const uint8_t* b = treeBlocks.Bytes();
  const uint64_t wholeBytes = blockCount / 8;
  for (uint64_t i = 0; i < wholeBytes; ++i)
    if (disk[i] != (a[i] | b[i])) throw CorruptBlockBitmap(OV_PLACE("CompareWithDiskMap"));
  for (uint64_t i = wholeBytes * 8; i < blockCount; ++i)
    if (diskBlockMap.Get(i) != (usedBlocks.Get(i) || treeBlocks.Get(i)))
      throw CorruptBlockBitmap(OV_PLACE("CompareWithDiskMap"));
  CheckBlockMapControl(diskBlockMap, roots);
  diskBlockMap.Init(0);
}

void JFSProcessor::GetBitmap(Bitmap* used) {
  if (!checked) DoReadControlStructures();
  const uint64_t bytes = std::min(usedBlocks.StorageBytes(), treeBlocks.StorageBytes());
  uint8_t* out = usedBlocks.Bytes();
  const uint8_t* tree = treeBlocks.Bytes();
  for (uint64_t i = 0; i < bytes; ++i) out[i] |= tree[i];
  usedBlocks.Swap(*used);
}

}  // namespace resizer
