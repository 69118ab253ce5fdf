// The per-inode check: the driver that validates an inode record and
// compares the blocks its map names with its block count, the visitors that
// account every block once and parse directory entries, and the inode
// statistics.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

constexpr size_t kMode = 0, kSizeLo = 4, kDtime = 20, kLinks = 26, kFlags = 32, kFaddr = 112,
                 kSizeHigh = 108, kBlocksHigh = 116, kFileAclHigh = 118;
constexpr uint32_t kTypeMask = 0xF000, kFifo = 0x1000, kChr = 0x2000, kDir = 0x4000, kBlk = 0x6000,
                   kReg = 0x8000, kLnk = 0xA000, kSock = 0xC000;
// Inode flags: a hashed directory index, an extent tree in the block map,
// data inside the inode.
constexpr uint32_t kIndexFlag = 0x1000, kExtentsFlag = 0x80000, kInlineDataFlag = 0x10000000;
// An encrypted file's flag.
constexpr uint32_t kEncryptFlag = 0x800;
// Flags that freeze a file's data: immutable, append only.
constexpr uint32_t kFrozenFlags = 0x10 | 0x20;
constexpr int32_t kDirNlinkMarker = static_cast<int32_t>(0x80000000u);
// Superblock: the directory hash seed, and the flags word whose bit 0x2
// says names hash as unsigned bytes.
constexpr size_t kHashSeed = 236, kSuperblockFlags = 352;
constexpr uint32_t kUnsignedHash = 0x2;

uint32_t TypeOf(const uint8_t* inode) {
  return Common::LoadLe16(inode + kMode) & kTypeMask;
}
uint32_t Links(const uint8_t* inode) {
  return Common::LoadLe16(inode + kLinks);
}
uint64_t SizeOf(const uint8_t* inode) {
  return uint64_t{Common::LoadLe32(inode + kSizeHigh)} << 32 | Common::LoadLe32(inode + kSizeLo);
}

// A size of 2^31 bytes or more, which only the large-file feature allows.
bool NeedsLargeFile(const uint8_t* inode) {
  return SizeOf(inode) >= 0x80000000u;
}

uint32_t FlagsOf(const uint8_t* inode) {
  return Common::LoadLe32(inode + kFlags);
}
bool IsSpecial(uint32_t type) {
  return type == kFifo || type == kChr || type == kBlk || type == kSock;
}

// The largest size a file of direct, single, double and triple indirect
// blocks can address.
uint64_t BlockMappedSizeLimit(uint32_t blockSize) {
  const uint64_t a = blockSize / 4;
  return (12 + a + a * a + a * a * a) * blockSize;
}

bool BlockMapEmpty(const uint8_t* inode) {
  for (size_t at = 40; at < 40 + 60; at += 4)
    if (Common::LoadLe32(inode + at) != 0) return false;
  return true;
}

bool OnOrphanList(const std::vector<uint32_t>& orphans, uint32_t index) {
  return std::binary_search(orphans.begin(), orphans.end(), index);
}

}  // namespace

void Ext2fsProcessor::InodeProcessor::CheckReservedRules() {
  auto fail = [] { throw CorruptInode(OV_PLACE("Process")); };
  Ext2fsProcessor& p = *processor;
  const uint32_t mode = Common::LoadLe16(inode + kMode);
  const bool attr = p.GetExtAttrBlock(inode) != 0;
  switch (inodeIndex) {
    case 0:
      if (mode != 0 || attr) fail();
      break;
    case 4:
      if (TypeOf(inode) == kDir) fail();
      break;
    case 6:
      // With the feature the resize inode is a regular file: e2fsck calls
      // one of no type not valid. Without it the inode may stay empty.
      if (TypeOf(inode) != kReg && (mode != 0 || (p.features & kExtResizeInode) != 0)) fail();
      // Extents where the volume has none: e2fsck offers to clear the flag.
      if ((FlagsOf(inode) & kExtentsFlag) != 0 && (p.features & kExtExtents) == 0) fail();
      if (attr) fail();
      break;
    case 2:
    case 3:
    case 7:
      // The quota inodes (3, 4) and inode 8 of a volume without a journal
      // hold nothing: a journal or quota file left there when its feature
      // was switched off is one e2fsck offers to clear ("a journal is
      // present", or, named by no field, "not in use, but contains data"),
      // which it judges by the link count, the block count and the first
      // block only: a mode alone, of any type, it passes, as the kernel,
      // which never reads these inodes.
      if (Links(inode) != 0 || p.GetBlocksCount(inode) != 0 || Common::LoadLe32(inode + 40) != 0)
        fail();
      break;
    default:
      if (mode != 0) fail();
  }
}

