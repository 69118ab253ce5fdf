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

constexpr size_t kMode = 0, kSizeLo = 4, kDtime = 20, kLinks = 26, kFaddr = 112, kSizeHigh = 108;
constexpr uint32_t kTypeMask = 0xF000, kFifo = 0x1000, kChr = 0x2000, kDir = 0x4000, kBlk = 0x6000,
                   kReg = 0x8000, kLnk = 0xA000, kSock = 0xC000;
constexpr int32_t kDirNlinkMarker = static_cast<int32_t>(0x80000000u);

uint32_t TypeOf(const uint8_t* inode) {
  return Common::LoadLe16(inode + kMode) & kTypeMask;
}
uint32_t Links(const uint8_t* inode) {
  return Common::LoadLe16(inode + kLinks);
}
uint64_t SizeOf(const uint8_t* inode) {
  return uint64_t{Common::LoadLe32(inode + kSizeHigh)} << 32 | Common::LoadLe32(inode + kSizeLo);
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
      if ((mode != 0 && TypeOf(inode) != kReg) || attr) fail();
      break;
    case 7:
      if (mode != 0 || p.GetBlocksCount(inode) != 0) fail();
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
    if (TypeOf(inode) != kReg || Links(inode) == 0 || (reserved && p.GetExtAttrBlock(inode) != 0))
      throw CorruptInode(OV_PLACE("Process"));
    CheckGeneralRules();
  } else if (reserved) {
    CheckReservedRules();
  } else {
    CheckGeneralRules();
  }
  if (const uint64_t x = p.GetExtAttrBlock(inode)) {
    if ((p.features & kExtExtAttr) == 0) throw CorruptInode(OV_PLACE("Process"));
    if (x >= p.blockCount) throw InvalidBlockList(OV_PLACE("Process"));
  }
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
}

void Ext2fsProcessor::FastCheckInodeProcessor::AfterProcess() {
  Ext2fsProcessor& p = *processor;
  if (inodeIndex == 0) {
    p.badBlocks = dataBlocksCounted;
    return;
  }
  if (inodeIndex == 6) return;
  const uint64_t n = blocksCounted - (p.GetExtAttrBlock(inode) != 0 ? 1 : 0);
  p.usedDataBlocks += static_cast<int64_t>(n);
  p.AccountInodeOverhead(n - dataBlocksCounted, dataBlocksCounted, inode);
  if (inodeIndex == p.journalInodeIndex) {
    p.journalDataBlocks = static_cast<uint32_t>(dataBlocksCounted);
    p.journalTotalBlocks = static_cast<uint32_t>(n);
  }
  if (TypeOf(inode) == kDir && (inodeIndex == 1 || inodeIndex >= p.reservedInodes) &&
      Common::LoadLe32(inode + kSizeLo) / p.blockSize != dataEnd)
    throw InvalidFileSize(OV_PLACE("AfterProcess"));
}

void Ext2fsProcessor::DirectoryCheckInodeProcessor::BeforeProcess() {
  FastCheckInodeProcessor::BeforeProcess();
  if (inUse != 1) return;
  CountMap& links = processor->linkCounters;
  const uint32_t c = Links(inode);
  const bool dir = TypeOf(inode) == kDir;
  if (dir && c == 1) {
    if ((processor->features & kExtDirNlink) == 0)
      links.Add(inodeIndex, 1);
    else
      links.Add(inodeIndex, -links.Get(inodeIndex) + kDirNlinkMarker);
  } else {
    links.Add(inodeIndex, static_cast<int32_t>((dir ? 2 : 1) - static_cast<int64_t>(c)));
  }
}

// Walks the entries of one directory block; true when an entry was changed.
bool Ext2fsProcessor::DirectoryCheckInodeProcessor::CheckEntries(uint8_t* bytes, uint32_t length) {
  auto fail = [] { throw CorruptDirectory(OV_PLACE("ProcessBlock")); };
  Ext2fsProcessor& p = *processor;
  int expect = logicalPosition == 0 ? 0 : 2;
  bool changed = false;
  uint32_t at = 0;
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
      expect = 2;
      counted = inUse == 1;
    } else if (inUse != 1 && n != 0) {
      fail();
    }
    if (counted) {
      if (p.filterMode && !p.usedInodes.Get(n - 1)) {
        Common::StoreLe32(bytes + at, 0);
        changed = true;
      } else if (p.linkCounters.Get(n - 1) != kDirNlinkMarker) {
        p.linkCounters.Add(n - 1, 1);
      }
    }
    at += recLen;
    if (at == length) return changed;
    if (length - at < 8) fail();
  }
}

void Ext2fsProcessor::DirectoryCheckInodeProcessor::ProcessBlock(uint64_t block,
                                                                 const uint8_t* data) {
  FastCheckInodeProcessor::ProcessBlock(block, data);
  if (data != nullptr || TypeOf(inode) != kDir) return;
  Ext2fsProcessor& p = *processor;
  uint8_t* buffer = p.BlockBuffer();
  p.ReadBlocks(block, 1, buffer);
  if (CheckEntries(buffer, p.blockSize)) WriteDirectoryBlock(inodeIndex, block, buffer);
}

void Ext2fsProcessor::FullCheckInodeProcessor::ProcessBlock(uint64_t block, const uint8_t* data) {
  DirectoryCheckInodeProcessor::ProcessBlock(block, data);
  Ext2fsProcessor& p = *processor;
  if (data != nullptr || TypeOf(inode) != kLnk || (p.warnings & kWarnOddSymlink) != 0) return;
  if (logicalPosition != 0) {
    p.warnings |= kWarnOddSymlink;
    return;
  }
  uint8_t* buffer = p.BlockBuffer();
  p.ReadBlocks(block, 1, buffer);
  const uint64_t size = Common::LoadLe32(inode + kSizeLo);
  const uint64_t span = std::min<uint64_t>(size + 1, p.blockSize);
  const void* zero = std::memchr(buffer, 0, span);
  if (zero == nullptr || static_cast<const uint8_t*>(zero) - buffer != static_cast<int64_t>(size))
    p.warnings |= kWarnOddSymlink;
}

void Ext2fsProcessor::FixCheckInodeProcessor::WriteDirectoryBlock(uint32_t, uint64_t block,
                                                                  uint8_t* buffer) {
  processor->Write(block * processor->sectorsPerBlock, processor->sectorsPerBlock, buffer);
}

void Ext2fsProcessor::CountInodeType(uint32_t index, const uint8_t* inode) {
  switch (TypeOf(inode)) {
    case kBlk:
      ++typeCounters[2];
      break;
    case kChr:
      ++typeCounters[3];
      break;
    case kDir:
      ++directoryCount;
      break;
    case kFifo:
      ++typeCounters[5];
      break;
    case kSock:
      ++typeCounters[4];
      break;
    case kLnk: {
      ++typeCounters[1];
      if ((warnings & kWarnOddSymlink) != 0) break;
      const uint64_t size = Common::LoadLe32(inode + kSizeLo);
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
      if (!fine) warnings |= kWarnOddSymlink;
      break;
    }
    case kReg: {
      const uint64_t size = SizeOf(inode);
      if (Common::LoadLe32(inode + kSizeHigh) != 0 || (size & 0x80000000u) != 0) largeFiles = true;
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
