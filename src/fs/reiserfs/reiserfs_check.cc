// The ReiserFS check: the used-block bitmap as the bitmap blocks (with the
// journal laid over them) state it, and the walk of the S+tree that proves
// every used block outside the reserved area reached exactly once, either as
// a node or as a block an indirect item names, and every object's stat data
// agreeing with its items (reiserfs_objects.h), every directory entry naming
// an object of the tree (reiserfs_entries.cc).
//
// The tree is walked depth-first from the root, so its items pass in key
// order and each object is checked once the walk has passed its last item:
// what the walk holds is one node per level, the leaves under one node of
// level 2 (read together in block order), the object at hand and a small
// cache for the search of the objects entries name, however large the
// volume. Which blocks are nodes and which are already reached is kept by
// rank in the used-block bitmap: two bits per used block.
#include <algorithm>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/reiserfs/reiserfs_layout.h"
#include "fs/reiserfs/reiserfs_objects.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

using namespace reiserfs;

namespace {

// The nodes the search for entries' objects keeps.
constexpr uint64_t kLookupCacheBytes = uint64_t{1} << 20;

// Whether a rising object-id map counts `id` in use: it lies in a run, so
// an odd number of the map's entries are at or below it.
bool IdInUse(const std::vector<uint32_t>& map, uint32_t id) {
  return (std::upper_bound(map.begin(), map.end(), id) - map.begin()) % 2 == 1;
}

}  // namespace

void ReiserFSProcessor::LoadBitmap() {
  if (loadState >= 2) return;
  RecoverJournal();
  diskBitmap.Init(blockCount);
  const uint64_t bpb = BitsPerBitmap();
  RawBuffer block;
  block.Allocate(BlockSize(), static_cast<uint64_t>(sectorSize));
  for (uint64_t k = 0; k * bpb < blockCount; ++k) {
    ReadRemappedBlocks(BitmapBlock(k), 1, block.Data());
    LoadBitmapGroup(k, block.Data());
  }
  // The superblock's free count (its newest copy, the journal replayed) is
  // what the bitmap leaves free: reiserfsck names any other ("The on-disk
  // and the correct bitmaps differs").
  const uint64_t stated = freeBlocks;
  freeBlocks = blockCount - CountSetBits(diskBitmap.Bytes(), 0, blockCount);
  if (freeBlocks != stated) throw CorruptBlockBitmap(OV_PLACE("LoadBitmap"));
  MarkReservedBlocks(false);
  if (!diskBitmap.Get(rootBlock)) throw CorruptBlockBitmap(OV_PLACE("LoadBitmap"));
  usedRank.reset();
  loadState = 2;
}

// Copies group k's bits; the reserved area (group 0) or the group's own
// bitmap block must be marked used, and so must every bit of the last
// group past the volume's end: a clear one there is a block count that
// lost blocks the bitmap still describes (reiserfsck: "Zero bit found in
// on-disk bitmap after the last valid bit").
void ReiserFSProcessor::LoadBitmapGroup(uint64_t k, const uint8_t* block) {
  const uint64_t bpb = BitsPerBitmap();
  const uint64_t first = k * bpb;
  const uint64_t bits = std::min(bpb, blockCount - first);
  if (CountSetBits(block, bits, bpb) != bpb - bits)
    throw CorruptBlockBitmap(OV_PLACE("LoadBitmap"));
  uint8_t* to = diskBitmap.Bytes() + first / 8;
  std::copy(block, block + (bits + 7) / 8, to);
  if (bits % 8 != 0) to[bits / 8] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
  const uint64_t reserved = k == 0 ? journalEnd : 1;
  if (CountSetBits(diskBitmap.Bytes(), first, first + reserved) != reserved)
    throw CorruptBlockBitmap(OV_PLACE("LoadBitmap"));
}