void Ext2fsProcessor::InodeProcessor::CheckGeneralRules() {
  auto fail = [] { throw CorruptInode(OV_PLACE("Process")); };
  if (inUse == 1 && Common::LoadLe32(inode + kDtime) != 0) fail();
  if (Common::LoadLe32(inode + kFaddr) != 0) fail();
  switch (TypeOf(inode)) {
    case kDir: {
      const uint64_t size = Common::LoadLe32(inode + kSizeLo);
      if (size == 0 || size % processor->blockSize != 0 || Common::LoadLe32(inode + kSizeHigh) != 0)
        fail();
      break;
    }
    case kFifo:
    case kChr:
    case kBlk:
    case kReg:
    case kLnk:
    case kSock:
      break;
    default:
      fail();
  }
}

// The journal inode is a regular file whose blocks are read through its
// map. Marked as holding inline data or encrypted, it is one e2fsck cannot
// load and the kernel will not mount; an index or an extent tree the
// volume cannot have is damage e2fsck reports as in any file. Its deletion
// time and fragment address are fields neither reads: e2fsck passes over
// them in the journal and the kernel mounts the volume.
void Ext2fsProcessor::InodeProcessor::CheckJournalRules() {
  Ext2fsProcessor& p = *processor;
  const uint32_t flags = FlagsOf(inode);
  if (TypeOf(inode) != kReg || Links(inode) == 0 ||
      (inodeIndex < p.reservedInodes && p.GetExtAttrBlock(inode) != 0) ||
      (flags & (kInlineDataFlag | kEncryptFlag | kIndexFlag)) != 0 ||
      ((flags & kExtentsFlag) != 0 && (p.features & kExtExtents) == 0))
    throw CorruptInode(OV_PLACE("Process"));
}

// The fields of a linked inode (or the root) that only a feature the volume
// lacks would give a meaning: such an inode is damaged. A device, FIFO or
// socket has no size, no blocks and no index or extent tree.
void Ext2fsProcessor::InodeProcessor::CheckLinkedInodeFields() {
  auto fail = [] { throw CorruptInode(OV_PLACE("Process")); };
  const Ext2fsProcessor& p = *processor;
  const uint32_t flags = FlagsOf(inode), type = TypeOf(inode);
  // No ext class takes inline data, nor encryption: an encrypted file
  // needs its key's policy in an attribute (e2fsck: "has encrypt flag but
  // no encryption extended attribute"), and the kernel reads none of it on
  // a volume without the feature.
  if ((flags & (kInlineDataFlag | kEncryptFlag)) != 0) fail();
  if ((flags & kExtentsFlag) != 0 && (p.features & kExtExtents) == 0) fail();
  if ((flags & kIndexFlag) != 0 && (type != kDir || (p.features & kExtDirIndex) == 0)) fail();
  if (Common::LoadLe16(inode + kBlocksHigh) != 0 && (p.features & kExtHugeFile) == 0) fail();
  if (Common::LoadLe16(inode + kFileAclHigh) != 0 && (p.features & kExt64Bit) == 0) fail();
  if (IsSpecial(type) && ((flags & (kIndexFlag | kExtentsFlag)) != 0 || SizeOf(inode) != 0 ||
                          processor->HasDataBlocks(inode)))
    fail();
  // Immutable and append-only protect a file's data: a device, FIFO,
  // socket or symbolic link marked so is one e2fsck offers to clear, and a
  // copy would carry the mark on.
  if ((flags & kFrozenFlags) != 0 && (IsSpecial(type) || type == kLnk)) fail();
}

