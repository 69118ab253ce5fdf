// The used-block bitmap of an XFS volume: every block starts used, and each
// allocation group's free list and by-block-number free-space B-tree clear
// the blocks they name. A block named free twice, or a header, a tree block,
// an inode chunk or a block an inode's fork maps found free, means the
// metadata is damaged; so does a used block two owners claim.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_log_check.h"
#include "fs/xfs/xfs_processor.h"

namespace resizer {

namespace {

constexpr size_t kSbInodeCount = 128, kSbFreeInodes = 136, kSbFreeBlocks = 144;
constexpr size_t kAgfBnoRoot = 16, kAgfBnoLevels = 28, kAgfFlFirst = 40, kAgfFlLast = 44,
                 kAgfFlCount = 48, kAgfTreeBlocks = 60;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptNode(place);
}

}  // namespace

// Two passes: the groups' free space first, as a fork may map blocks of
// any group; then the inodes of every group against the whole bitmap. The
// inode table is kept to the end: a directory may name any inode.
void XFSProcessor::LoadBitmap() {
  used_.Init(blockCount);
  used_.SetRange(0, blockCount, true);
  newestLsn_ = 0;
  FindLogHead();
  RawBuffer headers, block;
  xfs::BlockOwners owners(used_, (roCompat_ & xfs::kRoCompatReverseMap) != 0);
  xfs::InodeTable inodes(agCount_, agBlockLog_ + inodesPerBlockLog_);
  uint64_t inodeCount = 0, freeInodes = 0, freeSpace = 0;
  for (uint32_t g = 0; g < agCount_; ++g) {
    Group group = GroupAt(g);
    LoadGroup(group, headers, block, owners, inodes);
    const GroupCounts& c = group.counts;
    inodeCount += c.inodes;
    freeInodes += c.freeInodes;
    freeSpace += c.freeBlocks + c.freeListBlocks + c.spareTreeBlocks;
  }
  // A cleanly unmounted volume's superblock counts the groups' inodes and
  // free blocks (the free extents, the free lists and, with lazy counters,
  // the free-space trees' blocks past their roots), lazy counters or not:
  // the kernel writes them at unmount, and xfs_repair compares them.
  if (Common::LoadBe64(primary_ + kSbInodeCount) != inodeCount ||
      Common::LoadBe64(primary_ + kSbFreeInodes) != freeInodes ||
      Common::LoadBe64(primary_ + kSbFreeBlocks) != freeSpace)
    Corrupt(OV_PLACE("XFSProcessor::LoadBitmap"));
  ClaimLog(owners);
  inodes.Seal();
  // The superblock's metadata inodes carry one link that no directory
  // counts.
  for (uint64_t inode : metadataInodes_) {
    if (inodes.StateOf(inode) == xfs::InodeTable::State::kInUse) inodes.AddName(inode);
  }
  xfs::ForkCheck forks(ForkGeometry(), owners, inodes);
  for (uint32_t g = 0; g < agCount_; ++g)
    CheckInodeChunks(GroupAt(g), inodes.Chunks(g), block, forks, owners);
  forks.Finish();
  owners.Finish();
  inodes.Expect(rootInode_, xfs::kFtDirectory, ~uint64_t{0});
  inodes.Finish();
  xfs::NoteLsn(forks.NewestLsn(), &newestLsn_);
  CheckLog(newestLsn_);
}

// The log inside the data device lies in one group, at blocks no tree names.
// Returns its first block.
uint64_t XFSProcessor::LogPlace() {
  const uint64_t group = logStart_ >> agBlockLog_;
  const uint64_t inGroup = logStart_ & ((uint64_t{1} << agBlockLog_) - 1);
  if (group >= agCount_) Corrupt(OV_PLACE("XFSProcessor::ClaimLog"));
  const Group g = GroupAt(static_cast<uint32_t>(group));
  if (inGroup >= g.length || logBlocks_ > g.length - inGroup)
    Corrupt(OV_PLACE("XFSProcessor::ClaimLog"));
  return g.start + inGroup;
}

void XFSProcessor::ClaimLog(xfs::BlockOwners& owners) {
  if (logStart_ == 0) return;
  owners.Claim(LogPlace(), logBlocks_, {xfs::kMapOwnerLog});
}

// A log the kernel would have to recover is refused: the volume's metadata
// is not whole without it. It is read first, before any count or tree is
// judged: until the log is replayed the superblock's counters and the
// trees lag behind what it holds, and the refusal names the log (as
// xfs_repair does), not what lags.
void XFSProcessor::FindLogHead() {
  logHead_.reset();
  if (logStart_ == 0) return;
  const uint64_t logFirst = LogPlace();
  xfs::LogGeometry log;
  log.blocks = logBlocks_;
  log.blockLog = blockLog_ + 9;
  log.uuid = primary_ + 32;
  log.version2 = v5_ || (versionWord_ & xfs::kVersionLog2) != 0;
  RawBuffer run;
  log.read = [&](uint64_t first, uint64_t count, uint8_t* into) {
    ReadBlocks(logFirst + first, count, run);
    std::memcpy(into, run.Data(), count * BlockBytes());
  };
  logHead_ = xfs::CleanLogHead(log);
  if (!logHead_) throw UnfinishedTransactions(OV_PLACE("XFSProcessor::CheckLog"));
}

