// Checking an HFS Plus allocation file against the extents that use blocks.
//
// A copy moves only the blocks the allocation file marks, so a block of a
// file's fork that it leaves out would be lost without a word. Every extent
// that can hold data is visited: the special files' forks in the volume
// header, the data and resource forks of every file record of the catalog's
// leaves, every record of the extents overflow file (which holds the
// later extents of forks with more than eight), and the fork-data and
// extents records of the attributes file (large extended attributes keep
// their values in forks of their own). Each must lie in the volume and be
// marked used.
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

void HFSPlusProcessor::CheckExtentsUsed(const uint8_t* extents, const Bitmap& used) {
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
    const Extent e = ExtentAt(extents, i);
    if (e.count == 0) break;
    if (!ExtentInVolume(e, Bounds())) OV_HFS_DAMAGE(kBadExtent);
    if (CountSetBits(used.Bytes(), e.start, uint64_t{e.start} + e.count) != e.count)
      throw CorruptBlockBitmap(OV_PLACE("CheckAllocation"));
  }
}

void HFSPlusProcessor::CheckLeavesUsed(HFSPlusBTree& tree, const Bitmap& used) {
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
        CheckExtentsUsed(data, used);
      } else if (tree.fileId == kAttributesFileId) {
        CheckAttributeRecordUsed(data, r.DataBytes(), used);
      } else if (r.DataBytes() >= 2 && Common::LoadBe16(data) == kFileRecord) {
        if (r.DataBytes() < kFileRecordBytes) OV_HFS_DAMAGE(kBadRecordOffset);
        CheckExtentsUsed(data + kFileRecordDataFork + kForkExtents, used);
        CheckExtentsUsed(data + kFileRecordResourceFork + kForkExtents, used);
      }
    }
    next = d.forward;
  }
}

void HFSPlusProcessor::CheckAttributeRecordUsed(const uint8_t* data, uint64_t bytes,
                                                const Bitmap& used) {
  if (bytes < 4) OV_HFS_DAMAGE(kBadRecordOffset);
  const uint32_t type = Common::LoadBe32(data);
  if (type == kAttrRecordForkData) {
    if (bytes < kAttrRecordBody + kForkBytes) OV_HFS_DAMAGE(kBadRecordOffset);
    CheckExtentsUsed(data + kAttrRecordBody + kForkExtents, used);
  } else if (type == kAttrRecordExtents) {
    if (bytes < kAttrRecordBody + kExtentsPerRecord * kExtentBytes) OV_HFS_DAMAGE(kBadRecordOffset);
    CheckExtentsUsed(data + kAttrRecordBody, used);
  }
}

void HFSPlusProcessor::CheckAllocation(const Bitmap& used) {
  for (const uint8_t* fork : {header.extentsFork, header.allocationFork, header.catalogFork,
                              header.attributesFork, header.startupFork})
    CheckExtentsUsed(fork + kForkExtents, used);
  CheckLeavesUsed(catalogTree, used);
  if (extentsTree.depth != 0) CheckLeavesUsed(extentsTree, used);
  if (HasAttributesFile() && attributesTree.depth != 0) CheckLeavesUsed(attributesTree, used);
}

}  // namespace resizer
