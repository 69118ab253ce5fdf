// Inode block maps: the walk over direct and indirect blocks that reports an
// inode's blocks to a visitor, the visitor that gathers them into extents,
// the builder of a classic block map, and the journal-aware block reader.
#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Byte offsets in the inode. The block map holds fifteen 32-bit little-endian pointers: twelve
// direct, then the single, double and triple indirect ones at map offsets 48, 52 and 56.
constexpr size_t kBlocksLo = 28, kBlockMap = 40, kFileAcl = 104;

// Gives the logical blocks one pointer covers: exponent 0 yields 1, and with 256 addresses per
// block exponent 2 yields 65536.
uint64_t Power(uint64_t base, int exponent) {
  uint64_t r = 1;
  while (exponent-- > 0) r *= base;
  return r;
}

}  // namespace

// Splits a run into single-block calls, moving logicalPosition so that ProcessBlock sees each
// block's own position. The position is put back at the end because AddDataExtent advances it by
// the whole length itself.
void Ext2fsProcessor::InodeBlocksProcessor::ProcessBlocks(uint64_t first, uint64_t count, bool) {
  const uint64_t saved = logicalPosition;
  for (uint64_t i = 0; i < count; ++i) {
    ProcessBlock(first + i, nullptr);
    ++logicalPosition;
  }
  logicalPosition = saved;
}

uint64_t Ext2fsProcessor::GetExtAttrBlock(const uint8_t* inode) {
  return Common::LoadLe32(inode + kFileAcl);
}

// The inode counts 512-byte units, indirect and attribute blocks included. A count that is no
// whole number of blocks is refused: with a shift of 3, 24 units are 3 blocks and 25 throw.
uint64_t Ext2fsProcessor::GetBlocksCount(const uint8_t* inode) {
  const uint32_t units = Common::LoadLe32(inode + kBlocksLo);
  const uint32_t shift = static_cast<uint32_t>(blockShift);
  if ((units & ((1u << shift) - 1)) != 0) throw CorruptInode(OV_PLACE("GetBlocksCount"));
  return units >> shift;
}

uint64_t Ext2fsProcessor::GetFirstDataBlock(const uint8_t* inode) {
  return Common::LoadLe32(inode + kBlockMap);
}

// Takes the single, double and triple pointers in that order and returns the first that is set, or
// 0 when the map has none.
uint64_t Ext2fsProcessor::GetFirstIndirectBlock(const uint8_t* inode) {
  for (int i = 12; i < 15; ++i)
    if (uint32_t b = Common::LoadLe32(inode + kBlockMap + 4 * i)) return b;
  return 0;
}

void Ext2fsProcessor::MarkBlockUsed(uint64_t block, const uint8_t*) {
  if (block >= structureBlocks.Count()) InvalidBitmapIndex();
  structureBlocks.Set(block, true);
}

void Ext2fsProcessor::ClearAccessTime(uint8_t* inode, uint32_t) {
  Common::StoreLe32(inode + 8, 0);
}

// The attribute block is part of the inode's count, so an inode owning only that block has no
// data. TraverseInode relies on this to leave the map of a short symbolic link alone, which holds
// the target's text instead of block numbers.
bool Ext2fsProcessor::HasDataBlocks(const uint8_t* inode) {
  return GetBlocksCount(inode) > (GetExtAttrBlock(inode) != 0 ? 1u : 0u);
}

// Indirect blocks a file of n data blocks needs.
static uint64_t ReqIndirectBlocks(uint64_t n, uint32_t blockSize) {
  const uint64_t apb = blockSize / 4;
  if (n <= 12) return 0;
  // c counts the single indirect blocks beyond the first, d the double ones beyond the first. With
  // 1024-byte blocks, 268 data blocks need 1 indirect block; 269 give c = 1 and need 3: the first
  // single, the double and the single below it.
  const uint64_t c = (n - 13) / apb;
  if (c == 0) return 1;
  const uint64_t d = (c - 1) / apb;
  if (d == 0) return c + 2;
  const uint64_t e = (d - 1) / apb;
  if (e == 0) return c + d + 3;
  ThrowInternal("Internal error: too many indirect blocks", OV_PLACE("ReqIndirectBlocks"));
}

uint64_t Ext2fsProcessor::BlocksWithIndirects(uint64_t n) {
  return n + ReqIndirectBlocks(n, blockSize);
}