// An inode larger than 128 bytes says how many of its further bytes hold
// fields (the rest may hold extended attributes): none, or a whole number
// of 32-bit words that the inode holds.
void Ext2fsProcessor::InodeProcessor::CheckExtraFields() {
  const uint32_t size = processor->inodeSize;
  if (size <= 128) return;
  const uint32_t extra = Common::LoadLe16(inode + 128);
  if (extra != 0 && (extra < 4 || extra % 4 != 0 || extra > size - 128))
    throw CorruptInode(OV_PLACE("Process"));
}

// The extended attributes kept in the inode behind its extra fields, as in
// an attribute block but without its header and its need of a name index:
// entries from the first word after the magic, value offsets counted from
// the first entry, and a hash of 0 where the writer kept none. A value kept
// in another inode needs a feature no ext class takes.
void Ext2fsProcessor::InodeProcessor::CheckInodeAttributes() {
  const uint32_t size = processor->inodeSize;
  if (size <= 128) return;
  const uint32_t extra = Common::LoadLe16(inode + 128);
  const uint32_t first = 128 + extra + 4;
  if (extra == 0 || first > size || Common::LoadLe32(inode + first - 4) != 0xEA020000u) return;
  CheckAttributeEntries(inode + first, size - first, 0, false, true);
}

void Ext2fsProcessor::InodeProcessor::Process() {
  Ext2fsProcessor& p = *processor;
  if (inodeIndex >= p.inodeCount)
    ThrowInternal("Internal error: invalid number of inode to be processed", OV_PLACE("Process"));
  if (Links(inode) > (p.GetType() == 4 ? 65000u : 32000u)) throw CorruptInode(OV_PLACE("Process"));
  const bool reserved = inodeIndex < p.reservedInodes;
  if (Links(inode) != 0 || reserved) {
    if (inUse != 1) throw CorruptInodeBitmap(OV_PLACE("Process"));
  } else if (inUse == 0) {
    return;
  } else if (inUse == 1) {
    throw CorruptInodeBitmap(OV_PLACE("Process"));
  }
  const bool journal = inodeIndex == p.journalInodeIndex;
  if (inodeIndex == 1) {
    if (TypeOf(inode) != kDir || Links(inode) == 0) throw CorruptInode(OV_PLACE("Process"));
    CheckGeneralRules();
  } else if (journal) {
    CheckJournalRules();
  } else if (reserved) {
    CheckReservedRules();
  } else {
    CheckGeneralRules();
  }
  CheckExtraFields();
  CheckInodeAttributes();
  if (!p.groupDirectories_.empty() && TypeOf(inode) == kDir && !p.IsPlaceholderInode(inodeIndex))
    ++p.groupDirectories_[inodeIndex / p.inodesPerGroup];
  if ((inodeIndex == 1 || !reserved) && Links(inode) != 0) CheckLinkedInodeFields();
  if (const uint64_t x = p.GetExtAttrBlock(inode)) {
    if ((p.features & kExtExtAttr) == 0) throw CorruptInode(OV_PLACE("Process"));
    if (x >= p.blockCount) throw InvalidBlockList(OV_PLACE("Process"));
  }
  // The walk follows a block map only when the inode's block count names
  // data blocks; the native checker walks the map of a file, a directory
  // and the bad-block inode whatever the count says, so a map that names a
  // block the count leaves out is a block list the count does not match.
  const bool blockMapped = (FlagsOf(inode) & kExtentsFlag) == 0 || (p.features & kExtExtents) == 0;
  const bool file = TypeOf(inode) == kReg || TypeOf(inode) == kDir;
  if ((inodeIndex == 0 || (file && (inodeIndex == 1 || journal || !reserved))) && blockMapped &&
      !p.HasDataBlocks(inode) && !BlockMapEmpty(inode))
    throw InvalidBlockList(OV_PLACE("Process"));
  BeforeProcess();
  p.TraverseInode(this, inode);
  const uint64_t counted = inodeIndex == 0 ? dataBlocksCounted : blocksCounted;
  if (counted != p.GetBlocksCount(inode)) throw InvalidBlockList(OV_PLACE("Process"));
  AfterProcess();
}

