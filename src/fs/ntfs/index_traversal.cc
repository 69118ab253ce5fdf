// The index walk shared by the file listing, the page-file list and the
// removal of excluded files from indexes.
#include "fs/ntfs/index_traversal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/update_sequence.h"

namespace resizer::ntfs {

namespace {

// Feeds a visitor the entries of one index, first from the root and then from the blocks its
// bitmap marks, in block order rather than key order. Each node is checked before its entries are
// passed on, and its sub-node VCNs are ticked off against the bitmap. NextBuffer is called before
// entries can be overwritten, so a visitor has to copy what it keeps. The final comparison of
// reached and marked blocks comes after the last entry, so a visitor's results count only once
// TraverseIndex has returned without throwing.
[[noreturn]] void RaiseCorruptIndex(const Common::ErrorPlace& place) {
  throw CorruptIndex(place);
}

// Calls the traverser for every entry of the node whose header is at
// `header`, the last entry included. The node was checked.
void VisitNode(IndexTraverser& traverser, int64_t vcn, const uint8_t* header) {
  // The loop has no bounds tests of its own: it relies on CheckIndexRoot or CheckIndexBuffer
  // having run on this node.
  const uint8_t* e = header + Common::LoadLe32(header);
  for (;;) {
    traverser.ProcessRecord(vcn, e);
    // The flag is tested after the call, so the visitor also sees the last entry, which may hold a
    // sub-node.
    if (Common::LoadLe32(e + kEntryFlagsOffset) & kIndexEntryLast) return;
    e += Common::LoadLe16(e + kEntryLengthOffset);
  }
}

}  // namespace

bool IndexBlockHeaderValid(uint8_t* block, uint64_t expectedVcn, uint32_t blockBytes) {
  // The stored VCN must match the place the block was read from, which catches a block that
  // belongs elsewhere.
  if (std::memcmp(block, "INDX", 4) != 0 || Common::LoadLe64(block + 0x10) != expectedVcn)
    return false;
  const uint32_t arrayEnd =
      Common::LoadLe16(block + kRecUsaOffset) + 2u * Common::LoadLe16(block + kRecUsaCount);
  // The first entry's offset counts from the node header, so the header's position is added before
  // comparing. An array ending at 58 allows entries at 64 but not at 56. The sum is 64-bit so that
  // a huge offset cannot wrap.
  if (uint64_t{Common::LoadLe32(block + kIndexBufferHeader)} + kIndexBufferHeader < arrayEnd)
    return false;
  // Runs last because it changes the block in place; the entries can be read only after it.
  return UnpatchRecord(block, kIndexUsaMinimum, blockBytes);
}

void TraverseIndex(NTFSProcessor& processor, File& file, const char16_t* name, uint32_t nameLength,
                   IndexTraverser& traverser) {
  FileRecord* holder = nullptr;
  uint8_t* root = file.FindAttr(&holder, kAttrIndexRoot, 0, name, nameLength);
  if (root == nullptr) throw CorruptIndex(OV_PLACE("TraverseIndex"));
  std::vector<uint64_t> children;
  // Collects the root's sub-node VCNs by value, so they outlive the root's buffer and can be
  // tested once the bitmap is loaded.
  const uint64_t subNodes = processor.CheckIndexRoot(root, &children);
  traverser.ProcessAttribute(root);
  const uint8_t* value = AttrValue(root);
  const uint32_t blockBytes = Common::LoadLe32(value + 8);
  const uint32_t unitsPerBlock = value[0x0C];
  const uint32_t ss = static_cast<uint32_t>(processor.sectorSize);
  const uint32_t sectorsPerBlock = blockBytes / ss;
  VisitNode(traverser, -1, value + 0x10);
  // A root without sub-nodes is the whole index, so no allocation or bitmap is looked up.
  if (subNodes == 0) {
    traverser.NextBuffer();
    return;
  }
  // Looking up the allocation may load other records over the root.
  if (file.HasList()) traverser.NextBuffer();
  uint8_t* allocation = file.FindAttr(&holder, kAttrIndexAllocation, 0, name, nameLength);
  if (allocation == nullptr || !AttrNonResident(allocation) || AttrFlags(allocation) != 0)
    throw CorruptIndex(OV_PLACE("TraverseIndex"));
  traverser.ProcessAttribute(allocation);
  StoredRunlist runlist;
  const uint64_t bytes = processor.LoadRunlist(runlist, file, kAttrIndexAllocation, name,
                                               nameLength, &RaiseCorruptIndex);
  if (bytes == 0 || bytes % blockBytes != 0) throw CorruptIndex(OV_PLACE("TraverseIndex"));
  const uint64_t blocks = bytes / blockBytes;
  uint8_t* bitmapAttr = file.FindAttr(&holder, kAttrBitmap, 0, name, nameLength);
  if (bitmapAttr == nullptr) throw CorruptIndex(OV_PLACE("TraverseIndex"));
  traverser.ProcessAttribute(bitmapAttr);
  Bitmap used;
  processor.LoadBitmap(used, blocks, true, file, kAttrBitmap, name, nameLength, &RaiseCorruptIndex);
  const uint64_t inUse = CountSetBits(used.Bytes(), 0, blocks);
  if (inUse == 0) throw CorruptIndex(OV_PLACE("TraverseIndex"));
  // The walk reads the blocks the index bitmap marks; a bitmap that leaves
  // out a block the tree uses would drop its entries unseen. Every sub-node
  // must be a marked block reached once, and every marked block reached.
  Bitmap reached;
  reached.Init(blocks);
  const auto reach = [&](const std::vector<uint64_t>& vcns) {
    for (uint64_t vcn : vcns) {
      // VCNs advance by `unitsPerBlock` from block to block: with 4 units, VCN 12 is block 3.
      const uint64_t node = vcn / unitsPerBlock;
      // The range test has to come first, as it guards both bitmap lookups. A block already
      // reached would have two parents or be part of a loop.
      if (node >= blocks || !used.Get(node) || reached.Get(node))
        throw CorruptIndex(OV_PLACE("TraverseIndex"));
      reached.Set(node, true);
    }
  };
  reach(children);
  // The buffer holds no more blocks than are in use, and at least one even if a block is larger
  // than the chunk size.
  const uint64_t chunk =
      std::max<uint64_t>(1, std::min<uint64_t>(inUse, NTFSProcessor::kChunkBytes / blockBytes));
  RawBuffer buffer;
  buffer.Allocate(chunk * blockBytes, ss);
  uint64_t b = 0;
  while (b < blocks) {
    if (!used.Get(b)) {
      ++b;
      continue;
    }
    // Extends the run over consecutive marked blocks up to the buffer's size, so they are read in
    // one go. With blocks 0, 1 and 3 marked, the reads are 0 to 1 and then 3.
    uint64_t e = b;
    while (e < blocks && e - b < chunk && used.Get(e)) ++e;
    processor.ReadRunlistSectors(buffer.Data(), runlist, b * sectorsPerBlock,
                                 (e - b) * sectorsPerBlock);
    for (uint64_t k = b; k < e; ++k) {
      uint8_t* block = buffer.Data() + (k - b) * blockBytes;
      const uint64_t vcn = k * unitsPerBlock;
      if (!IndexBlockHeaderValid(block, vcn, blockBytes))
        throw CorruptIndex(OV_PLACE("TraverseIndex"));
      // The list is reused, and CheckIndexBuffer fills it for this block; leftover VCNs would be
      // refused by `reach` as duplicates.
      children.clear();
      processor.CheckIndexBuffer(block + kIndexBufferHeader, blockBytes - kIndexBufferHeader,
                                 unitsPerBlock, &children);
      reach(children);
      VisitNode(traverser, static_cast<int64_t>(vcn), block + kIndexBufferHeader);
    }
    // Called before the next read overwrites the buffer, and after the final run too.
    traverser.NextBuffer();
    b = e;
  }
  // `reach` accepts only marked blocks and each once, so equal counts mean that no marked block
  // lacks a parent.
  if (CountSetBits(reached.Bytes(), 0, blocks) != inUse)
    throw CorruptIndex(OV_PLACE("TraverseIndex"));
}

}  // namespace resizer::ntfs
