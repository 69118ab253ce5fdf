// The ReiserFS check: the used-block bitmap as the bitmap blocks (with the
// journal laid over them) state it, and the walk of the S+tree that proves
// every used block outside the reserved area reached exactly once, either as
// a node or as a block an indirect item names, and every object's stat data
// agreeing with its items (reiserfs_objects.h).
//
// Nodes are walked breadth-first in batches in block order; which blocks are
// nodes and which are already reached is kept by rank in the used-block
// bitmap, so the check needs two bits per used block and no table.
#include <algorithm>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/reiserfs/reiserfs_hash.h"
#include "fs/reiserfs/reiserfs_layout.h"
#include "fs/reiserfs/reiserfs_objects.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

using namespace reiserfs;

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
  freeBlocks = blockCount - CountSetBits(diskBitmap.Bytes(), 0, blockCount);
  MarkReservedBlocks(false);
  if (!diskBitmap.Get(rootBlock)) throw CorruptBlockBitmap(OV_PLACE("LoadBitmap"));
  usedRank.reset();
  loadState = 2;
}

// Copies group k's bits; the reserved area (group 0) or the group's own
// bitmap block must be marked used.
void ReiserFSProcessor::LoadBitmapGroup(uint64_t k, const uint8_t* block) {
  const uint64_t bpb = BitsPerBitmap();
  const uint64_t first = k * bpb;
  const uint64_t bits = std::min(bpb, blockCount - first);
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

// Entry heads lie at the item's start, the names from its end downwards:
// entry i's name runs from its location to the previous entry's (the item's
// end for the first), zero-padded. reiserfsck names an entry whose offset
// does not hold its name's hash, and the kernel cannot find it by its name.
void ReiserFSProcessor::CheckDirectoryItem(const uint8_t* item, uint32_t length, uint32_t entries) {
  if (uint64_t{entries} * kEntryHeadBytes > length) throw CorruptNode(OV_PLACE("ProcessNode"));
  uint32_t end = length;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* head = item + i * kEntryHeadBytes;
    const uint32_t location = Common::LoadLe16(head + kDehLocation);
    if (location < entries * kEntryHeadBytes || location >= end)
      throw CorruptNode(OV_PLACE("ProcessNode"));
    if (Common::LoadLe16(head + kDehState) != kEntryVisible)
      throw CorruptDirectory(OV_PLACE("ProcessNode"));
    uint32_t bytes = end - location;
    end = location;
    const uint8_t* name = item + location;
    if (name[bytes - 1] == 0) {
      bytes = 0;
      while (name[bytes] != 0) ++bytes;
    }
    const Common::ByteSpan text = Common::Bytes(name, bytes);
    const bool dots =
        (bytes == 1 && name[0] == '.') || (bytes == 2 && name[0] == '.' && name[1] == '.');
    if (dots || !KnownHash(hashCode)) continue;
    if ((Common::LoadLe32(head + kDehOffset) & kEntryHashMask) != EntryHashBits(hashCode, text))
      throw CorruptDirectory(OV_PLACE("ProcessNode"));
  }
}

// An object whose stat data (its first item) lies in this leaf and whose
// items end before the leaf's last is whole here and checked at once; the
// parts of any other are kept until the walk has seen every leaf.
void ReiserFSProcessor::FinishObject(uint64_t id, const ObjectParts& object, bool lastInLeaf) {
  if (object.hasStat && !lastInLeaf) {
    CheckObject(object, BlockSize());
    return;
  }
  MergeParts(&partialObjects[id], object);
}