void Ext2fsProcessor::FastCheckInodeProcessor::BeforeProcess() {
  Ext2fsProcessor& p = *processor;
  if (const uint64_t x = p.GetExtAttrBlock(inode)) {
    if (x < p.attrCounters.Size() && p.attrCounters.Get(x) != 0 && inUse != 2) {
      if (x < p.orphanBlocks.Count()) p.orphanBlocks.Set(x, false);
    } else {
      if (p.usedBlocks.Get(x) || p.structureBlocks.Get(x))
        throw InvalidBlockList(OV_PLACE("BeforeProcess"));
      ++p.usedDataBlocks;
      p.usedBlocks.Set(x, true);
      p.highestUsedBlock = std::max(p.highestUsedBlock, x);
      if (inUse == 2) p.orphanBlocks.Set(x, true);
    }
    if (p.countAttributes) {
      if (p.attrCounters.Size() == 0) p.attrCounters.Init(p.blockCount);
      p.attrCounters.Add(x, 1);
    }
  }
  if (inUse == 1) p.CountInodeType(inodeIndex, inode);
}

void Ext2fsProcessor::FastCheckInodeProcessor::ProcessBlock(uint64_t block, const uint8_t* data) {
  Ext2fsProcessor& p = *processor;
  if (block >= p.blockCount) throw InvalidBlockList(OV_PLACE("ProcessBlock"));
  if (p.usedBlocks.Get(block) || p.structureBlocks.Get(block))
    throw InvalidBlockList(OV_PLACE("ProcessBlock"));
  p.highestUsedBlock = std::max(p.highestUsedBlock, block);
  if (inUse == 2) p.orphanBlocks.Set(block, true);
  if (data != nullptr) {
    p.MarkBlockUsed(block, inode);
    return;
  }
  p.usedBlocks.Set(block, true);
  if (TypeOf(inode) == kDir) p.structureBlocks.Set(block, true);
  dataEnd = logicalPosition + 1;
  if (!inUninitialisedRun_) initialisedEnd = logicalPosition + 1;
}

void Ext2fsProcessor::FastCheckInodeProcessor::ProcessBlocks(uint64_t first, uint64_t count,
                                                             bool uninitialised) {
  inUninitialisedRun_ = uninitialised;
  InodeBlocksProcessor::ProcessBlocks(first, count, uninitialised);
  inUninitialisedRun_ = false;
}

// A linked regular file maps no initialised block that starts past its
// size, and its size is one its block map can address.
void Ext2fsProcessor::FastCheckInodeProcessor::CheckRegularFileSize() {
  const Ext2fsProcessor& p = *processor;
  if (initialisedEnd > 0 && SizeOf(inode) < (initialisedEnd - 1) * p.blockSize)
    throw InvalidFileSize(OV_PLACE("AfterProcess"));
  CheckSizeLimit();
}

void Ext2fsProcessor::FastCheckInodeProcessor::CheckSizeLimit() {
  const Ext2fsProcessor& p = *processor;
  const bool extentMapped = (p.features & kExtExtents) != 0 && (FlagsOf(inode) & kExtentsFlag) != 0;
  // Extents address 2^32 blocks.
  const uint64_t limit =
      extentMapped ? (uint64_t{p.blockSize} << 32) - 1 : BlockMappedSizeLimit(p.blockSize);
  if (SizeOf(inode) > limit) throw InvalidFileSize(OV_PLACE("AfterProcess"));
}