// The formula assumes that every logical block up to the end is mapped, so a list with holes is
// refused.
uint64_t Ext2fsProcessor::TotalBlockCount(const ExtentList& list) {
  if (!list.Dense())
    ThrowInternal("Internal error: unsupported for sparse files", OV_PLACE("TotalBlockCount"));
  return list.BlockTotal() + ReqIndirectBlocks(list.BlockTotal(), blockSize);
}

void Ext2fsProcessor::AddInodeData(InodeBlocksProcessor* v, const uint8_t* inode, uint32_t n) {
  if (n <= 127) ThrowInternal("Internal error: invalid inode size", OV_PLACE("AddInodeData"));
  v->ProcessInodeData(inode, n);
}

void Ext2fsProcessor::AddExtAttrBlock(InodeBlocksProcessor* v, uint64_t block) {
  v->ProcessExtAttrBlock(block);
  ++v->blocksCounted;
}

void Ext2fsProcessor::AddMetadataBlock(InodeBlocksProcessor* v, uint64_t block,
                                       const uint8_t* data) {
  v->ProcessBlock(block, data);
  ++v->blocksCounted;
}

// Extents must come in ascending logical order without overlap. A gap is skipped by moving the
// position: after 4 blocks at 0, an extent of 2 at logical 10 leaves it at 12, while one at
// logical 3 throws.
void Ext2fsProcessor::AddDataExtent(InodeBlocksProcessor* v, const Extent& e) {
  if (e.logical < v->logicalPosition) throw CorruptInode(OV_PLACE("AddDataExtent"));
  v->logicalPosition = e.logical;
  v->ProcessBlocks(e.physical, e.length, e.uninitialised);
  v->logicalPosition += e.length;
  v->blocksCounted += e.length;
  v->dataBlocksCounted += e.length;
}

uint8_t* Ext2fsProcessor::BlockBuffer() {
  if (blockBuffer_.Capacity() < blockSize)
    blockBuffer_.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  return blockBuffer_.Data();
}

void Ext2fsProcessor::GrowWalkBuffer(uint64_t blocks) {
  if (walkBuffer_.Capacity() < blocks * blockSize)
    walkBuffer_.Allocate(blocks * blockSize, static_cast<uint64_t>(sectorSize));
}

void Ext2fsProcessor::TraverseInode(InodeBlocksProcessor* v, const uint8_t* inode) {
  AddInodeData(v, inode, inodeSize);
  if (uint64_t x = GetExtAttrBlock(inode)) AddExtAttrBlock(v, x);
  if (!HasDataBlocks(inode)) return;
  WalkBlockMap(v, inode);
}

void Ext2fsProcessor::WalkBlockMap(InodeBlocksProcessor* v, const uint8_t* inode) {
  // One block for each level of indirection, reserved before the walk starts so that the buffer
  // need not grow while an outer level is still reading its pointers.
  GrowWalkBuffer(3);
  for (int i = 0; i < 12; ++i) {
    if (uint32_t b = Common::LoadLe32(inode + kBlockMap + 4 * i)) {
      v->ProcessBlock(b, nullptr);
      ++v->blocksCounted;
      ++v->dataBlocksCounted;
    }
    // A hole advances the position too, so later blocks keep their true logical place.
    ++v->logicalPosition;
  }
  for (int level = 1; level <= 3; ++level) {
    const uint32_t b = Common::LoadLe32(inode + kBlockMap + 4 * (11 + level));
    if (b == 0)
      v->logicalPosition += Power(addressesPerBlock, level);
    else
      WalkIndirect(v, b, level);
  }
}

// Reads, reports and walks one indirect block of `level` (1 single, 2
// double, 3 triple). A block past the volume is refused before it is read.
void Ext2fsProcessor::WalkIndirect(InodeBlocksProcessor* v, uint64_t block, int level) {
  // Level 3 recurses through 2 to 1. Each level asks for a buffer of its own, as the loop below
  // goes on reading `data` after a deeper call returns.
  if (block >= blockCount) throw InvalidBlockList(OV_PLACE("WalkIndirect"));
  uint8_t* data = WalkLevel(level - 1);
  ReadBlocks(block, 1, data);
  // The indirect block is reported before its children, and with its contents: a non-null `data`
  // is how visitors tell metadata from file data.
  v->ProcessBlock(block, data);
  ++v->blocksCounted;
  for (uint32_t i = 0; i < addressesPerBlock; ++i) {
    const uint32_t b = Common::LoadLe32(data + 4 * i);
    if (b == 0) {
      // An empty pointer skips all it would cover: one block at level 1, addressesPerBlock blocks
      // at level 2.
      v->logicalPosition += Power(addressesPerBlock, level - 1);
    } else if (level == 1) {
      v->ProcessBlock(b, nullptr);
      ++v->logicalPosition;
      ++v->blocksCounted;
      ++v->dataBlocksCounted;
    } else {
      WalkIndirect(v, b, level - 1);
    }
  }
}

