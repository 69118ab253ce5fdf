// The four headers at the start of every XFS allocation group: the copy of
// the superblock, the free-space header (AGF), the inode header (AGI) and
// the free list (AGFL). Each names its group and its length; on version 5
// each carries the volume's metadata UUID and a CRC over its sector. The
// AGF counts the group's free blocks, its longest free extent and its trees'
// blocks, the AGI its inodes, free inodes and (with that feature) its inode
// trees' blocks: each count must be what the walk of the trees counted, as
// xfs_repair requires; a count the kernel trusts, such as a free-block
// count beyond the group, would let it hand out blocks that are not free.
// The AGI's lists of unlinked inodes are empty.
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_processor.h"

namespace resizer {

namespace {

constexpr size_t kAgNumber = 8, kAgLength = 12;
constexpr size_t kAgfFreeBlocks = 52, kAgfLongest = 56, kAgfTreeBlocks = 60, kAgfRmapBlocks = 80,
                 kAgfRefcountBlocks = 84;
constexpr size_t kAgiCount = 16, kAgiFreeCount = 28, kAgiTreeBlocks = 336, kAgiFreeTreeBlocks = 340;
// The heads of the group's lists of inodes unlinked while still open.
constexpr size_t kAgiUnlinked = 40, kAgiUnlinkedBuckets = 64;

[[noreturn]] void Corrupt() {
  throw CorruptNode(OV_PLACE("XFSProcessor::CheckGroupHeaders"));
}

}  // namespace

void XFSProcessor::CheckGroupHeaders(const Group& group, const uint8_t* headers) {
  const uint64_t sector = fsSectorBytes_;
  const Common::ByteSpan sb = Common::Bytes(headers, sector);
  const Common::ByteSpan agf = Common::Bytes(headers + sector, sector);
  const Common::ByteSpan agi = Common::Bytes(headers + 2 * sector, sector);
  const Common::ByteSpan agfl = Common::Bytes(headers + 3 * sector, sector);
  // The primary superblock was checked when the volume was recognised; the
  // copies are what xfs_repair falls back on, and it skips a group whose
  // copy describes another geometry. No superblock carries flags.
  if (sb.data()[178] != 0) Corrupt();
  if (group.index != 0 && (Common::LoadBe32(sb.data()) != xfs::kSuperblockMagic ||
                           (v5_ && !xfs::CrcMatches(sb, xfs::kSbCrcOffset)) ||
                           !xfs::SecondaryMatches(Common::Bytes(primary_, sizeof primary_), sb)))
    Corrupt();
  for (const auto& [header, magic] : {std::pair{agf, xfs::kAgfMagic}, {agi, xfs::kAgiMagic}}) {
    const uint8_t* h = header.data();
    if (Common::LoadBe32(h) != magic || Common::LoadBe32(h + 4) != 1 ||
        Common::LoadBe32(h + kAgNumber) != group.index ||
        Common::LoadBe32(h + kAgLength) != group.length)
      Corrupt();
  }
  // Inodes unlinked while open are freed before a clean unmount, or by the
  // log's recovery: the lists of a clean volume are empty.
  for (size_t i = 0; i < kAgiUnlinkedBuckets; ++i) {
    if (Common::LoadBe32(agi.data() + kAgiUnlinked + 4 * i) != xfs::kNullInode) Corrupt();
  }
  if (!v5_) return;
  const uint8_t* l = agfl.data();
  if (!xfs::CrcMatches(agf, xfs::kAgfCrcOffset) ||
      std::memcmp(agf.data() + xfs::kAgfUuidOffset, metaUuid_, 16) != 0 ||
      !xfs::CrcMatches(agi, xfs::kAgiCrcOffset) ||
      std::memcmp(agi.data() + xfs::kAgiUuidOffset, metaUuid_, 16) != 0 ||
      Common::LoadBe32(l) != xfs::kAgflMagic || !xfs::CrcMatches(agfl, xfs::kAgflCrcOffset) ||
      std::memcmp(l + 8, metaUuid_, 16) != 0 || Common::LoadBe32(l + 4) != group.index)
    Corrupt();
  // The kernel reads every slot of the free list, in use or not, and
  // refuses the block (and so the mount) where one names neither nothing
  // nor a block a group can have.
  for (size_t at = xfs::kAgflHeaderV5; at + 4 <= sector; at += 4) {
    const uint32_t slot = Common::LoadBe32(l + at);
    if (slot != xfs::kNullAgBlock && slot >= agBlocks_) Corrupt();
  }
  xfs::NoteLsn(Common::LoadBe64(agf.data() + xfs::kAgfLsnOffset), &newestLsn_);
  xfs::NoteLsn(Common::LoadBe64(agi.data() + xfs::kAgiLsnOffset), &newestLsn_);
  xfs::NoteLsn(Common::LoadBe64(l + xfs::kAgflLsnOffset), &newestLsn_);
}

void XFSProcessor::CheckGroupCounters(const Group& group, const uint8_t* headers) {
  const uint8_t* agf = headers + fsSectorBytes_;
  const uint8_t* agi = headers + 2 * uint64_t{fsSectorBytes_};
  const GroupCounts& c = group.counts;
  const bool rmap = (roCompat_ & xfs::kRoCompatReverseMap) != 0;
  if (Common::LoadBe32(agf + kAgfFreeBlocks) != c.freeBlocks ||
      Common::LoadBe32(agf + kAgfLongest) != c.longestFree ||
      Common::LoadBe32(agi + kAgiCount) != c.inodes ||
      Common::LoadBe32(agi + kAgiFreeCount) != c.freeInodes)
    throw CorruptNode(OV_PLACE("XFSProcessor::CheckGroupCounters"));
  // The free-space trees' blocks beyond their roots (and the reverse-mapping
  // tree's, which take theirs from the same free list), counted where the
  // superblock's counters are kept lazily.
  const uint64_t treeBlocks = c.bnoBlocks - 1 + c.cntBlocks - 1 + (rmap ? c.rmapBlocks - 1 : 0);
  if (lazyCounts_ && Common::LoadBe32(agf + kAgfTreeBlocks) != treeBlocks)
    throw CorruptNode(OV_PLACE("XFSProcessor::CheckGroupCounters"));
  if (rmap && Common::LoadBe32(agf + kAgfRmapBlocks) != c.rmapBlocks)
    throw CorruptNode(OV_PLACE("XFSProcessor::CheckGroupCounters"));
  if ((roCompat_ & xfs::kRoCompatReflink) != 0 &&
      Common::LoadBe32(agf + kAgfRefcountBlocks) != c.refcountBlocks)
    throw CorruptNode(OV_PLACE("XFSProcessor::CheckGroupCounters"));
  if ((roCompat_ & xfs::kRoCompatInodeTreeCounts) != 0 &&
      (Common::LoadBe32(agi + kAgiTreeBlocks) != c.inoBlocks ||
       Common::LoadBe32(agi + kAgiFreeTreeBlocks) != c.finoBlocks))
    throw CorruptNode(OV_PLACE("XFSProcessor::CheckGroupCounters"));
}

}  // namespace resizer