void Ext2fsProcessor::FastCheckInodeProcessor::AfterProcess() {
  Ext2fsProcessor& p = *processor;
  if (inodeIndex == 0) {
    p.badBlocks = dataBlocksCounted;
    return;
  }
  if (inodeIndex == 6) {
    // The resize inode is a file to e2fsck, its size judged as a regular
    // file's: within what a block map addresses, and not short of the last
    // descriptor backup it maps (the blocks it maps are not counted as
    // data). A volume of one group maps no backup, so any size passes.
    if (TypeOf(inode) == kReg) CheckRegularFileSize();
    return;
  }
  const uint64_t n = blocksCounted - (p.GetExtAttrBlock(inode) != 0 ? 1 : 0);
  p.usedDataBlocks += static_cast<int64_t>(n);
  p.AccountInodeOverhead(n - dataBlocksCounted, dataBlocksCounted, inode);
  if (inodeIndex == p.journalInodeIndex) {
    p.journalDataBlocks = static_cast<uint32_t>(dataBlocksCounted);
    p.journalTotalBlocks = static_cast<uint32_t>(n);
  } else if (inodeIndex == 7) {
    p.formerJournalBlocks = n;
  }
  if (TypeOf(inode) == kDir && (inodeIndex == 1 || inodeIndex >= p.reservedInodes) &&
      Common::LoadLe32(inode + kSizeLo) / p.blockSize != dataEnd)
    throw InvalidFileSize(OV_PLACE("AfterProcess"));
  if (TypeOf(inode) == kReg && Links(inode) != 0) CheckRegularFileSize();
}

void Ext2fsProcessor::DirectoryCheckInodeProcessor::BeforeProcess() {
  FastCheckInodeProcessor::BeforeProcess();
  Ext2fsProcessor& p = *processor;
  if (!p.entryTypes.Empty() &&
      !p.entryTypes.Record(inodeIndex, EntryTypeOfMode(Common::LoadLe16(inode + kMode))))
    throw CorruptDirectory(OV_PLACE("BeforeProcess"));
  if (TypeOf(inode) == kDir && Links(inode) != 0 && (FlagsOf(inode) & kIndexFlag) != 0 &&
      (p.features & kExtDirIndex) != 0)
    index_ = std::make_unique<DirIndexCheck>(p.blockSize, p.SuperblockBytes() + kHashSeed,
                                             (p.Sb32(kSuperblockFlags) & kUnsignedHash) != 0);
  if (inUse != 1) return;
  CountMap& links = processor->linkCounters;
  const uint32_t c = Links(inode);
  const bool dir = TypeOf(inode) == kDir && !processor->IsPlaceholderInode(inodeIndex);
  if (dir && c == 1) {
    if ((processor->features & kExtDirNlink) == 0)
      links.Add(inodeIndex, 1);
    else
      // One link stands for "too many to count": the entries naming the
      // directory are still counted, above the mark, and judged at the end.
      links.Add(inodeIndex, kDirNlinkMarker + 1);
  } else {
    links.Add(inodeIndex, static_cast<int32_t>((dir ? 2 : 1) - static_cast<int64_t>(c)));
  }
}

// An entry after "." and ".." names neither the directory itself nor the
// root, and is not called "." or "..".
void Ext2fsProcessor::DirectoryCheckInodeProcessor::CheckEntryName(const uint8_t* entry,
                                                                   uint32_t n) {
  const uint32_t nameLen = entry[6];
  const uint8_t* name = entry + 8;
  const bool dots = (nameLen == 1 || nameLen == 2) && name[0] == '.' && name[nameLen - 1] == '.';
  if (dots || n == inodeIndex + 1 || n == 2) throw CorruptDirectory(OV_PLACE("ProcessBlock"));
  blockNames_.emplace_back(name, nameLen);
}

// The entry's file type: none without the file-type feature, else unknown
// (0) or the type of the inode it names.
void Ext2fsProcessor::DirectoryCheckInodeProcessor::CheckEntryType(const uint8_t* entry,
                                                                   uint32_t n) {
  Ext2fsProcessor& p = *processor;
  const uint8_t type = entry[7];
  if (type == 0) return;
  if ((p.features & kExtFileType) == 0 ||
      (!p.entryTypes.Empty() && !p.entryTypes.Expect(n - 1, type)))
    throw CorruptDirectory(OV_PLACE("ProcessBlock"));
}

