// The mapping of an XFS inode's forks: the inode's type against its fork
// formats, the extent records (in the inode, or in the leaves of a bmap
// B-tree whose blocks are checked on the way), each placed inside its group
// and found used in the bitmap, and the inode's counts against what was met.
#include "fs/xfs/xfs_fork_check.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_shortform_attr.h"

namespace resizer::xfs {

namespace {

// The data-fork formats a file type may have.
bool DataFormatFits(uint16_t type, uint8_t format) {
  switch (type) {
    case kModeDirectory:
      return format == kForkLocal || format == kForkExtents || format == kForkBtree;
    case kModeSymlink:
      return format == kForkLocal || format == kForkExtents;
    case kModeRegular:
      return format == kForkExtents || format == kForkBtree;
    case kModeFifo:
    case kModeCharDevice:
    case kModeBlockDevice:
    case kModeSocket:
      return format == kForkDevice;
    default:
      return false;
  }
}

}  // namespace

ForkCheck::ForkCheck(const ForkVolume& volume, BlockOwners& owners, InodeTable& inodes)
    : volume_(volume),
      owners_(owners),
      inodes_(inodes),
      tally_(DirectoryShape{volume.blockLog, volume.dirBlockLog, volume.v5, volume.fileTypes,
                            volume.caseFolded}),
      quotas_(volume.quotas) {
  const uint64_t alignment = volume.sectorBytes;
  bmapBlock_.Allocate(BlockBytes(), alignment);
  dirBlock_.Allocate(uint64_t{BlockBytes()} << volume.dirBlockLog, alignment);
  remote_.Allocate(uint64_t{BlockBytes()} * kRemoteRun, alignment);
}

namespace {

// The room of a device's number in its data fork.
constexpr size_t kDeviceForkBytes = 8;

}  // namespace

void ForkCheck::CheckInUse(uint64_t number, Common::ByteSpan inode) {
  const uint8_t* p = inode.data();
  const uint16_t mode = Common::LoadBe16(p + kInodeMode);
  const uint16_t type = mode & kModeTypeMask;
  const uint8_t format = p[kInodeFormat];
  if (!volume_.v5 && p[kInodeVersion] != 1 && p[kInodeVersion] != 2)
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::InodeVersion"));
  // An inode in use without a mode is one the inode tree should call free.
  if (mode == 0 || !DataFormatFits(type, format))
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::TypeAndFormat"));
  CheckFlags(number, p, type);
  const size_t core = volume_.v5 ? kInodeCoreV5 : kInodeCoreV4;
  const size_t literal = inode.size() - core;
  const size_t forkOffset = size_t{p[kInodeForkOffset]} * 8;
  if (forkOffset >= literal) throw CorruptInode(OV_PLACE("xfs::ForkCheck::AttributeForkOffset"));
  // A device's data fork is its number, rounded up to 8 bytes: an
  // attribute fork starts right after it (xfs_repair clears the inode
  // otherwise).
  if (format == kForkDevice && forkOffset != 0 && forkOffset != kDeviceForkBytes)
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::DeviceAttributeForkOffset"));
  const Common::ByteSpan dataFork = inode.subspan(core, forkOffset != 0 ? forkOffset : literal);
  CheckCore(number, inode, dataFork, forkOffset != 0);
  const bool realtime = (Common::LoadBe16(p + kInodeFlags) & kInodeFlagRealtime) != 0;

  uint64_t met = 0;
  Walk data;
  data.owner = number;
  data.blocks = &met;
  data.blockLimit = Common::LoadBe64(p + kInodeBlocks);
  data.reflinkFlag = volume_.v5 && (Common::LoadBe64(p + kInodeFlags2) & kInodeFlag2Reflink) != 0;
  data.kind = type == kModeDirectory ? Kind::kDirectory
              : type == kModeSymlink ? Kind::kSymlink
              : realtime             ? Kind::kRealtimeData
                                     : Kind::kFileData;
  // The records of a quota inode, a regular file on the data device.
  if (quotas_.IsQuotaInode(number, &data.quota)) {
    if (data.kind != Kind::kFileData) throw CorruptInode(OV_PLACE("xfs::ForkCheck::QuotaInode"));
    data.kind = Kind::kQuota;
  }
  if (type == kModeDirectory) tally_.Reset();
  if (type == kModeSymlink) data.linkSize = Common::LoadBe64(p + kInodeSize);
  CheckFork(data, dataFork, format, Common::LoadBe32(p + kInodeExtents));
  // A target stored in blocks is there whole.
  if (type == kModeSymlink && format == kForkExtents && data.linkDone != data.linkSize)
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::SymlinkShort"));
  if (type == kModeDirectory && format == kForkLocal)
    CheckShortformDirectory(number, dataFork, Common::LoadBe64(p + kInodeSize));
  const uint16_t attrRecords = Common::LoadBe16(p + kInodeAttrExtents);
  if (forkOffset == 0) {
    if (attrRecords != 0) throw CorruptInode(OV_PLACE("xfs::ForkCheck::AttributeForkAbsent"));
  } else {
    const uint8_t attrFormat = p[kInodeAttrFormat];
    if (attrFormat != kForkLocal && attrFormat != kForkExtents && attrFormat != kForkBtree)
      throw CorruptInode(OV_PLACE("xfs::ForkCheck::AttributeFormat"));
    Walk attributes = data;
    attributes.kind = Kind::kAttributes;
    attributes.nextOffset = attributes.records = 0;
    const Common::ByteSpan attrFork = inode.subspan(core + forkOffset);
    if (attrFormat == kForkLocal) CheckShortformAttributes(attrFork);
    attributeTree_.Reset();
    attributeExtents_.clear();
    attributeValues_.clear();
    attributeValueBlocks_.clear();
    CheckFork(attributes, attrFork, attrFormat, attrRecords);
    // Version 5 blocks say what they are, so the walk met every leaf and
    // node of the fork; version 4 value blocks carry no header, so the
    // tree is read from its root down.
    if (!volume_.v5) WalkAttributeTree(attributes);
    if (!attributeTree_.Empty()) attributeTree_.Check(0);
    CheckAttributeValues();
  }
  if (met != data.blockLimit) throw CorruptInode(OV_PLACE("xfs::ForkCheck::BlockCount"));
  if (data.kind != Kind::kQuota)
    quotas_.AddUsage(inode, met - data.realtimeBlocks, data.realtimeBlocks);
}

// Extents format: the records fill the fork from its start. B-tree format:
// the root's keys and pointers are each sized for the fork's room.
void ForkCheck::CheckFork(Walk& walk, Common::ByteSpan fork, uint8_t format, uint64_t records) {
  if (format == kForkExtents) {
    if (records > fork.size() / kExtentRecordBytes)
      throw CorruptInode(OV_PLACE("xfs::ForkCheck::ExtentCount"));
    for (uint64_t i = 0; i < records; ++i)
      VisitExtent(walk, DecodeExtent(fork.data() + kExtentRecordBytes * i));
  } else if (format == kForkBtree) {
    uint16_t level = 0, count = 0;
    if (!Common::GetBe16(fork, 0, &level) || !Common::GetBe16(fork, 2, &count))
      throw CorruptInode(OV_PLACE("xfs::ForkCheck::BmapRoot"));
    const uint64_t room = (fork.size() - kBmapRootHeader) / 16;
    if (level == 0 || level > kMaxBmapLevels || count == 0 || count > room)
      throw CorruptInode(OV_PLACE("xfs::ForkCheck::BmapRoot"));
    const uint8_t* keys = fork.data() + kBmapRootHeader;
    const uint8_t* pointers = keys + 8 * room;
    walk.bmapLevels.assign(level, {});
    for (uint32_t i = 0; i < count; ++i)
      WalkBmapBlock(walk, Common::LoadBe64(pointers + 8 * i), level - 1u,
                    Common::LoadBe64(keys + 8 * i));
    // The last block of each level links to none on its right.
    for (const Walk::BmapLevel& at : walk.bmapLevels) {
      if (at.right != ~uint64_t{0}) throw CorruptNode(OV_PLACE("xfs::ForkCheck::BmapSibling"));
    }
  }
  // Local and device forks map nothing.
  if (walk.records != records) throw CorruptInode(OV_PLACE("xfs::ForkCheck::ExtentCount"));
  if (walk.kind == Kind::kDirectory) FinishDirectory(walk, format != kForkLocal);
}

// Depth first, in key order. Every block holds at least one record and the
// records must rise through the whole fork, so a pointer met twice ends the
// walk at its first leaf record; levels fall by one per step.
void ForkCheck::WalkBmapBlock(Walk& walk, uint64_t pointer, uint32_t level, uint64_t key) {
  uint64_t first = 0;
  if (!Place(pointer, 1, &first)) throw CorruptNode(OV_PLACE("xfs::ForkCheck::BmapPointer"));
  owners_.Claim(first, 1, {walk.owner, 0, kMapBmapBlock | ForkFlag(walk)});
  CountBlocks(walk, 1);
  volume_.read(first, 1, bmapBlock_.Data());
  const Common::ByteSpan block = Common::Bytes(bmapBlock_.Data(), BlockBytes());
  CheckBmapHeader(walk, block, first, level);
  const size_t header = volume_.v5 ? kBmapHeaderV5 : kBmapHeaderV4;
  const uint32_t count = Common::LoadBe16(block.data() + 6);
  // Its sibling links, and its lowest offset the one its parent's key
  // names, as xfs_repair requires (the kernel's lookups go by the keys).
  Walk::BmapLevel& at = walk.bmapLevels[level];
  if (Common::LoadBe64(block.data() + kBmapLeftSibling) != at.block ||
      (at.block != ~uint64_t{0} && at.right != pointer))
    throw CorruptNode(OV_PLACE("xfs::ForkCheck::BmapSibling"));
  at.block = pointer;
  at.right = Common::LoadBe64(block.data() + kBmapRightSibling);
  const uint64_t lowest = level == 0 ? DecodeExtent(block.data() + header).offset
                                     : Common::LoadBe64(block.data() + header);
  if (lowest != key) throw CorruptNode(OV_PLACE("xfs::ForkCheck::BmapKey"));
  if (level == 0) {
    for (uint32_t i = 0; i < count; ++i)
      VisitExtent(walk, DecodeExtent(block.data() + header + kExtentRecordBytes * i));
    return;
  }
  // The pointers are copied out: the block buffer is reused below.
  const uint64_t room = (BlockBytes() - header) / 16;
  std::vector<uint64_t> children(count);
  for (uint32_t i = 0; i < count; ++i)
    children[i] = Common::LoadBe64(block.data() + header + 8 * room + 8 * uint64_t{i});
  std::vector<uint64_t> keys(count);
  for (uint32_t i = 0; i < count; ++i)
    keys[i] = Common::LoadBe64(block.data() + header + 8 * uint64_t{i});
  for (uint32_t i = 0; i < count; ++i) WalkBmapBlock(walk, children[i], level - 1, keys[i]);
}

void ForkCheck::CheckBmapHeader(const Walk& walk, Common::ByteSpan block, uint64_t first,
                                uint32_t level) {
  const uint8_t* p = block.data();
  const size_t header = volume_.v5 ? kBmapHeaderV5 : kBmapHeaderV4;
  const uint32_t count = Common::LoadBe16(p + 6);
  if (Common::LoadBe32(p) != (volume_.v5 ? kBmapMagicV5 : kBmapMagicV4) ||
      Common::LoadBe16(p + 4) != level || count == 0 ||
      count > (block.size() - header) / kExtentRecordBytes)
    throw CorruptNode(OV_PLACE("xfs::ForkCheck::BmapBlock"));
  if (volume_.v5 && !StampedHeaderValid(block, kBmapHeader, Address(first), walk.owner))
    throw CorruptNode(OV_PLACE("xfs::ForkCheck::BmapBlockCrc"));
}

bool ForkCheck::StampedHeaderValid(Common::ByteSpan block, const BlockHeaderLayout& layout,
                                   uint64_t address, uint64_t owner) {
  uint64_t lsn = 0;
  if (!SelfDescribingBlockValid(block, layout, address, volume_.metaUuid, owner) ||
      !Common::GetBe64(block, layout.lsn, &lsn))
    return false;
  NoteLsn(lsn, &newestLsn_);
  return true;
}

void ForkCheck::VisitExtent(Walk& walk, const Extent& extent) {
  if (extent.count == 0 || extent.offset < walk.nextOffset ||
      extent.count > kMaxFileBlocks - extent.offset)
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::ExtentOrder"));
  // A file's bytes are counted in a signed 64-bit number: xfs_repair calls
  // an extent past the blocks such a number reaches "exceeds max offset"
  // (the kernel reads the file's data there as a hole).
  const uint64_t maxOffset = uint64_t{1} << (63 - volume_.blockLog);
  if (extent.offset >= maxOffset || extent.count > maxOffset - extent.offset)
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::ExtentPastMaxOffset"));
  walk.nextOffset = extent.offset + extent.count;
  ++walk.records;
  CountBlocks(walk, extent.count);
  if (walk.kind == Kind::kRealtimeData) {  // blocks of the realtime device
    walk.realtimeBlocks += extent.count;
    return;
  }
  // Only file data is ever preallocated.
  if (extent.unwritten && walk.kind != Kind::kFileData)
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::UnwrittenMetadata"));
  uint64_t first = 0;
  if (!Place(extent.start, extent.count, &first))
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::ExtentPlace"));
  // Only a regular file's data may be shared with other files.
  const MapOwner owner{walk.owner, extent.offset,
                       ForkFlag(walk) | (extent.unwritten ? kMapUnwritten : 0)};
  if (walk.kind == Kind::kFileData && volume_.reflink) {
    // A file that shares data says so in its flags: xfs_repair sets the
    // flag, and the kernel would write over shared blocks in place.
    if (owners_.ClaimFileData(first, extent.count, owner) && !walk.reflinkFlag)
      throw CorruptInode(OV_PLACE("xfs::ForkCheck::SharedWithoutReflinkFlag"));
  } else {
    owners_.Claim(first, extent.count, owner);
  }
  if (walk.kind == Kind::kDirectory) {
    DirectoryExtent(walk, extent, first);
  } else if (walk.kind == Kind::kAttributes) {
    AttributeExtent(walk, extent, first);
  } else if (walk.kind == Kind::kSymlink) {
    SymlinkExtent(walk, extent, first);
  } else if (walk.kind == Kind::kQuota) {
    QuotaExtent(walk, extent, first);
  }
}

uint64_t ForkCheck::ForkFlag(const Walk& walk) {
  return walk.kind == Kind::kAttributes ? kMapAttributeFork : 0;
}

// The inode's block count bounds the walk: blocks beyond it end it at once.
void ForkCheck::CountBlocks(Walk& walk, uint64_t count) {
  if (count > walk.blockLimit - *walk.blocks)
    throw CorruptInode(OV_PLACE("xfs::ForkCheck::BlockCount"));
  *walk.blocks += count;
}

bool ForkCheck::Place(uint64_t block, uint64_t count, uint64_t* first) const {
  // The group number is 32 bits wide where the kernel and xfs_repair split
  // a block number: bits above it are dropped, not read as damage.
  const uint64_t group = static_cast<uint32_t>(block >> volume_.agBlockLog);
  const uint64_t inGroup = block & ((uint64_t{1} << volume_.agBlockLog) - 1);
  if (group >= volume_.agCount) return false;
  const uint64_t start = group * volume_.agBlocks;
  const uint64_t length = std::min<uint64_t>(volume_.agBlocks, volume_.dataBlocks - start);
  if (inGroup >= length || count > length - inGroup) return false;
  *first = start + inGroup;
  return true;
}

}  // namespace resizer::xfs