// A version 5 block stamped at or past the log's head is refused: the
// kernel will not read it, and recovery after the next crash would skip
// the records it takes the block for newer than.
void XFSProcessor::CheckLog(uint64_t newestLsn) {
  if (logStart_ == 0 || !logHead_) return;
  if (v5_ && !xfs::LsnBefore(newestLsn, *logHead_))
    Corrupt(OV_PLACE("XFSProcessor::MetadataStampPastLogHead"));
}

XFSProcessor::Group XFSProcessor::GroupAt(uint32_t index) const {
  Group group;
  group.index = index;
  group.start = uint64_t{index} * agBlocks_;
  group.length = std::min<uint64_t>(agBlocks_, blockCount - group.start);
  return group;
}

xfs::ForkVolume XFSProcessor::ForkGeometry() {
  xfs::ForkVolume v;
  v.blockLog = blockLog_ + 9;
  v.dirBlockLog = dirBlockLog_;
  v.agBlocks = agBlocks_;
  v.agCount = agCount_;
  v.agBlockLog = agBlockLog_;
  v.dataBlocks = blockCount;
  v.sectorBytes = static_cast<uint32_t>(sectorSize);
  v.v5 = v5_;
  v.realtime = realtime_;
  v.reflink = (roCompat_ & xfs::kRoCompatReflink) != 0;
  v.bigTime = bigTime_;
  v.quotas = xfs::QuotaSetupOf(Common::Bytes(primary_, sizeof primary_), v5_, bigTime_, metaUuid_);
  v.fileTypes = fileTypes_;
  v.caseFolded = (versionWord_ & xfs::kVersionCaseFolded) != 0;
  v.rootInode = rootInode_;
  v.realtimeBitmapInode = realtimeBitmapInode_;
  std::memcpy(v.metaUuid, metaUuid_, sizeof v.metaUuid);
  v.read = [this](uint64_t first, uint64_t blocks, uint8_t* into) {
    Read(first * sectorsPerBlock, blocks * sectorsPerBlock, into);
  };
  return v;
}

// Reads the group's four header sectors and checks them, clears the free
// list and the free extents, walks the other trees, checks the headers'
// counters, and claims the headers and every tree block, which must still
// be used.
void XFSProcessor::LoadGroup(Group& group, RawBuffer& headers, RawBuffer& block,
                             xfs::BlockOwners& owners, xfs::InodeTable& inodes) {
  const uint32_t blockBytes = BlockBytes();
  const uint64_t headerBlocks = (4 * uint64_t{fsSectorBytes_} + blockBytes - 1) / blockBytes;
  if (headerBlocks > group.length) Corrupt(OV_PLACE("XFSProcessor::LoadGroup"));
  ReadBlocks(group.start, headerBlocks, headers);
  CheckGroupHeaders(group, headers.Data());
  const Common::ByteSpan agf = Common::Bytes(headers.Data() + fsSectorBytes_, fsSectorBytes_);
  const Common::ByteSpan agfl = Common::Bytes(headers.Data() + 3 * fsSectorBytes_, fsSectorBytes_);
  ClearFreeList(group, agf, agfl, owners);
  const uint8_t* a = agf.data();
  GroupCounts& counts = group.counts;
  counts.freeListBlocks = Common::LoadBe32(a + kAgfFlCount);
  if (lazyCounts_) counts.spareTreeBlocks = Common::LoadBe32(a + kAgfTreeBlocks);
  uint64_t nextStart = 0;
  counts.bnoBlocks = WalkTree(
      group, xfs::kBnoTree, Common::LoadBe32(a + kAgfBnoRoot), Common::LoadBe32(a + kAgfBnoLevels),
      [&](const uint8_t* records, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
          const uint8_t* r = records + 8 * uint64_t{i};
          const uint64_t start = Common::LoadBe32(r), length = Common::LoadBe32(r + 4);
          if (start + length > group.length) Corrupt(OV_PLACE("XFSProcessor::ScanSpaceBTree"));
          // Records rise by their first block (overlaps are found below).
          if (counts.freeExtents != 0 && start < nextStart)
            Corrupt(OV_PLACE("XFSProcessor::ScanSpaceBTree"));
          nextStart = start + length;
          ClearFreeRange(group.start + start, length);
          counts.freeBlocks += length;
          counts.longestFree = std::max(counts.longestFree, length);
          ++counts.freeExtents;
          counts.freeDigest += xfs::FreeExtentDigest(start, length);
        }
      },
      block);
  WalkOtherTrees(group, headers.Data(), inodes, owners, block);
  CheckGroupCounters(group, headers.Data());
  // The trees' roots are among their blocks; a block met twice, in one
  // tree or in two, has two owners.
  owners.Claim(group.start, headerBlocks, {xfs::kMapOwnerHeaders});
  for (const auto& [b, owner] : group.treeBlocks) owners.Claim(group.start + b, 1, {owner});
}

// The free list is a ring of slots; the entries from the first slot to the
// last (wrapping) name group blocks held in reserve for the trees.
void XFSProcessor::ClearFreeList(const Group& group, Common::ByteSpan agf, Common::ByteSpan agfl,
                                 xfs::BlockOwners& owners) {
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
    owners.Reserve(group.start + value, {xfs::kMapOwnerGroupTrees});
  }
}

void XFSProcessor::ClearFreeRange(uint64_t from, uint64_t count) {
  if (from > used_.Count() || count > used_.Count() - from ||
      CountSetBits(used_.Bytes(), from, from + count) != count)
    throw CorruptBlockBitmap(OV_PLACE("XFSProcessor::ClearFreeRange"));
  used_.SetRange(from, from + count, false);
}

}  // namespace resizer