// No two entries of one block share a name (the native checker compares
// the names of each block).
void Ext2fsProcessor::DirectoryCheckInodeProcessor::CheckDuplicateNames() {
  auto less = [](const std::pair<const uint8_t*, uint32_t>& a,
                 const std::pair<const uint8_t*, uint32_t>& b) {
    if (a.second != b.second) return a.second < b.second;
    return std::memcmp(a.first, b.first, a.second) < 0;
  };
  std::sort(blockNames_.begin(), blockNames_.end(), less);
  for (size_t i = 1; i < blockNames_.size(); ++i)
    if (!less(blockNames_[i - 1], blockNames_[i])) throw CorruptDirectory(OV_PLACE("ProcessBlock"));
  blockNames_.clear();
}

// Walks the entries of one directory block; true when an entry was changed.
bool Ext2fsProcessor::DirectoryCheckInodeProcessor::CheckEntries(uint8_t* bytes, uint32_t length) {
  auto fail = [] { throw CorruptDirectory(OV_PLACE("ProcessBlock")); };
  Ext2fsProcessor& p = *processor;
  int expect = logicalPosition == 0 ? 0 : 2;
  bool changed = false;
  uint32_t at = 0;
  blockNames_.clear();
  if (length < 8) fail();
  while (true) {
    const uint32_t left = length - at;
    const uint32_t n = Common::LoadLe32(bytes + at);
    const uint32_t recLen = DirEntryLength(bytes + at, p.blockSize);
    const uint32_t nameLen = bytes[at + 6];
    if (recLen < nameLen + 8 || recLen > left || recLen % 4 != 0 || n > p.inodeCount) fail();
    if (n != 0) {
      if (nameLen == 0) fail();
      if (!p.filterMode && !p.usedInodes.Get(n - 1) && !OnOrphanList(p.orphans, n - 1)) fail();
      // Of the reserved inodes only the root has a name.
      if (n != 2 && n <= p.reservedInodes) fail();
      CheckEntryType(bytes + at, n);
    }
    const uint8_t* name = bytes + at + 8;
    for (uint32_t i = 0; i < nameLen; ++i)
      if (name[i] == 0 || name[i] == '/') fail();
    bool counted = n != 0;
    if (expect == 0) {
      if (nameLen != 1 || name[0] != '.' || n != inodeIndex + 1) fail();
      expect = 1;
      counted = false;
    } else if (expect == 1) {
      if (nameLen != 2 || name[0] != '.' || name[1] != '.' || n == 0) fail();
      // A kept directory's parent is kept: the listing reached it through
      // its parent.
      if (p.filteredNames_ && !p.usedInodes.Get(n - 1)) fail();
      expect = 2;
      counted = inUse == 1;
    } else if (n != 0) {
      if (inUse != 1) fail();
      CheckEntryName(bytes + at, n);
      if (p.filteredNames_ && p.usedInodes.Get(n - 1)) p.NoteFilteredName(n - 1);
    }
    if (counted) {
      if (p.filterMode && !p.usedInodes.Get(n - 1)) {
        Common::StoreLe32(bytes + at, 0);
        changed = true;
      } else {
        p.linkCounters.Add(n - 1, 1);
      }
    }
    at += recLen;
    if (at == length) break;
    if (length - at < 8) fail();
  }
  // The first block holds ".." as well: a "." spanning the block hides it
  // (e2fsck offers to split the entry and finds the parent missing).
  if (expect != 2) fail();
  CheckDuplicateNames();
  return changed;
}

