// Removing the entries of excluded files from an index that spans index
// blocks (directories, and the object-id and reparse-point views): the kept
// entries are gathered in key order, packed into a new tree and written
// over the blocks of the existing allocation, with the index bitmap and the
// root rewritten to match.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "common/byte_order.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/index_rebuild.h"
#include "fs/ntfs/index_traversal.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/update_sequence.h"

namespace resizer {

using namespace ntfs;

namespace {

// Two passes run over a file's indexes: a calculation that adds up the sectors the removal will
// account for, and the removal itself. The removal walks the old tree with a visitor that copies
// the kept entries and notes whether one is excluded; if none is, it only advances the progress
// count. Otherwise the items are put in key order, PackIndex assigns each a level, and the levels
// are turned into numbered nodes. Blocks below the root are written first, then the bitmap, then
// the root. Damage found in the old index is thrown as CorruptIndex.
[[noreturn]] void RaiseCorruptIndex(const Common::ErrorPlace& place) {
  throw CorruptIndex(place);
}

using ReferenceOf = uint64_t (*)(const uint8_t* entry);

// A directory entry starts with the reference of the file it names, so no offset has to be
// followed.
uint64_t FileRefFromFileName(const uint8_t* entry) {
  return Common::LoadLe64(entry);
}

// The reference opens the entry's data part, which is located by the offset and length in the
// entry's first four bytes.
uint64_t FileRefFromObjectId(const uint8_t* entry) {
  const uint32_t dataOffset = Common::LoadLe16(entry);
  const uint32_t dataLength = Common::LoadLe16(entry + 2);
  const uint32_t length = Common::LoadLe16(entry + kEntryLengthOffset);
  const uint32_t keyLength = Common::LoadLe16(entry + kEntryKeyLengthOffset);
  // The data must begin after the header and key, end inside the entry and hold the eight bytes
  // read below. Testing `length < dataOffset` first keeps the unsigned subtraction from wrapping:
  // length 32 with offset 40 would otherwise leave a huge remainder.
  if (dataOffset < keyLength + kIndexEntryHeader || length < dataOffset ||
      length - dataOffset < dataLength || dataLength < 8)
    throw CorruptIndex(OV_PLACE("FileRefFromObjectId"));
  return Common::LoadLe64(entry + dataOffset);
}

// Here the reference is part of the key, behind a four-byte tag: the key starts at 16, so the
// reference runs from 20 to 28 and needs a key of at least 12 bytes.
uint64_t FileRefFromReparsePoint(const uint8_t* entry) {
  if (Common::LoadLe16(entry + kEntryKeyLengthOffset) < 12)
    throw CorruptIndex(OV_PLACE("FileRefFromReparsePoint"));
  return Common::LoadLe64(entry + 20);
}

// One gathered entry.
struct IndexItem {
  int64_t node;   // VCN of the block holding it, -1 for the root
  int64_t child;  // sub-node VCN, -1 when none
  // Marks a node's closing entry, which can still point to a sub-node. It is not copied, since
  // FillNode writes a new one for each node.
  bool last;
  // False for last entries as well as excluded ones. Such items stay in the list because their
  // sub-nodes still have to be walked.
  bool kept;
  uint32_t size;    // length without the sub-node VCN (kept entries)
  // An offset rather than a pointer, because the copy moves when its vector grows.
  size_t data = 0;  // where its bytes are in the gathered copy
};

class DeleteFromIndexTraverser : public IndexTraverser {
 public:
  DeleteFromIndexTraverser(ReferenceOf reference, NTFSProcessor& processor)
      : reference_(reference), processor_(processor) {}