// Indirect blocks are checked against the volume but not gathered; only data blocks enter the
// list.
void Ext2fsProcessor::InodeLocationProcessor::ProcessBlock(uint64_t block, const uint8_t* data) {
  if (checkRange && block >= processor->blockCount)
    throw InvalidBlockList(OV_PLACE("ProcessBlock"));
  if (data != nullptr || block == 0) return;
  output->AppendBlock(logicalPosition, block);
}

void Ext2fsProcessor::InodeLocationProcessor::ProcessBlocks(uint64_t first, uint64_t count,
                                                            bool uninitialised) {
  // The first comparison catches a sum that wraps around 64 bits, which would otherwise pass the
  // second.
  if (checkRange && (first + count < first || first + count > processor->blockCount))
    throw InvalidBlockList(OV_PLACE("ProcessBlocks"));
  if (count == 0 || count > 0xFFFFFFFFu)
    throw Common::Error(kErrCorruptInode, Common::MessageText(FsErrorMessage(kErrCorruptInode)),
                        OV_PLACE("Append"));
  output->Append(Extent{logicalPosition, first, static_cast<uint32_t>(count), uninitialised});
}

void Ext2fsProcessor::LocateInodeBlocks(ExtentList* list, const uint8_t* inode) {
  list->Clear();
  InodeLocationProcessor v(this, list, true);
  TraverseInode(&v, inode);
}

// A dry run still fills the inode's map and counts the blocks but writes nothing to the volume.
// The contents are copied because the builder's vector does not promise the alignment asked for
// here.
void Ext2fsProcessor::IndirectsBuilder::ProcessBlock(uint64_t block, const uint8_t* data) {
  if (dryRun) return;
  RawBuffer aligned;
  aligned.Allocate(processor->blockSize, static_cast<uint64_t>(processor->sectorSize));
  std::memcpy(aligned.Data(), data, processor->blockSize);
  processor->WriteBlockList(&block, 1, aligned.Data());
}

Ext2fsProcessor::LegacyIndirectsBuilder::LegacyIndirectsBuilder(Ext2fsProcessor* p, uint8_t* ino,
                                                                const ExtentList* list, bool dry)
    : IndirectsBuilder(p, ino, list, dry) {
  if (!list->Dense())
    ThrowInternal("Internal error: unsupported for sparse files",
                  OV_PLACE("LegacyIndirectsBuilder"));
  required_ = ReqIndirectBlocks(list->BlockTotal(), p->blockSize);
}

// The block is cleared after each write, so a partly filled successor ends in zero pointers and
// not in leftovers.
void Ext2fsProcessor::LegacyIndirectsBuilder::Flush(std::vector<uint8_t>& block, uint64_t number) {
  ProcessBlock(number, block.data());
  ++blocksCounted;
  std::fill(block.begin(), block.end(), 0);
}

