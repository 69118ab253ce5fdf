// Checking an HFS Plus allocation file against the extents that use blocks.
//
// A copy moves only the blocks the allocation file marks, so a block of a
// file's fork that it leaves out would be lost without a word; and a
// free-block count in the volume header that is not the bitmap's is damage
// fsck.hfsplus names and repairs. Every
// extent that can hold data is visited: the special files' forks in the
// volume header, the data and resource forks of every file record of the
// catalog's leaves, every record of the extents overflow file (which holds
// the later extents of forks with more than eight), and the fork-data and
// extents records of the attributes file (large extended attributes keep
// their values in forks of their own). Each must lie in the volume and
// share no block with another; they, the boot blocks and header, the
// alternate header at the end and the journal must be marked.
#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/hfsplus/hfsplus_damage.h"
#include "fs/hfsplus/hfsplus_node.h"
#include "fs/hfsplus/hfsplus_processor.h"

namespace resizer {

using namespace hfsplus;

namespace {

constexpr uint32_t kFileRecordResourceFork = 168;

}  // namespace

// A fork of a file or attribute: its extents used from the first, mapping
// its total blocks (all of them unless the extents overflow file holds
// more), which hold its logical size.
void HFSPlusProcessor::CheckRecordFork(const uint8_t* fork, Bitmap& used) {
  const uint8_t* extents = fork + kForkExtents;
  if (!ExtentsUsedFromFirst(extents)) OV_HFS_DAMAGE(kBadExtent);
  uint64_t mapped = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) mapped += ExtentAt(extents, i).count;
  const uint64_t total = Common::LoadBe32(fork + kForkTotalBlocks);
  const bool full = ExtentAt(extents, kExtentsPerRecord - 1).count != 0;
  if (full ? mapped > total : mapped != total) OV_HFS_DAMAGE(kBadExtent);
  if (Common::LoadBe64(fork + kForkLogicalSize) > total * BlockBytes()) OV_HFS_DAMAGE(kBadExtent);
  CheckExtentsUsed(extents, used);
}

void HFSPlusProcessor::CheckExtentsUsed(const uint8_t* extents, Bitmap& used) {
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
    const Extent e = ExtentAt(extents, i);
    if (e.count == 0) break;
    if (!ExtentInVolume(e, Bounds())) OV_HFS_DAMAGE(kBadExtent);
    // Two forks that share a block lose each other's data on the first write.
    if (CountSetBits(used.Bytes(), e.start, uint64_t{e.start} + e.count) != 0)
      OV_HFS_DAMAGE(kBadExtent);
    used.SetRange(e.start, uint64_t{e.start} + e.count, true);
  }
}

void HFSPlusProcessor::CheckLeavesUsed(HFSPlusBTree& tree, Bitmap& used) {
  RawBuffer buffer;
  buffer.Allocate(tree.nodeSize, static_cast<uint64_t>(sectorSize));
  const Common::ByteSpan node = Common::Bytes(buffer.Data(), tree.nodeSize);
  uint32_t next = Common::LoadBe32(tree.headerRecord + kBtFirstLeaf);
  // The leaves form one forward chain; a chain longer than the tree loops.
  for (uint64_t walked = 0; next != 0; ++walked) {
    if (walked >= tree.totalNodes) OV_HFS_DAMAGE(kBadDescriptor);
    ReadBTreeNode(tree, next, buffer.Data(), true);
    NodeDescriptor d;
    if (!DecodeNodeDescriptor(node, &d) || d.kind != kLeafNode) OV_HFS_DAMAGE(kBadDescriptor);
    for (uint16_t i = 0; i < d.records; ++i) {
      NodeRecord r;
      if (!DecodeNodeRecord(node, d.records, i, &r)) OV_HFS_DAMAGE(kBadRecordOffset);
      const uint8_t* data = buffer.Data() + r.dataOffset;
      if (tree.fileId == kExtentsFileId) {
        if (r.DataBytes() < kExtentsPerRecord * kExtentBytes) OV_HFS_DAMAGE(kBadOverflowExtents);
        if (!ExtentsUsedFromFirst(data)) OV_HFS_DAMAGE(kBadOverflowExtents);
        CheckExtentsUsed(data, used);
      } else if (tree.fileId == kAttributesFileId) {
        CheckAttributeRecordUsed(data, r.DataBytes(), used);
      } else if (r.DataBytes() >= 2 && Common::LoadBe16(data) == kFileRecord) {
        if (r.DataBytes() < kFileRecordBytes) OV_HFS_DAMAGE(kBadRecordOffset);
        CheckRecordFork(data + kFileRecordDataFork, used);
        CheckRecordFork(data + kFileRecordResourceFork, used);
      }
    }
    next = d.forward;
  }
}