void Ext2fsProcessor::DirectoryCheckInodeProcessor::ProcessBlock(uint64_t block,
                                                                 const uint8_t* data) {
  FastCheckInodeProcessor::ProcessBlock(block, data);
  if (data != nullptr || TypeOf(inode) != kDir) return;
  Ext2fsProcessor& p = *processor;
  // A linked directory has every block below its end.
  if (Links(inode) != 0 && logicalPosition != nextDirectoryBlock_)
    throw CorruptDirectory(OV_PLACE("ProcessBlock"));
  nextDirectoryBlock_ = logicalPosition + 1;
  uint8_t* buffer = p.BlockBuffer();
  p.ReadBlocks(block, 1, buffer);
  const bool changed = CheckEntries(buffer, p.blockSize);
  if (index_) index_->AddBlock(logicalPosition, buffer);
  if (changed) WriteDirectoryBlock(inodeIndex, block, buffer);
}

void Ext2fsProcessor::DirectoryCheckInodeProcessor::AfterProcess() {
  FastCheckInodeProcessor::AfterProcess();
  if (index_) index_->Finish(dataEnd);
}

void Ext2fsProcessor::FullCheckInodeProcessor::ProcessBlock(uint64_t block, const uint8_t* data) {
  DirectoryCheckInodeProcessor::ProcessBlock(block, data);
  Ext2fsProcessor& p = *processor;
  if (data != nullptr || TypeOf(inode) != kLnk) return;
  // A link kept in a block holds its target in that one block, ended by a
  // zero byte at its size.
  auto fail = [] { throw CorruptInode(OV_PLACE("ProcessBlock")); };
  if (logicalPosition != 0) fail();
  uint8_t* buffer = p.BlockBuffer();
  p.ReadBlocks(block, 1, buffer);
  const uint64_t size = Common::LoadLe32(inode + kSizeLo);
  const uint64_t span = std::min<uint64_t>(size + 1, p.blockSize);
  const void* zero = std::memchr(buffer, 0, span);
  if (zero == nullptr || static_cast<const uint8_t*>(zero) - buffer != static_cast<int64_t>(size))
    fail();
}

// The block is rewritten once every refusal of the fix-up has passed (see
// ClearLostEntries).
void Ext2fsProcessor::FixCheckInodeProcessor::WriteDirectoryBlock(uint32_t, uint64_t block,
                                                                  uint8_t*) {
  processor->filteredNames_->lostEntryBlocks.Set(block, true);
}

void Ext2fsProcessor::CountInodeType(uint32_t index, const uint8_t* inode) {
  if (IsPlaceholderInode(index)) return;
  switch (TypeOf(inode)) {
    case kBlk:
      ++typeCounters[2];
      break;
    case kChr:
      ++typeCounters[3];
      break;
    case kDir:
      ++directoryCount;
      if (NeedsLargeFile(inode)) largeFiles = true;
      break;
    case kFifo:
      ++typeCounters[5];
      break;
    case kSock:
      ++typeCounters[4];
      break;
    case kLnk: {
      ++typeCounters[1];
      // A link of some bytes: in a block below the block size, or kept in
      // the block map (at most 59 bytes and a zero byte at its size).
      // e2fsck calls any other link invalid (its size's high word too).
      const uint64_t size = SizeOf(inode);
      bool fine = false;
      if (size == 0) {
        fine = false;
      } else if (HasDataBlocks(inode)) {
        fine = size < blockSize && GetFirstDataBlock(inode) != 0;
      } else if (size <= 59) {
        const void* zero = std::memchr(inode + 40, 0, size + 1);
        fine = zero != nullptr &&
               static_cast<const uint8_t*>(zero) - (inode + 40) == static_cast<int64_t>(size);
      }
      if (!fine) throw CorruptInode(OV_PLACE("CountInodeType"));
      break;
    }
    case kReg: {
      const uint64_t size = SizeOf(inode);
      if (NeedsLargeFile(inode)) largeFiles = true;
      if (index >= reservedInodes && index != journalInodeIndex) {
        ++fileCount;
        totalFileBytes += size;
      }
      typeCounters[0] += Links(inode) - 1;
      break;
    }
    default:
      break;
  }
}

}  // namespace resizer