// Order of `p`: p[0] is the first single indirect block, p[1..c] the singles below doubles, p[c+1]
// the first double, p[c+2..c+d+1] the doubles below the triple, and p[c+d+2] the triple. Callers
// must supply exactly that many blocks.
void Ext2fsProcessor::LegacyIndirectsBuilder::Build(const uint64_t* p, uint64_t k) {
  if (k != required_)
    ThrowInternal("Internal error: invalid amount of indirects given", OV_PLACE("Build"));
  const uint64_t n = source->LogicalEnd();
  if (n > 0xFFFFFFFFull) ThrowInternal("Internal error: file too big", OV_PLACE("Build"));
  const uint64_t apb = processor->addressesPerBlock;
  uint64_t c = 0, d = 0;
  if (n >= 13) {
    c = (n - 13) / apb;
    if (c > 0) d = (c - 1) / apb;
    if (d > 0 && (d - 1) / apb > 0)
      ThrowInternal("Internal error: too many indirects", OV_PLACE("Build"));
  }
  const uint64_t layout = n >= 13 ? (c + 1) + (c > 0 ? d + 1 : 0) + (d > 0 ? 1 : 0) : 0;
  if (layout != k)
    ThrowInternal("Internal error: incorrectly calculated extents num", OV_PLACE("Build"));
  // Cleared only after the checks above, so a refused call leaves the inode's old map intact.
  std::memset(inode + kBlockMap, 0, 60);
  for (uint64_t l = 0; l < std::min<uint64_t>(n, 12); ++l)
    Common::StoreLe32(inode + kBlockMap + 4 * l, static_cast<uint32_t>((*source)[l]));
  if (n < 13) return;
  std::vector<uint8_t> block(processor->blockSize, 0);
  // Data pointers of logical 12 .. n-1 into p[0..c].
  Common::StoreLe32(inode + kBlockMap + 48, static_cast<uint32_t>(p[0]));
  uint64_t slot = 0, target = 0;
  for (uint64_t l = 12; l < n; ++l) {
    Common::StoreLe32(&block[4 * slot], static_cast<uint32_t>((*source)[l]));
    // Written when full or at the last data block, then the next pointer block starts at slot 0.
    if (++slot == apb || l + 1 == n) Flush(block, p[target++]), slot = 0;
  }
  if (c == 0) return;
  Common::StoreLe32(inode + kBlockMap + 52, static_cast<uint32_t>(p[c + 1]));
  target = c + 1;
  slot = 0;
  // With 256 addresses per block and c = 257, p[1..256] fill the double p[258] and p[257] opens
  // the next one, p[259].
  for (uint64_t i = 1; i <= c; ++i) {
    Common::StoreLe32(&block[4 * slot], static_cast<uint32_t>(p[i]));
    if (++slot == apb || i == c) Flush(block, p[target++]), slot = 0;
  }
  if (d == 0) return;
  Common::StoreLe32(inode + kBlockMap + 56, static_cast<uint32_t>(p[c + d + 2]));
  // The first double hangs from the inode itself, so the triple lists only those from p[c+2] on;
  // the limit on d above keeps them within one block.
  for (uint64_t i = 0; i < d; ++i)
    Common::StoreLe32(&block[4 * i], static_cast<uint32_t>(p[c + 2 + i]));
  Flush(block, p[c + d + 2]);
}

void Ext2fsProcessor::BuildIndirects(uint8_t* inode, const ExtentList& list, const uint64_t* blocks,
                                     uint64_t count, bool dryRun) {
  LegacyIndirectsBuilder builder(this, inode, &list, dryRun);
  builder.Build(blocks, count);
}

// Every metadata read: runs not in the journal remap table come from the
// volume in one request, remapped blocks from their journal copy.
void Ext2fsProcessor::ReadBlocks(uint64_t first, uint64_t n, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  // Testing n first keeps the subtraction from going below zero, and no sum is formed that could
  // overflow.
  if (n > blockCount || first > blockCount - n) throw InvalidBlockList(OV_PLACE("ReadBlocks"));
  while (n > 0) {
    uint64_t found = 0, location = 0;
    bool escaped = false;
    const bool any =
        journalRemap.CommittedCount() != 0 && journalRemap.Find(first, &found, &location, &escaped);
    // Nothing remapped lies in the rest of the range, so one request finishes it.
    if (!any || found >= first + n) {
      Read(first * sectorsPerBlock, n * sectorsPerBlock, out);
      return;
    }
    if (found > first) {
      Read(first * sectorsPerBlock, (found - first) * sectorsPerBlock, out);
      out += (found - first) * blockSize;
      n -= found - first;
      first = found;
    }
    Read(location * sectorsPerBlock, sectorsPerBlock, out);
    // The journal clears the first word of a logged block that begins with the journal's own magic
    // number and flags it as escaped; the word is restored here.
    if (escaped) Common::StoreBe32(out, 0xC03B3998u);
    out += blockSize;
    ++first;
    --n;
  }
}

// Joins neighbouring numbers into one request while keeping the order of the array: 7, 8, 9, 20
// become a read of three blocks and a read of one. The journal remap still applies, as each run
// goes through ReadBlocks.
void Ext2fsProcessor::ReadBlockArray(const uint64_t* blocks, uint64_t count, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t i = 0;
  while (i < count) {
    uint64_t run = 1;
    while (i + run < count && blocks[i + run] == blocks[i] + run) ++run;
    ReadBlocks(blocks[i], run, out);
    out += run * blockSize;
    i += run;
  }
}

}  // namespace resizer