void ReiserFSProcessor::MarkReservedBlocks(bool value) {
  diskBitmap.SetRange(0, std::min(journalEnd, blockCount), value);
  for (uint64_t b = BitsPerBitmap(); b < blockCount; b += BitsPerBitmap()) diskBitmap.Set(b, value);
}

// A block a node names: inside the data area, used, and reached for the
// first time. `asNode` marks it as a node to visit, else as reached.
void ReiserFSProcessor::CheckChild(uint64_t b, bool asNode) {
  if (b < journalEnd || b >= blockCount) throw CorruptNode(OV_PLACE("ProcessNode"));
  if (!diskBitmap.Get(b)) throw CorruptBlockBitmap(OV_PLACE("ProcessNode"));
  const uint64_t r = usedRank->Rank(0, b);
  if (nodeBlocks.Get(r) || referencedBlocks.Get(r)) throw CorruptNode(OV_PLACE("ProcessNode"));
  (asNode ? nodeBlocks : referencedBlocks).Set(r, true);
}

void ReiserFSProcessor::CheckStatData(const uint8_t* item, uint32_t length, bool newKeys) {
  if (length < (newKeys ? kStatData36Bytes : kStatData35Bytes))
    throw CorruptNode(OV_PLACE("ProcessNode"));
  const uint16_t mode = Common::LoadLe16(item);
  const uint64_t links = newKeys ? Common::LoadLe32(item + 4) : Common::LoadLe16(item + 2);
  const uint64_t bytes = newKeys ? Common::LoadLe64(item + 8) : Common::LoadLe32(item + 8);
  switch (mode & 0xF000) {
    case 0x4000:
      ++directoryCount;
      break;
    case 0x8000:
      ++fileCount;
      if (links > 1) statistics.extraLinks += links - 1;
      totalFileBytes += bytes;
      break;
    case 0xA000:
      ++statistics.symlinks;
      break;
    case 0x6000:
      ++statistics.blockDevices;
      break;
    case 0x2000:
      ++statistics.charDevices;
      break;
    case 0xC000:
      ++statistics.sockets;
      break;
    case 0x1000:
      ++statistics.fifos;
      break;
    default:
      break;
  }
}

// A key the walk passes. Keys rise strictly through the whole tree, and a
// node's first key is the key in its parents that leads to it (so every key
// of the parents lies between the keys of the subtrees on its two sides, as
// the search relies on). So each object's items come together, and an
// object is whole once the walk passes its last item.
void ReiserFSProcessor::PassKey(const Key& key) {
  Walk& w = *walk;
  if (w.hasLast && key <= w.last) throw CorruptNode(OV_PLACE("ProcessNode"));
  if (w.hasLeft) {
    if (key != w.left) throw CorruptNode(OV_PLACE("ProcessNode"));
    w.hasLeft = false;
  }
  w.hasLast = true;
  w.last = key;
}

// An item's part of its object; the object before it is checked when the
// item is the first of another.
void ReiserFSProcessor::WalkItem(const Key& key, bool newForm, const uint8_t* body, uint32_t length,
                                 uint32_t count) {
  Walk& w = *walk;
  // The kernel's links of unlinked files that are still open belong to no
  // object.
  if (key.dirId == kSaveLinkDirId) return;
  if (!w.hasObject || key.Object() != w.objectId) {
    if (w.hasObject) CheckObject(w.object, BlockSize());
    w.hasObject = true;
    w.objectId = key.Object();
    w.object = {};
  }
  switch (key.type) {
    case ItemType::kStatData:
      // The map must count the object's id in use: reiserfsck names one it
      // leaves free ("is marked free, but used by an object"), and the
      // kernel would give the id to a new object.
      if (!IdInUse(w.objectIdMap, key.objectId))
        throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("ProcessNode"));
      CheckStatData(body, length, newForm);
      AddStatData(&w.object, body, newForm);
      break;
    case ItemType::kIndirect:
    case ItemType::kDirect:
      // A file's bytes are counted from offset 1; offset 0 is its stat data's.
      if (key.offset == 0) throw CorruptNode(OV_PLACE("ProcessNode"));
      AddDataItem(&w.object, body, length, key.offset, key.type == ItemType::kIndirect,
                  BlockSize());
      if (newForm) ++w.object.newKeyDataItems;
      break;
    case ItemType::kDirectory:
      ++w.object.directoryItems;
      w.object.directoryBytes += length;
      CheckDirectoryItem(key, body, length, count);
      break;
    default:
      break;
  }
}

