// The used-block bitmap of an XFS volume: every block starts used, and each
// allocation group's free list and by-block-number free-space B-tree clear
// the blocks they name. A block named free twice, or a header or tree root
// found free, means the free-space metadata is damaged.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_processor.h"

namespace resizer {

namespace {

constexpr size_t kAgfNumber = 8, kAgfLength = 12, kAgfBnoRoot = 16, kAgfCntRoot = 20,
                 kAgfBnoLevels = 28, kAgfFlFirst = 40, kAgfFlLast = 44, kAgfFlCount = 48;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptNode(place);
}

}  // namespace

void XFSProcessor::LoadBitmap() {
  used_.Init(blockCount);
  used_.SetRange(0, blockCount, true);
  RawBuffer headers, block;
  for (uint32_t g = 0; g < agCount_; ++g) {
    Group group;
    group.index = g;
    group.start = uint64_t{g} * agBlocks_;
    group.length = std::min<uint64_t>(agBlocks_, blockCount - group.start);
    LoadGroup(group, headers, block);
  }
}

// Reads the group's four header sectors, checks the AGF (and on version 5
// the AGFL), clears the free list and the free extents, and checks that the
// headers and both tree roots are still used.
void XFSProcessor::LoadGroup(Group& group, RawBuffer& headers, RawBuffer& block) {
  const uint32_t blockBytes = BlockBytes();
  const uint64_t headerBlocks = (4 * uint64_t{fsSectorBytes_} + blockBytes - 1) / blockBytes;
  ReadBlocks(group.start, headerBlocks, headers);
  const Common::ByteSpan agf = Common::Bytes(headers.Data() + fsSectorBytes_, fsSectorBytes_);
  const Common::ByteSpan agfl = Common::Bytes(headers.Data() + 3 * fsSectorBytes_, fsSectorBytes_);
  const uint8_t* a = agf.data();
  if (Common::LoadBe32(a) != xfs::kAgfMagic || Common::LoadBe32(a + 4) != 1 ||
      Common::LoadBe32(a + kAgfNumber) != group.index ||
      Common::LoadBe32(a + kAgfLength) != group.length)
    Corrupt(OV_PLACE("XFSProcessor::LoadGroup"));
  if (v5_) {
    const uint8_t* l = agfl.data();
    if (!xfs::CrcMatches(agf, xfs::kAgfCrcOffset) ||
        std::memcmp(a + xfs::kAgfUuidOffset, metaUuid_, 16) != 0 ||
        Common::LoadBe32(l) != xfs::kAgflMagic || !xfs::CrcMatches(agfl, xfs::kAgflCrcOffset) ||
        std::memcmp(l + 8, metaUuid_, 16) != 0 || Common::LoadBe32(l + 4) != group.index)
      Corrupt(OV_PLACE("XFSProcessor::LoadGroup"));
  }
  ClearFreeList(group, agf, agfl);
  const uint32_t levels = Common::LoadBe32(a + kAgfBnoLevels);
  if (levels == 0 || levels > xfs::kMaxSpaceTreeLevels)
    Corrupt(OV_PLACE("XFSProcessor::LoadGroup"));
  ScanSpaceBTree(group, Common::LoadBe32(a + kAgfBnoRoot), levels - 1, block);
  for (uint64_t b = 0; b < headerBlocks; ++b) RequireUsed(group.start + b);
  RequireUsed(group.start + Common::LoadBe32(a + kAgfBnoRoot));
  RequireUsed(group.start + Common::LoadBe32(a + kAgfCntRoot));
}

void XFSProcessor::RequireUsed(uint64_t block) const {
  if (block >= used_.Count() || !used_.Get(block))
    throw CorruptBlockBitmap(OV_PLACE("XFSProcessor::LoadBitmap"));
}