  void ProcessAttribute(const uint8_t* a) override {
    if (AttrType(a) == kAttrIndexAllocation) allocationBytes = AttrDataSize(a);
    if (AttrType(a) == kAttrBitmap) bitmapNonResident = AttrNonResident(a);
  }
  // Notes each entry in the order of the walk and copies the kept ones, because the walk's buffer
  // is reused after NextBuffer.
  void ProcessRecord(int64_t vcn, const uint8_t* entry) override {
    IndexItem item{};
    item.node = vcn;
    const uint32_t flags = Common::LoadLe32(entry + kEntryFlagsOffset);
    const uint32_t length = Common::LoadLe16(entry + kEntryLengthOffset);
    // The sub-node VCN fills the last eight bytes of an entry, so its place depends on the entry's
    // length.
    item.child = (flags & kIndexEntrySubNode)
                     ? static_cast<int64_t>(Common::LoadLe64(entry + length - 8))
                     : -1;
    item.last = (flags & kIndexEntryLast) != 0;
    // Last entries are handled first because they have no key from which `reference_` could read a
    // file. A node has exactly one, so counting them counts the nodes, root included.
    if (item.last) {
      ++nodes;
    } else if (processor_.Kept(RecordNumber(reference_(entry)))) {
      item.kept = true;
      // The old VCN is cut off because the entry may land on another level; FillNode appends a new
      // one where needed. An entry of 96 bytes with a sub-node is stored as 88.
      item.size = length - ((flags & kIndexEntrySubNode) ? 8 : 0);
      item.data = bytes.size();
      bytes.insert(bytes.end(), entry, entry + item.size);
    } else {
      deletion = true;
    }
    items.push_back(item);
  }

  std::vector<IndexItem> items;
  std::vector<uint8_t> bytes;
  uint64_t nodes = 0;
  uint64_t allocationBytes = 0;
  bool bitmapNonResident = false;
  bool deletion = false;