// Besides where each item lies, the check holds a leaf to what reiserfsck
// requires of it: no empty item, an item head whose format is the one its
// key shows (a stat data's by its length) and no flags, a known item type,
// keys in order, and the free space the block head states equal to what
// the items leave. Only then are the items taken into their objects (and
// directory entries followed to theirs), so that a search never relies on
// a leaf whose order is broken.
void ReiserFSProcessor::CheckLeaf(uint8_t* node, bool remap, bool* named) {
  const uint32_t bs = BlockSize();
  const uint32_t items = Common::LoadLe16(node + kNodeItems);
  if (items > (bs - kBlockHeadBytes) / kItemHeadBytes) throw CorruptNode(OV_PLACE("ProcessNode"));
  uint32_t previous = bs;
  uint32_t taken = 0;
  for (uint32_t i = 0; i < items; ++i) {
    const uint8_t* head = node + kBlockHeadBytes + i * kItemHeadBytes;
    const uint32_t length = Common::LoadLe16(head + kIhLength);
    taken += kItemHeadBytes + length;
    if (length == 0) {
      if (remap) continue;
      throw CorruptNode(OV_PLACE("ProcessNode"));
    }
    const uint32_t location = Common::LoadLe16(head + kIhLocation);
    if (location < kBlockHeadBytes + kItemHeadBytes * items || location >= previous ||
        length > previous - location)
      throw CorruptNode(OV_PLACE("ProcessNode"));
    previous = location;
    const Key key = ItemKey(head);
    uint8_t* body = node + location;
    if (key.type == ItemType::kIndirect) {
      for (uint32_t at = 0; at + 4 <= length; at += 4) {
        const uint64_t b = Common::LoadLe32(body + at);
        if (b == 0) continue;
        if (remap)
          Common::StoreLe32(body + at, static_cast<uint32_t>(RemapBlock(b)));
        else
          CheckChild(b, false);
        *named = true;
      }
    }
    if (remap) continue;
    const bool keyShowsNew =
        key.type == ItemType::kStatData ? length >= kStatData36Bytes : NewFormKey(head + kIhKey);
    if (Common::LoadLe16(head + kIhVersion) != (keyShowsNew ? 1 : 0) ||
        key.type == ItemType::kOther)
      throw CorruptNode(OV_PLACE("ProcessNode"));
    PassKey(key);
  }
  if (remap) return;
  if (Common::LoadLe16(node + kNodeFreeSpace) + uint64_t{taken} != bs - kBlockHeadBytes)
    throw CorruptNode(OV_PLACE("ProcessNode"));
  for (uint32_t i = 0; i < items; ++i) {
    const uint8_t* head = node + kBlockHeadBytes + i * kItemHeadBytes;
    WalkItem(ItemKey(head), NewKeyForm(head), node + Common::LoadLe16(head + kIhLocation),
             Common::LoadLe16(head + kIhLength), Common::LoadLe16(head + kIhCount));
  }
}