// The free list is a ring of slots; the entries from the first slot to the
// last (wrapping) name group blocks held in reserve for the trees.
void XFSProcessor::ClearFreeList(const Group& group, Common::ByteSpan agf, Common::ByteSpan agfl) {
  const uint32_t first = Common::LoadBe32(agf.data() + kAgfFlFirst);
  const uint32_t last = Common::LoadBe32(agf.data() + kAgfFlLast);
  const uint32_t count = Common::LoadBe32(agf.data() + kAgfFlCount);
  if (count == 0) return;
  const size_t header = v5_ ? xfs::kAgflHeaderV5 : 0;
  const uint32_t slots = static_cast<uint32_t>((fsSectorBytes_ - header) / 4);
  if (count > slots || first >= slots || last != (uint64_t{count} + first - 1) % slots)
    Corrupt(OV_PLACE("XFSProcessor::ClearFreeList"));
  for (uint32_t i = 0, slot = first; i < count; ++i, slot = slot + 1 == slots ? 0 : slot + 1) {
    const uint32_t value = Common::LoadBe32(agfl.data() + header + 4 * uint64_t{slot});
    // A slot naming a block outside its own group is as damaged as one
    // naming a block already free.
    if (value >= group.length) throw CorruptBlockBitmap(OV_PLACE("XFSProcessor::ClearFreeList"));
    ClearFreeRange(group.start + value, 1);
  }
}

void XFSProcessor::ClearFreeRange(uint64_t from, uint64_t count) {
  if (from > used_.Count() || count > used_.Count() - from ||
      CountSetBits(used_.Bytes(), from, from + count) != count)
    throw CorruptBlockBitmap(OV_PLACE("XFSProcessor::ClearFreeRange"));
  used_.SetRange(from, from + count, false);
}

void XFSProcessor::CheckTreeBlock(const Group& group, uint64_t block, uint32_t level,
                                  Common::ByteSpan b) {
  const uint8_t* p = b.data();
  if (v5_) {
    const uint64_t address = (group.start + block) << blockLog_;
    if (Common::LoadBe32(p) != xfs::kBnoMagicV5 || !xfs::CrcMatches(b, xfs::kBtreeCrcOffset) ||
        std::memcmp(p + 32, metaUuid_, 16) != 0 || Common::LoadBe64(p + 16) != address)
      Corrupt(OV_PLACE("XFSProcessor::ScanSpaceBTree"));
  } else if (Common::LoadBe32(p) != xfs::kBnoMagicV4) {
    Corrupt(OV_PLACE("XFSProcessor::ScanSpaceBTree"));
  }
  if (Common::LoadBe16(p + 4) != level) Corrupt(OV_PLACE("XFSProcessor::ScanSpaceBTree"));
}

// Walks the by-block-number tree depth first. Levels fall by one per step
// and the blocks read per group are bounded by the group's length, so a
// forged tree can neither recurse without end nor be walked again and again.
void XFSProcessor::ScanSpaceBTree(Group& group, uint64_t block, uint32_t level,
                                  RawBuffer& scratch) {
  if (block >= group.length || ++group.visits > group.length)
    Corrupt(OV_PLACE("XFSProcessor::ScanSpaceBTree"));
  ReadBlocks(group.start + block, 1, scratch);
  const uint32_t blockBytes = BlockBytes();
  const Common::ByteSpan b = Common::Bytes(scratch.Data(), blockBytes);
  CheckTreeBlock(group, block, level, b);
  const size_t header = TreeHeaderBytes();
  const uint32_t records = Common::LoadBe16(b.data() + 6);
  if (level > 0) {
    const uint64_t maxRecords = (blockBytes - header) / 12;
    if (records > maxRecords) Corrupt(OV_PLACE("XFSProcessor::ScanSpaceBTree"));
    // The child pointers are copied out: the scratch buffer is reused below.
    std::vector<uint32_t> children(records);
    const uint8_t* pointers = b.data() + header + 8 * maxRecords;
    for (uint32_t i = 0; i < records; ++i) children[i] = Common::LoadBe32(pointers + 4 * i);
    for (uint32_t child : children) ScanSpaceBTree(group, child, level - 1, scratch);
    return;
  }
  if (records > (blockBytes - header) / 8) Corrupt(OV_PLACE("XFSProcessor::ScanSpaceBTree"));
  for (uint32_t i = 0; i < records; ++i) {
    const uint8_t* r = b.data() + header + 8 * uint64_t{i};
    const uint64_t start = Common::LoadBe32(r), length = Common::LoadBe32(r + 4);
    if (start + length > group.length) Corrupt(OV_PLACE("XFSProcessor::ScanSpaceBTree"));
    ClearFreeRange(group.start + start, length);
  }
}

}  // namespace resizer