void ReiserFSProcessor::CheckLeaf(uint8_t* node, bool remap, bool* named) {
  const uint32_t bs = BlockSize();
  const uint32_t items = Common::LoadLe16(node + kNodeItems);
  if (items > (bs - kBlockHeadBytes) / kItemHeadBytes) throw CorruptNode(OV_PLACE("ProcessNode"));
  uint32_t previous = bs;
  bool haveObject = false;
  uint64_t objectId = 0;
  ObjectParts object;
  for (uint32_t i = 0; i < items; ++i) {
    const uint8_t* head = node + kBlockHeadBytes + i * kItemHeadBytes;
    const uint32_t length = Common::LoadLe16(head + kIhLength);
    if (length == 0) continue;
    const uint32_t location = Common::LoadLe16(head + kIhLocation);
    if (location < kBlockHeadBytes + kItemHeadBytes * items || location >= previous ||
        length > previous - location)
      throw CorruptNode(OV_PLACE("ProcessNode"));
    previous = location;
    const bool newKeys = (Common::LoadLe16(head + kIhVersion) & 0x0FFF) != 0;
    const uint64_t offsetWord = Common::LoadLe64(head + kIhKey + 8);
    const uint32_t uniqueness = Common::LoadLe32(head + kIhKey + 12);
    const bool indirect = newKeys ? (offsetWord >> 60) == 1 : uniqueness == kUniquenessIndirect;
    const bool stat = newKeys ? (offsetWord >> 60) == 0 : uniqueness == kUniquenessStatData;
    const bool directory = newKeys ? (offsetWord >> 60) == 3 : uniqueness == kUniquenessDirectory;
    const bool direct = newKeys ? (offsetWord >> 60) == 2 : uniqueness == kUniquenessDirect;
    uint8_t* body = node + location;
    const uint32_t dirId = Common::LoadLe32(head + kIhKey);
    if (!remap && dirId != kSaveLinkDirId) {
      const uint64_t id = uint64_t{dirId} << 32 | Common::LoadLe32(head + kIhKey + 4);
      if (haveObject && id != objectId) FinishObject(objectId, object, false);
      if (!haveObject || id != objectId) object = {};
      haveObject = true;
      objectId = id;
      const uint64_t offset =
          newKeys ? offsetWord & kKeyOffsetMask : Common::LoadLe32(head + kIhKey + 8);
      if (stat && length >= (newKeys ? kStatData36Bytes : kStatData35Bytes))
        AddStatData(&object, body, newKeys);
      else if (indirect || direct)
        AddDataItem(&object, body, length, offset, indirect, bs);
      else if (directory) {
        ++object.directoryItems;
        object.directoryBytes += length;
      }
    }
    if (indirect) {
      for (uint32_t at = 0; at + 4 <= length; at += 4) {
        const uint64_t b = Common::LoadLe32(body + at);
        if (b == 0) continue;
        if (remap)
          Common::StoreLe32(body + at, static_cast<uint32_t>(RemapBlock(b)));
        else
          CheckChild(b, false);
        *named = true;
      }
    } else if (stat && !remap) {
      CheckStatData(body, length, newKeys);
    } else if (directory && !remap) {
      CheckDirectoryItem(body, length, Common::LoadLe16(head + kIhCount));
    }
  }
  if (haveObject) FinishObject(objectId, object, true);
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

namespace {

// Up to `limit` positions set in `a` and clear in `b`, from `from` on; the
// position after the last one taken (or the count) in *next.
std::vector<uint64_t> Pending(const Bitmap& a, const Bitmap& b, uint64_t from, uint64_t limit,
                              uint64_t* next) {
  std::vector<uint64_t> out;
  const uint64_t count = a.Count();
  const auto* wa = reinterpret_cast<const uint64_t*>(a.Bytes());
  const auto* wb = reinterpret_cast<const uint64_t*>(b.Bytes());
  uint64_t i = from;
  while (i < count && out.size() < limit) {
    uint64_t w = (wa[i / 64] & ~wb[i / 64]) >> (i % 64);
    if (w == 0) {
      i = (i / 64 + 1) * 64;
      continue;
    }
    i += static_cast<uint64_t>(__builtin_ctzll(w));
    if (i >= count) break;
    out.push_back(i++);
  }
  *next = std::min(i, count);
  return out;
}

}  // namespace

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
  nodeBlocks.Set(usedRank->Rank(0, rootBlock), true);
  partialObjects.clear();

  const uint64_t bs = BlockSize();
  // Nodes are among the used blocks: a batch never needs more room.
  const uint64_t batch = std::min(BatchBlocks(), std::max<uint64_t>(usedCount, 1));
  RawBuffer data;
  data.Allocate(batch * bs, static_cast<uint64_t>(sectorSize));
  std::vector<uint64_t> blocks;
  // Passes go round the ranks until one from the start finds nothing.
  for (uint64_t cursor = 0;;) {
    uint64_t next = 0;
    std::vector<uint64_t> ranks = Pending(nodeBlocks, referencedBlocks, cursor, batch, &next);
    if (ranks.empty()) {
      if (cursor == 0) break;
      cursor = 0;
      continue;
    }
    cursor = next;
    blocks.resize(ranks.size());
    for (size_t i = 0; i < ranks.size(); ++i) {
      referencedBlocks.Set(ranks[i], true);
      blocks[i] = usedRank->Select(0, ranks[i], blockCount);
    }
    ReadRemappedBlockList(blocks.data(), blocks.size(), data.Data());
    for (size_t i = 0; i < ranks.size(); ++i)
      if (!ProcessNode(data.Data() + i * bs, false)) nodeBlocks.Set(ranks[i], false);
  }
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
  for (const auto& [id, object] : partialObjects) CheckObject(object, BlockSize());
  partialObjects.clear();
  referencedBlocks.Init(0);
  loadState = 3;
}

}  // namespace resizer