void HFSPlusProcessor::CheckAttributeRecordUsed(const uint8_t* data, uint64_t bytes, Bitmap& used) {
  if (bytes < 4) OV_HFS_DAMAGE(kBadRecordOffset);
  const uint32_t type = Common::LoadBe32(data);
  if (type == kAttrRecordForkData) {
    if (bytes < kAttrRecordBody + kForkBytes) OV_HFS_DAMAGE(kBadRecordOffset);
    CheckRecordFork(data + kAttrRecordBody, used);
  } else if (type == kAttrRecordExtents) {
    if (bytes < kAttrRecordBody + kExtentsPerRecord * kExtentBytes) OV_HFS_DAMAGE(kBadRecordOffset);
    if (!ExtentsUsedFromFirst(data + kAttrRecordBody)) OV_HFS_DAMAGE(kBadExtent);
    CheckExtentsUsed(data + kAttrRecordBody, used);
  }
}

void HFSPlusProcessor::CheckAllocation(const Bitmap& marked) {
  // The blocks the volume's structures use: the boot blocks and header, the
  // blocks that hold the last 1024 bytes of the partition (the alternate
  // header and the sector after it), then every extent.
  Bitmap used;
  used.Init(blockCount);
  const uint64_t block = BlockBytes();
  used.SetRange(0, std::min<uint64_t>(Bounds().firstUsable, blockCount), true);
  const uint64_t end = size * static_cast<uint64_t>(sectorSize);
  for (uint64_t b = (end - 1024) / block; b < blockCount && b * block < end; ++b) used.Set(b, true);
  for (const uint8_t* fork : {header.extentsFork, header.allocationFork, header.catalogFork,
                              header.attributesFork, header.startupFork})
    CheckExtentsUsed(fork + kForkExtents, used);
  CheckLeavesUsed(catalogTree, used);
  if (extentsTree.depth != 0) CheckLeavesUsed(extentsTree, used);
  if (HasAttributesFile() && attributesTree.depth != 0) CheckLeavesUsed(attributesTree, used);
  // The journal's info block and ring, found through the header, are used
  // whether or not catalog files (".journal") also name them.
  if (journalInfoBlock != 0) {
    if (journalInfoBlock >= blockCount) OV_HFS_DAMAGE(kBadJournalInfo);
    used.Set(journalInfoBlock, true);
    const JournalInfo& info = GetJournal().Info();
    if (info.size != 0) {
      const uint64_t first = info.offset / block, last = (info.offset + info.size - 1) / block;
      if (info.offset % block != 0 || last >= blockCount) OV_HFS_DAMAGE(kJournalOutside);
      used.SetRange(first, last + 1, true);
    }
  }
  // A block in use left unmarked would be lost by a copy and handed out
  // again by the driver. A block marked that nothing uses is only leaked
  // space: xorriso's hybrid volumes have some, and the driver mounts them.
  for (uint64_t w = 0; w * 64 < blockCount; ++w) {
    if ((used.Word(w * 64) & ~marked.Word(w * 64)) != 0)
      throw CorruptBlockBitmap(OV_PLACE("CheckAllocation"));
  }
  // The header's free-block count is the bitmap's.
  if (blockCount - CountSetBits(marked.Bytes(), 0, blockCount) != header.freeBlocks)
    OV_HFS_DAMAGE(kBadAllocationFile);
}

}  // namespace resizer