 private:
  ReferenceOf reference_;
  NTFSProcessor& processor_;
};

// The kept items in key order: the old tree walked in order from the root.
std::vector<size_t> InOrder(const std::vector<IndexItem>& items) {
  std::map<int64_t, std::pair<size_t, size_t>> nodes;
  for (size_t i = 0; i < items.size(); ++i) {
    auto [it, fresh] = nodes.try_emplace(items[i].node, i, i + 1);
    if (!fresh) {
      // A node's items must be consecutive, so its range can only grow by the next index: items 4
      // and 5 give the range 4 to 6, and a later item 8 of the same node is refused.
      if (it->second.second != i) throw CorruptIndex(OV_PLACE("DeleteFilesFromIndex"));
      it->second.second = i + 1;
    }
  }
  std::vector<size_t> order;
  std::map<int64_t, bool> visited;
  size_t count = 0;
  // (next item of the node, end of the node)
  std::vector<std::pair<size_t, size_t>> stack;
  // Refuses a sub-node that was not gathered or was already entered, so a loop between nodes
  // cannot keep the walk going.
  auto enter = [&](int64_t vcn) {
    auto it = nodes.find(vcn);
    if (it == nodes.end() || visited[vcn]) throw CorruptIndex(OV_PLACE("DeleteFilesFromIndex"));
    visited[vcn] = true;
    stack.push_back(it->second);
  };
  enter(-1);
  // An item is taken once its sub-node has been walked.
  std::vector<bool> descended(items.size(), false);
  while (!stack.empty()) {
    auto& [next, end] = stack.back();
    if (next == end) {
      stack.pop_back();
      continue;
    }
    const size_t i = next;
    // Keys in a sub-node sort before the entry that points to it, so the child is walked first
    // while `next` stays on this item. `enter` may move the stack's storage, so `next` and `end`
    // must not be used after it.
    if (items[i].child >= 0 && !descended[i]) {
      descended[i] = true;
      enter(items[i].child);
      continue;
    }
    ++next;
    ++count;
    // Excluded items drop out only here, after their sub-nodes have given up their own kept
    // entries.
    if (items[i].kept) order.push_back(i);
  }
  // Items left over belong to nodes the root does not lead to. Two blocks that point only at each
  // other would satisfy the reach count in TraverseIndex but are caught here.
  if (count != items.size()) throw CorruptIndex(OV_PLACE("DeleteFilesFromIndex"));
  return order;
}

// A node of the new tree: the positions (in key order) of its entries and
// the node numbers of its children (one per entry and one for its last
// entry, or none in a leaf).
struct NewNode {
  // These index `order`, not the gathered items, so FillNode goes through both.
  std::vector<size_t> entries;
  // Numbers count the nodes below the root from 0 and become VCNs only in FillNode.
  std::vector<int64_t> children;
};

// The nodes of the new tree: the root first, then each lower level's nodes
// in key order.
std::vector<NewNode> BuildNodes(const IndexLayout& layout) {
  const size_t n = layout.levels.size();
  // levelNodes[g]: the nodes of level g in key order.
  std::vector<std::vector<NewNode>> levelNodes(layout.rootLevel + 1);
  // An entry of a higher level closes the current node of level g. Levels 0 0 1 0 1 0 with root
  // level 1 give the leaves {0,1}, {3} and {5} and the root {2,4}, whose children are 0, 1 and 2.
  for (uint32_t g = 0; g <= layout.rootLevel; ++g) {
    NewNode current;
    for (size_t i = 0; i < n; ++i) {
      if (layout.levels[i] == g) {
        current.entries.push_back(i);
      } else if (layout.levels[i] > g && g < layout.rootLevel) {
        levelNodes[g].push_back(std::move(current));
        current = NewNode();
      }
    }
    // The node after the last separator has nothing to close it, so it is added here. This also
    // yields an empty root when no entry is kept.
    levelNodes[g].push_back(std::move(current));
  }
  std::vector<NewNode> out;
  out.push_back(std::move(levelNodes[layout.rootLevel][0]));
  // Nodes are numbered top down; block numbers count from the level below
  // the root.
  std::vector<int64_t> firstNumber(layout.rootLevel + 1, 0);
  int64_t number = 0;
  // Numbers must follow the order of `out`, as number k is later written to block k from `out[k +
  // 1]`. With two nodes on level 1 under a level 2 root, those get 0 and 1 and the leaves start at
  // 2.
  for (uint32_t g = layout.rootLevel; g-- > 0;) {
    firstNumber[g] = number;
    number += static_cast<int64_t>(levelNodes[g].size());
  }
  auto link = [&](NewNode& node, uint32_t g, int64_t& nextChild) {
    if (g == 0) return;
    // `nextChild` runs on from one node to the next on the same level, so each child gets exactly
    // one parent. The extra round is for the last entry's child.
    for (size_t k = 0; k <= node.entries.size(); ++k) node.children.push_back(nextChild++);
  };
  int64_t rootChild = layout.rootLevel > 0 ? firstNumber[layout.rootLevel - 1] : 0;
  link(out[0], layout.rootLevel, rootChild);
  for (uint32_t g = layout.rootLevel; g-- > 0;) {
    int64_t nextChild = g > 0 ? firstNumber[g - 1] : 0;
    for (NewNode& node : levelNodes[g]) {
      link(node, g, nextChild);
      out.push_back(std::move(node));
    }
  }
  return out;
}

// Writes the entries of `node` after the node header at `header`; the bytes
// in use (header included). `vcnOf` turns a node number into its VCN.
uint32_t FillNode(uint8_t* header, uint32_t firstOffset, const NewNode& node,
                  const std::vector<size_t>& order, const DeleteFromIndexTraverser& gathered,
                  uint64_t unitsPerBlock) {
  uint32_t at = firstOffset;
  // A leaf is recognised by its empty child list, which decides both the VCNs and the header flag.
  const bool branch = !node.children.empty();
  auto put = [&](const uint8_t* source, uint32_t size, bool last, size_t k) {
    uint8_t* e = header + at;
    if (source != nullptr) std::memcpy(e, source, size);
    // The copied flags still describe the old position, so the sub-node bit is cleared and set
    // again only in a branch node.
    uint32_t flags = Common::LoadLe32(e + kEntryFlagsOffset) & ~kIndexEntrySubNode;
    if (last) flags = kIndexEntryLast;
    uint32_t length = size;
    if (branch) {
      // The VCN goes directly behind the stored entry, in the eight bytes PackIndex charges above
      // level 0. With 4 units per block, child 3 becomes VCN 12.
      Common::StoreLe64(e + size, static_cast<uint64_t>(node.children[k]) * unitsPerBlock);
      flags |= kIndexEntrySubNode;
      length += 8;
    }
    Common::StoreLe32(e + kEntryFlagsOffset, flags);
    Common::StoreLe16(e + kEntryLengthOffset, static_cast<uint16_t>(length));
    at += length;
  };
  for (size_t k = 0; k < node.entries.size(); ++k) {
    const IndexItem& item = gathered.items[order[node.entries[k]]];
    put(gathered.bytes.data() + item.data, item.size, false, k);
  }
  // `put` reads the flags back even without a source, and the entry's other fields are not set, so
  // the header has to be zero first.
  std::memset(header + at, 0, kIndexEntryHeader);
  put(nullptr, kIndexEntryHeader, true, node.entries.size());
  header[0x0C] = branch ? 1 : 0;
  // Both values count from the node header, not from the start of the block or attribute. The
  // allocated size at +8 is left to the caller, as it differs between blocks and the root.
  Common::StoreLe32(header, firstOffset);
  Common::StoreLe32(header + 4, at);
  return at;
}

// Writes the nodes below the root to the first blocks of the allocation and
// marks exactly those in the index bitmap.
void WriteIndexBlocks(NTFSProcessor& p, File& file, const char16_t* name, uint32_t nameLength,
                      const std::vector<NewNode>& nodes, const std::vector<size_t>& order,
                      const DeleteFromIndexTraverser& gathered, uint64_t newNodes,
                      uint32_t blockBytes, uint64_t unitsPerBlock) {
  StoredRunlist runlist;
  const uint64_t bytes =
      p.LoadRunlist(runlist, file, kAttrIndexAllocation, name, nameLength, &RaiseCorruptIndex);
  if (bytes == 0 || bytes % blockBytes != 0) throw CorruptIndex(OV_PLACE("DeleteFilesFromIndex"));
  const uint64_t blocks = bytes / blockBytes;
  // Tested before the first block is written, so a tree that does not fit leaves the allocation
  // untouched.
  if (blocks < newNodes)
    ThrowInternal("Internal error: index buffers exceed index allocation size",
                  OV_PLACE("DeleteFilesFromIndex"));
  const uint32_t ss = static_cast<uint32_t>(p.sectorSize);
  const uint32_t blockSectors = blockBytes / ss;
  // Old blocks the new tree does not rewrite count as written.
  const uint64_t oldBlocks = gathered.nodes - 1;
  if (oldBlocks > newNodes) p.writtenSectors += uint64_t{blockSectors} * (oldBlocks - newNodes);
  RawBuffer buffer;
  buffer.Allocate(blockBytes, ss);
  const uint32_t count = blockBytes / kUsaStride + 1;
  // The first entry follows the update sequence array, rounded up to 8. With 4096-byte blocks, a
  // 512-byte stride and the array at 40, `count` is 9, the array ends at 58 and entries start at
  // 64. This must agree with `usable` in DeleteFilesFromIndex.
  const uint32_t firstOffset = ((kIndexUsaMinimum + 2 * count + 7) & ~7u) - kIndexBufferHeader;
  for (uint64_t k = 0; k < newNodes; ++k) {
    uint8_t* b = buffer.Data();
    // The buffer is shared by all blocks, so without clearing, a shorter node would carry bytes of
    // the previous one.
    std::memset(b, 0, blockBytes);
    std::memcpy(b, "INDX", 4);
    Common::StoreLe16(b + kRecUsaOffset, kIndexUsaMinimum);
    Common::StoreLe16(b + kRecUsaCount, static_cast<uint16_t>(count));
    Common::StoreLe64(b + 0x10, k * unitsPerBlock);
    Common::StoreLe32(b + kIndexBufferHeader + 8, blockBytes - kIndexBufferHeader);
    // Index 0 is the root, so block k takes node k + 1.
    FillNode(b + kIndexBufferHeader, firstOffset, nodes[k + 1], order, gathered, unitsPerBlock);
    // Comes after all content is in place, because it puts the update sequence over the finished
    // block.
    PatchRecord(b);
    p.WriteRunlistSectors(b, runlist, k * blockSectors, blockSectors);
    p.progress.Advance(p.writtenSectors);
  }
  Bitmap used;
  used.Init(blocks);
  // When everything fits in the root, `newNodes` is 0: no block is written and the bitmap ends up
  // clear.
  used.SetRange(0, newNodes, true);
  p.SaveBitmap(used, 0x00, false, file, kAttrBitmap, name, nameLength, &RaiseCorruptIndex);
}

}  // namespace

// The same indexes are chosen here as in DeleteFilesFromIndexes; the two must stay in step for the
// estimate to match the work.
void NTFSProcessor::CalculateDeleteFilesFromIndexes(File& file) {
  CalculateDeleteFilesFromIndex(file, u"$I30", 4);
  const uint64_t n = file.Base().Number();
  if (n == objIdRecord_) CalculateDeleteFilesFromIndex(file, u"$O", 2);
  if (n == reparseRecord_) CalculateDeleteFilesFromIndex(file, u"$R", 2);
}

void NTFSProcessor::CalculateDeleteFilesFromIndex(File& file, const char16_t* name,
                                                  uint32_t nameLength) {
  FileRecord* holder = nullptr;
  uint8_t* root = file.FindAttr(&holder, kAttrIndexRoot, 0, name, nameLength);
  if (root == nullptr) return;
  const bool directory = NamesEqual(name, nameLength, u"$I30", 4);
  CheckIndexRoot(root);
  const uint8_t* value = AttrValue(root);
  // Bit 0 of the node header's flags tells that the index has blocks below the root. Without it,
  // only the views add a record here.
  if (!(value[0x10 + 0x0C] & 1)) {
    if (!directory) exclusionSectors_ += sectorsPerRecord_;
    return;
  }
  exclusionSectors_ += sectorsPerRecord_;
  const uint32_t blockBytes = Common::LoadLe32(value + 8);
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  uint8_t* allocation = file.FindAttr(&holder, kAttrIndexAllocation, 0, name, nameLength);
  if (allocation == nullptr || !AttrNonResident(allocation) || AttrFlags(allocation) != 0 ||
      AttrDataSize(allocation) == 0 || AttrDataSize(allocation) % blockBytes != 0)
    throw CorruptIndex(OV_PLACE("CalculateDeleteFilesFromIndex"));
  const uint64_t blocks = AttrDataSize(allocation) / blockBytes;
  uint8_t* bitmapAttr = file.FindAttr(&holder, kAttrBitmap, 0, name, nameLength);
  if (bitmapAttr == nullptr) throw CorruptIndex(OV_PLACE("CalculateDeleteFilesFromIndex"));
  if (AttrNonResident(bitmapAttr)) {
    // One bitmap sector covers 8 * ss blocks, rounded up.
    const uint64_t f = (blocks + 8ull * ss - 1) / (8ull * ss);
    exclusionSectors_ += f;
    // Collects the padding to a whole cluster by powers of two, so that it can be summed for
    // different cluster sizes. For f = 3 the low bits of -3 are 101, adding 1 and 4: with 8-sector
    // clusters the padding is 5, and 3 + 5 = 8.
    for (uint32_t i = 0; i < 7; ++i) exclusionRounding_[i] += (0 - f) & (uint64_t{1} << i);
  } else {
    exclusionSectors_ += sectorsPerRecord_;
  }
  Bitmap used;
  LoadBitmap(used, blocks, true, file, kAttrBitmap, name, nameLength, &RaiseCorruptIndex);
  // Only marked blocks count, as the walk reads no others.
  const uint64_t inUse = CountSetBits(used.Bytes(), 0, blocks);
  if (inUse == 0) throw CorruptIndex(OV_PLACE("CalculateDeleteFilesFromIndex"));
  exclusionSectors_ += inUse * (blockBytes / ss);
}

void NTFSProcessor::DeleteFilesFromIndexes(File& file) {
  DeleteFilesFromIndex(file, u"$I30", 4, &FileRefFromFileName);
  const uint64_t n = file.Base().Number();
  if (n == objIdRecord_) DeleteFilesFromIndex(file, u"$O", 2, &FileRefFromObjectId);
  if (n == reparseRecord_) DeleteFilesFromIndex(file, u"$R", 2, &FileRefFromReparsePoint);
}

void NTFSProcessor::DeleteFilesFromIndex(File& file, const char16_t* name, uint32_t nameLength,
                                         uint64_t (*reference)(const uint8_t*)) {
  FileRecord* holder = nullptr;
  uint8_t* root = file.FindAttr(&holder, kAttrIndexRoot, 0, name, nameLength);
  if (root == nullptr) return;
  CheckIndexRoot(root);
  // What is needed from the root is read before TraverseIndex, whose lookups may load other
  // records over it.
  const bool large = (AttrValue(root)[0x10 + 0x0C] & 1) != 0;
  const uint8_t* value = AttrValue(root);
  const uint32_t blockBytes = Common::LoadLe32(value + 8);
  const uint64_t unitsPerBlock = value[0x0C];
  const uint32_t blockSectors = blockBytes / static_cast<uint32_t>(sectorSize);
  // The root may use its present space from the value on plus the free bytes of its record. A
  // length of 200 with the value at 32, in a record with 600 of 1024 bytes used, gives 168 + 424 =
  // 592.
  const uint64_t rootRoom = uint64_t{AttrLength(root)} - AttrValueOffset(root) +
                            Common::LoadLe32(holder->Data() + kRecAllocated) - holder->BytesInUse();
  DeleteFromIndexTraverser gathered(reference, *this);
  TraverseIndex(*this, file, name, nameLength, gathered);
  // Nothing is written, but the sectors are counted as if they were, so the progress moves on as
  // planned.
  if (!gathered.deletion) {
    writtenSectors += sectorsPerRecord_;
    if (large) {
      writtenSectors += uint64_t{blockSectors} * (gathered.nodes - 1);
      if (gathered.bitmapNonResident)
        writtenSectors += uint64_t{sectorsPerBlock} *
                          ((gathered.allocationBytes / blockBytes - 1) / sectorsPerBlock /
                               static_cast<uint32_t>(sectorSize) / 8 +
                           1);
      else
        writtenSectors += sectorsPerRecord_;
    }
    progress.Advance(writtenSectors);
    return;
  }
  const std::vector<size_t> order = InOrder(gathered.items);
  std::vector<uint32_t> sizes;
  sizes.reserve(order.size());
  for (size_t i : order) sizes.push_back(gathered.items[i].size);
  // The room left after the block header and update sequence array, rounded down to 8: 4096 - 40 -
  // 18 = 4038 gives 4032 with a 512-byte stride.
  const uint32_t usable = (blockBytes - 40 - 2 * (blockBytes / kUsaStride + 1)) & ~7u;
  IndexLayout layout;
  // An entry that cannot share a block with a last entry came from no valid
  // index: refuse before anything is written.
  if (!PackIndex(sizes, usable, rootRoom, &layout))
    throw CorruptIndex(OV_PLACE("DeleteFilesFromIndex"));
  if (!large && layout.nodes != 0)
    ThrowInternal("Internal error: index increased in size", OV_PLACE("DeleteFilesFromIndex"));
  const std::vector<NewNode> nodes = BuildNodes(layout);
  if (large) {
    WriteIndexBlocks(*this, file, name, nameLength, nodes, order, gathered, layout.nodes,
                     blockBytes, unitsPerBlock);
  }
  // The root last: it points at the blocks just written.
  root = file.FindAttr(&holder, kAttrIndexRoot, 0, name, nameLength);
  if (root == nullptr || AttrNonResident(root))
    ThrowInternal("Internal error: index root disappeared", OV_PLACE("DeleteFilesFromIndex"));
  // PackIndex accepted the root only if its entries plus 32 bytes of headers fit `rootRoom`, so
  // the node always fits this buffer.
  std::vector<uint8_t> header(rootRoom + kIndexEntryHeader + 8);
  const uint32_t inUse = FillNode(header.data(), 16, nodes[0], order, gathered, unitsPerBlock);
  const uint32_t valueLength = inUse + 16;
  // Resizing may move the attribute, so the returned pointer replaces the old one before any
  // store.
  root = holder->ResizeAttribute(root, AttrValueOffset(root) + valueLength, false);
  Common::StoreLe32(root + 0x10, valueLength);
  Common::StoreLe32(header.data() + 8, inUse);
  // The copy starts behind the 16-byte index root header, which stays as it was.
  std::memcpy(AttrValue(root) + 0x10, header.data(), inUse);
  holder->Save();
  progress.Advance(writtenSectors);
}

}  // namespace resizer