bool ReiserFSProcessor::ProcessNode(uint8_t* node, bool remap) {
  const uint32_t bs = BlockSize();
  const uint16_t level = Common::LoadLe16(node + kNodeLevel);
  bool named = false;
  if (level == kLeafLevel) {
    CheckLeaf(node, remap, &named);
    return named;
  }
  if (level < 2 || level > kMaxLevel) throw CorruptNode(OV_PLACE("ProcessNode"));
  const uint32_t n = Common::LoadLe16(node + kNodeItems);
  if (n > (bs - 32) / 24) throw CorruptNode(OV_PLACE("ProcessNode"));
  uint8_t* children = node + kBlockHeadBytes + kKeyBytes * n;
  for (uint32_t i = 0; i <= n; ++i) {
    uint8_t* child = children + kChildBytes * i;
    const uint64_t b = Common::LoadLe32(child);
    if (remap)
      Common::StoreLe32(child, static_cast<uint32_t>(RemapBlock(b)));
    else
      CheckChild(b, true);
  }
  return true;
}

// A node read and marked reached: its check, then its subtree. A leaf that
// names no block is no longer counted among the nodes that hold block
// numbers.
void ReiserFSProcessor::VisitNode(uint8_t* node, uint64_t rank) {
  if (!ProcessNode(node, false)) nodeBlocks.Set(rank, false);
  if (Common::LoadLe16(node + kNodeLevel) != kLeafLevel) VisitChildren(node);
}

// The children of an internal node (checked by ProcessNode), in key order.
// Each lies one level lower, and each but the first begins with the key
// before its pointer (the first, with the node's own first key). The
// leaves under a node of level 2 are read together, in block order.
void ReiserFSProcessor::VisitChildren(const uint8_t* node) {
  Walk& w = *walk;
  const uint64_t bs = BlockSize();
  const uint32_t level = Common::LoadLe16(node + kNodeLevel);
  const uint32_t n = Common::LoadLe16(node + kNodeItems);
  const uint8_t* children = node + kBlockHeadBytes + kKeyBytes * n;
  std::vector<uint64_t> blocks(n + 1);
  std::vector<uint32_t> slot(n + 1);
  for (uint32_t i = 0; i <= n; ++i) blocks[i] = Common::LoadLe32(children + kChildBytes * i);
  uint8_t* leaves = nullptr;
  if (level == 2) {
    std::vector<uint64_t> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i <= n; ++i)
      slot[i] = static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), blocks[i]) -
                                      sorted.begin());
    leaves = w.leaves.Data();
    ReadRemappedBlockList(sorted.data(), sorted.size(), leaves);
  }
  for (uint32_t i = 0; i <= n; ++i) {
    uint8_t* child =
        leaves != nullptr ? leaves + uint64_t{slot[i]} * bs : w.levels[level - 1].Data();
    if (leaves == nullptr) ReadRemappedBlocks(blocks[i], 1, child);
    // The pointer states the bytes its child uses: reiserfsck holds it to
    // what the child's free space leaves.
    const uint32_t used = Common::LoadLe16(children + kChildBytes * i + 4);
    if (Common::LoadLe16(child + kNodeLevel) != level - 1 ||
        used + uint64_t{Common::LoadLe16(child + kNodeFreeSpace)} != bs - kBlockHeadBytes)
      throw CorruptNode(OV_PLACE("ProcessNode"));
    const uint64_t rank = usedRank->Rank(0, blocks[i]);
    referencedBlocks.Set(rank, true);
    if (i > 0) {
      w.hasLeft = true;
      w.left = InternalKey(node + kBlockHeadBytes + kKeyBytes * (i - 1));
    }
    VisitNode(child, rank);
    // A left bound no item met: the node held no item.
    if (w.hasLeft) throw CorruptNode(OV_PLACE("ProcessNode"));
  }
}

