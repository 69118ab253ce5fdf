// The directory-block checks of the XFS whole check (xfs_directory_tally.h).
#include "fs/xfs/xfs_directory_tally.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_format.h"

namespace resizer::xfs {

namespace {

constexpr uint16_t kFreeTag = 0xFFFF;  // starts an unused region
constexpr uint16_t kNoBlock = 0xFFFF;  // a best-free slot of a data block that does not exist
constexpr size_t kSmallestRegion = 8;  // entries and unused regions are multiples of it
constexpr size_t kSmallestEntry = 16;  // an entry of a one-byte name
// The directory's spaces start at these byte offsets: leaves and nodes,
// then the free index.
constexpr uint64_t kLeafSpace = uint64_t{32} << 30, kFreeSpace = uint64_t{64} << 30;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptDirectory(place);
}

uint32_t Rotate(uint32_t v, unsigned bits) {
  return (v << bits) | (v >> (32 - bits));
}

// A leaf pair mixed to 64 well-spread bits, so that a sum of them tells
// two sets apart.
uint64_t Mix(uint32_t hash, uint32_t address) {
  uint64_t z = (uint64_t{hash} << 32 | address) + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

uint32_t DirectoryNameHash(const uint8_t* name, size_t bytes, bool caseFolded) {
  const auto At = [&](size_t i) -> uint32_t {
    const uint8_t c = name[i];
    return caseFolded && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  };
  uint32_t hash = 0;
  size_t i = 0;
  for (; bytes - i >= 4; i += 4)
    hash = (At(i) << 21) ^ (At(i + 1) << 14) ^ (At(i + 2) << 7) ^ At(i + 3) ^ Rotate(hash, 28);
  switch (bytes - i) {
    case 3:
      return (At(i) << 14) ^ (At(i + 1) << 7) ^ At(i + 2) ^ Rotate(hash, 21);
    case 2:
      return (At(i) << 7) ^ At(i + 1) ^ Rotate(hash, 14);
    case 1:
      return At(i) ^ Rotate(hash, 7);
    default:
      return hash;
  }
}

DirectoryTally::DirectoryTally(const DirectoryShape& shape) : shape_(shape) {}

void DirectoryTally::Reset() {
  dataEntries_ = dataSum_ = leafPairs_ = leafSum_ = dataBlocks_ = 0;
  bestsEnd_ = bestSum_ = indexedSum_ = indexed_ = 0;
  single_ = leaf1_ = nodes_ = false;
  tree_.Reset();
}

// A best free length stored for a data block that is not there (kNoBlock
// for one that is not) leaves the sums apart.
void DirectoryTally::IndexedBest(uint64_t index, uint16_t best, uint64_t* sum,
                                 uint64_t* count) const {
  if (best == kNoBlock) return;
  *sum += Mix(static_cast<uint32_t>(index), best);
  ++*count;
}

// The one-block form ends with its leaf pairs and a tail of their count
// and stale count; a data block's entries run to its end.
void DirectoryTally::DataBlock(Common::ByteSpan block, uint64_t index, bool single,
                               const EntryVisitor& visit) {
  if (single_) Corrupt(OV_PLACE("xfs::DirectoryTally::BlockBeyondOneBlockForm"));
  single_ = single;
  size_t end = block.size();
  if (single) {
    const uint64_t count = Common::LoadBe32(block.data() + end - 8);
    const uint64_t stale = Common::LoadBe32(block.data() + end - 4);
    if (count > (end - 8 - HeaderBytes()) / 8)
      Corrupt(OV_PLACE("xfs::DirectoryTally::BlockLeafCount"));
    end -= 8 + 8 * count;
    LeafPairs(block, end, count, stale);
  }
  // Data blocks come in rising order.
  bestSum_ += Mix(static_cast<uint32_t>(index), Entries(block, index, end, visit));
  bestsEnd_ = index + 1;
  ++dataBlocks_;
}

uint16_t DirectoryTally::Entries(Common::ByteSpan block, uint64_t index, size_t end,
                                 const EntryVisitor& visit) {
  const uint8_t* p = block.data();
  const uint8_t* bestFree = p + (shape_.v5 ? 48 : 4);
  uint16_t bestOffset[3], bestLength[3];
  bool bestFound[3] = {};
  for (int k = 0; k < 3; ++k) {
    bestOffset[k] = Common::LoadBe16(bestFree + 4 * k);
    bestLength[k] = Common::LoadBe16(bestFree + 4 * k + 2);
    // Longest first; an empty slot names no region and only empty slots follow it.
    if ((bestLength[k] == 0) != (bestOffset[k] == 0) ||
        (k > 0 && bestLength[k] > bestLength[k - 1]))
      Corrupt(OV_PLACE("xfs::DirectoryTally::BestFreeTable"));
  }
  bool lastUnused = false;
  uint32_t named = 0;
  for (size_t at = HeaderBytes(); at < end;) {
    if (end - at < kSmallestRegion) Corrupt(OV_PLACE("xfs::DirectoryTally::EntryBeyondBlock"));
    size_t bytes = 0;
    if (Common::LoadBe16(p + at) == kFreeTag) {
      bytes = Common::LoadBe16(p + at + 2);
      if (lastUnused || bytes < kSmallestRegion || bytes % kSmallestRegion != 0 || bytes > end - at)
        Corrupt(OV_PLACE("xfs::DirectoryTally::UnusedRegion"));
      const int k = static_cast<int>(std::find(bestOffset, bestOffset + 3, at) - bestOffset);
      if (k < 3 ? bestLength[k] != bytes : bytes > bestLength[2])
        Corrupt(OV_PLACE("xfs::DirectoryTally::BestFreeTable"));
      if (k < 3) bestFound[k] = true;
      lastUnused = true;
    } else {
      if (end - at < kSmallestEntry) Corrupt(OV_PLACE("xfs::DirectoryTally::EntryLength"));
      const uint32_t nameBytes = p[at + 8];
      bytes = DataEntryBytes(nameBytes, shape_.fileTypes);
      if (nameBytes == 0 || bytes > end - at) Corrupt(OV_PLACE("xfs::DirectoryTally::EntryLength"));
      const uint8_t* name = p + at + 9;
      if (std::find(name, name + nameBytes, '/') != name + nameBytes ||
          std::find(name, name + nameBytes, 0) != name + nameBytes)
        Corrupt(OV_PLACE("xfs::DirectoryTally::IllegalName"));
      DirectoryEntry entry;
      entry.inode = Common::LoadBe64(p + at);
      entry.type = shape_.fileTypes ? name[nameBytes] : uint8_t{kFtUnknown};
      entry.dot = nameBytes == 1 && name[0] == '.';
      entry.dotDot = nameBytes == 2 && name[0] == '.' && name[1] == '.';
      // "." and ".." open the first block, and no other entry is named so.
      const bool dotsPlace = index == 0 && named < 2;
      if (entry.type >= kFtCount ||
          (dotsPlace ? named == 0 ? !entry.dot : !entry.dotDot : entry.dot || entry.dotDot))
        Corrupt(OV_PLACE("xfs::DirectoryTally::EntryName"));
      const uint64_t address = (index * DirBlockBytes() + at) >> 3;
      dataSum_ += Mix(DirectoryNameHash(name, nameBytes, shape_.caseFolded),
                      static_cast<uint32_t>(address));
      ++dataEntries_;
      ++named;
      lastUnused = false;
      visit(entry);
    }
    if (Common::LoadBe16(p + at + bytes - 2) != at)
      Corrupt(OV_PLACE("xfs::DirectoryTally::EntryTag"));
    at += bytes;
  }
  if (index == 0 && named < 2) Corrupt(OV_PLACE("xfs::DirectoryTally::EntryName"));
  for (int k = 0; k < 3; ++k) {
    if (bestLength[k] != 0 && !bestFound[k])
      Corrupt(OV_PLACE("xfs::DirectoryTally::BestFreeTable"));
  }
  return bestLength[0];
}

void DirectoryTally::LeafPairs(Common::ByteSpan block, size_t pairs, uint64_t count, uint64_t stale,
                               uint32_t* firstHash, uint32_t* lastHash) {
  const uint8_t* p = block.data() + pairs;
  if (firstHash != nullptr) *firstHash = count != 0 ? Common::LoadBe32(p) : 0;
  uint64_t staleMet = 0;
  uint32_t last = 0;
  for (uint64_t i = 0; i < count; ++i, p += 8) {
    const uint32_t hash = Common::LoadBe32(p), address = Common::LoadBe32(p + 4);
    if (hash < last) Corrupt(OV_PLACE("xfs::DirectoryTally::LeafHashOrder"));
    last = hash;
    if (address == 0) {
      ++staleMet;
    } else {
      leafSum_ += Mix(hash, address);
      ++leafPairs_;
    }
  }
  if (staleMet != stale) Corrupt(OV_PLACE("xfs::DirectoryTally::LeafStaleCount"));
  if (lastHash != nullptr) *lastHash = last;
}

// A single leaf (at the leaf space's start, with no other leaf-space block)
// or a leaf of the node form, or a B-tree node.
void DirectoryTally::LeafSpaceBlock(Common::ByteSpan block, uint64_t fileBlock) {
  const uint16_t magic = Common::LoadBe16(block.data() + kDaMagicOffset);
  const bool leaf1 = magic == (shape_.v5 ? kDirLeaf1MagicV5 : kDirLeaf1MagicV4);
  if (single_ || leaf1_ || (leaf1 && nodes_) || dataBlocks_ == 0)
    Corrupt(OV_PLACE("xfs::DirectoryTally::LeafForm"));
  if (magic == (shape_.v5 ? kDaNodeMagicV5 : kDaNodeMagicV4)) {
    nodes_ = true;
    NodeBlock(block, fileBlock);
    return;
  }
  const size_t header = HeaderBytes();
  const size_t countAt = shape_.v5 ? 56 : 12;
  const uint64_t count = Common::LoadBe16(block.data() + countAt);
  const uint64_t stale = Common::LoadBe16(block.data() + countAt + 2);
  size_t end = block.size();
  if (leaf1) {
    leaf1_ = true;
    // The lone leaf has no siblings (xfs_repair rebuilds the directory).
    if (Common::LoadBe32(block.data()) != 0 || Common::LoadBe32(block.data() + 4) != 0)
      Corrupt(OV_PLACE("xfs::DirectoryTally::LeafSiblings"));
    const uint64_t bestCount = Common::LoadBe32(block.data() + end - 4);
    if (bestCount > (end - 4 - header) / 2) Corrupt(OV_PLACE("xfs::DirectoryTally::LeafBests"));
    end -= 4 + 2 * bestCount;
    Leaf1Bests(block, end);
  } else {
    nodes_ = true;
  }
  if (count > (end - header) / 8) Corrupt(OV_PLACE("xfs::DirectoryTally::LeafCount"));
  uint32_t firstHash = 0, lastHash = 0;
  LeafPairs(block, header, count, stale, &firstHash, &lastHash);
  if (!leaf1)
    tree_.Leaf(static_cast<uint32_t>(fileBlock), firstHash, lastHash,
               Common::LoadBe32(block.data()), Common::LoadBe32(block.data() + 4));
}

// Every data block's best free length, none for blocks that do not exist;
// the data blocks are all in, their space coming first.
void DirectoryTally::Leaf1Bests(Common::ByteSpan block, size_t at) {
  const uint64_t bestCount = Common::LoadBe32(block.data() + block.size() - 4);
  if (bestCount < bestsEnd_) Corrupt(OV_PLACE("xfs::DirectoryTally::LeafBests"));
  uint64_t sum = 0, count = 0;
  for (uint64_t i = 0; i < bestCount; ++i)
    IndexedBest(i, Common::LoadBe16(block.data() + at + 2 * i), &sum, &count);
  if (sum != bestSum_ || count != dataBlocks_) Corrupt(OV_PLACE("xfs::DirectoryTally::LeafBests"));
}

void DirectoryTally::NodeBlock(Common::ByteSpan block, uint64_t fileBlock) {
  const size_t countAt = shape_.v5 ? 56 : 12;
  const uint64_t count = Common::LoadBe16(block.data() + countAt);
  const uint32_t level = Common::LoadBe16(block.data() + countAt + 2);
  if (count == 0 || count > (block.size() - HeaderBytes()) / 8 || level == 0 ||
      level > kDaMaxNodeLevels)
    Corrupt(OV_PLACE("xfs::DirectoryTally::NodeHeader"));
  const uint8_t* p = block.data() + HeaderBytes();
  uint32_t lastHash = 0;
  for (uint64_t i = 0; i < count; ++i, p += 8) {
    const uint32_t hash = Common::LoadBe32(p);
    const uint64_t before = uint64_t{Common::LoadBe32(p + 4)} << shape_.blockLog;
    if (hash < lastHash || before < kLeafSpace || before >= kFreeSpace)
      Corrupt(OV_PLACE("xfs::DirectoryTally::NodeEntries"));
    lastHash = hash;
  }
  tree_.Node(static_cast<uint32_t>(fileBlock), level, block.data() + HeaderBytes(),
             static_cast<uint32_t>(count), Common::LoadBe32(block.data()),
             Common::LoadBe32(block.data() + 4));
}

// A free-index block lists the best free lengths of the data blocks from
// its first one, which its place fixes; the data blocks are all in.
void DirectoryTally::FreeIndexBlock(Common::ByteSpan block, uint64_t index) {
  if (!nodes_ || leaf1_) Corrupt(OV_PLACE("xfs::DirectoryTally::FreeIndexForm"));
  const uint8_t* p = block.data() + (shape_.v5 ? 48 : 4);
  const uint64_t first = Common::LoadBe32(p), valid = Common::LoadBe32(p + 4),
                 used = Common::LoadBe32(p + 8);
  const uint64_t room = (block.size() - HeaderBytes()) / 2;
  const uint64_t firstIndex = kFreeSpace / DirBlockBytes();
  if (first != (index - firstIndex) * room || valid > room || used > valid)
    Corrupt(OV_PLACE("xfs::DirectoryTally::FreeIndexHeader"));
  uint64_t usedMet = 0;
  for (uint64_t i = 0; i < valid; ++i)
    IndexedBest(first + i, Common::LoadBe16(block.data() + HeaderBytes() + 2 * i), &indexedSum_,
                &usedMet);
  if (usedMet != used) Corrupt(OV_PLACE("xfs::DirectoryTally::FreeIndexBests"));
  indexed_ += used;
}

// The leaves name every data entry once; the node form's free index names
// every data block with its best free length, and its leaf space is a
// sound tree.
void DirectoryTally::Finish() {
  if (dataBlocks_ == 0 || (!single_ && !leaf1_ && !nodes_))
    Corrupt(OV_PLACE("xfs::DirectoryTally::Form"));
  if (nodes_ && (indexed_ != dataBlocks_ || indexedSum_ != bestSum_))
    Corrupt(OV_PLACE("xfs::DirectoryTally::FreeIndexBests"));
  if (leafPairs_ != dataEntries_ || leafSum_ != dataSum_)
    Corrupt(OV_PLACE("xfs::DirectoryTally::LeavesAgainstEntries"));
  // The root's left link is read by neither the kernel nor xfs_repair.
  if (nodes_) tree_.Check(static_cast<uint32_t>(kLeafSpace >> shape_.blockLog), false);
}

}  // namespace resizer::xfs