// The map follows the superblock in its block; its size in use is even and
// its ids rise strictly, as the kernel keeps them (it joins two runs that
// meet). reiserfsck looks an id up by a binary search in it, so a map out
// of order leaves ids of objects in use free, and a map of odd size has no
// end to its last run.
void ReiserFSProcessor::LoadObjectIdMap() {
  const uint32_t bs = BlockSize();
  RawBuffer block;
  block.Allocate(bs, static_cast<uint64_t>(sectorSize));
  ReadRemappedBlocks(superblockBlock, 1, block.Data());
  const uint8_t* sb = block.Data();
  const uint32_t first = oldFormat ? kOldSuperblockBytes : kSbObjectIdMap;
  const uint32_t size = Common::LoadLe16(sb + kSbOidCurrentSize);
  if (size % 2 != 0 || size > (bs - first) / 4)
    throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("LoadObjectIdMap"));
  std::vector<uint32_t>& map = walk->objectIdMap;
  map.resize(size);
  for (uint32_t i = 0; i < size; ++i) {
    map[i] = Common::LoadLe32(sb + first + 4 * i);
    if (i > 0 && map[i] <= map[i - 1])
      throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE("LoadObjectIdMap"));
  }
}

// From the root, whose level the superblock's tree height names.
void ReiserFSProcessor::WalkTree() {
  const uint64_t bs = BlockSize();
  const uint64_t alignment = static_cast<uint64_t>(sectorSize);
  walk = std::make_unique<Walk>();
  Walk& w = *walk;
  LoadObjectIdMap();
  for (RawBuffer& level : w.levels) level.Allocate(bs, alignment);
  w.leaves.Allocate(((bs - 32) / 24 + 1) * bs, alignment);
  if (treeHeight < 2 || treeHeight > kMaxLevel + 1) throw CorruptNode(OV_PLACE("ProcessNode"));
  const uint32_t rootLevel = treeHeight - 1;
  w.lookup = std::make_unique<TreeLookup>(
      static_cast<uint32_t>(bs), journalEnd, blockCount, rootBlock, rootLevel,
      [this](uint64_t block, uint8_t* buffer) { ReadRemappedBlocks(block, 1, buffer); },
      kLookupCacheBytes, alignment);
  uint8_t* root = w.levels[rootLevel].Data();
  ReadRemappedBlocks(rootBlock, 1, root);
  if (Common::LoadLe16(root + kNodeLevel) != rootLevel) throw CorruptNode(OV_PLACE("ProcessNode"));
  const uint64_t rank = usedRank->Rank(0, rootBlock);
  nodeBlocks.Set(rank, true);
  referencedBlocks.Set(rank, true);
  VisitNode(root, rank);
  if (w.hasObject) CheckObject(w.object, BlockSize());
}

void ReiserFSProcessor::PerformFullCheck() {
  if (loadState > 2) return;
  LoadBitmap();
  statistics = {};
  fileCount = directoryCount = totalFileBytes = 0;
  usedRank = std::make_unique<RankedBitmap>(diskBitmap);
  usedCount = usedRank->Rank(0, blockCount);
  usedEnd = usedCount == 0 ? journalEnd : usedRank->Select(0, usedCount - 1, blockCount) + 1;
  nodeBlocks.Init(usedCount);
  referencedBlocks.Init(usedCount);
  struct EndWalk {
    std::unique_ptr<Walk>* walk;
    ~EndWalk() { walk->reset(); }
  } endWalk{&walk};
  WalkTree();
  // The first rank never reached: a node is an internal fault, any other
  // block is used without anything naming it.
  const auto* words = reinterpret_cast<const uint64_t*>(referencedBlocks.Bytes());
  for (uint64_t w = 0; w * 64 < usedCount; ++w) {
    if (words[w] == ~uint64_t{0}) continue;
    const uint64_t r = w * 64 + static_cast<uint64_t>(__builtin_ctzll(~words[w]));
    if (r >= usedCount) break;
    if (nodeBlocks.Get(r))
      ThrowInternal("Internal error: not all blocks are processed", OV_PLACE("PerformFullCheck"));
    throw CorruptBlockBitmap(OV_PLACE("PerformFullCheck"));
  }
  referencedBlocks.Init(0);
  loadState = 3;
}

}  // namespace resizer
