// The geometry of a destination JFS volume: block size, log and fsck work
// area, block count, metadata prefix and allocation-group size.
#include <algorithm>
#include <iterator>
#include <string>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMinimumBytes = 16 * kMiB;
// Each round of the search for the smallest size recomputes the log and
// fsck lengths from the new size; it settles in a few rounds, and a bound
// keeps it finite.
constexpr int kMaxMinimizeRounds = 64;

}  // namespace

void JFSProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  pageSectors = static_cast<uint32_t>(kPageSize / ss);
  if (size < kMinimumBytes / ss) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  JFSProcessor* src = nullptr;
  if (source != nullptr) {
    src = dynamic_cast<JFSProcessor*>(source);
    if (src == nullptr || source->GetType() != kFsJFS)
      throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    TakeSource(*src, target);
  }
  sectorsPerBlock = src != nullptr ? src->sectorsPerBlock
                    : target != nullptr && target->sectorsPerBlock != 0
                        ? static_cast<uint32_t>(target->sectorsPerBlock)
                        : pageSectors;
  const uint64_t blockSize = BlockSize();
  if (blockSize != 512 && blockSize != 1024 && blockSize != 2048 && blockSize != 4096)
    throw FormatImpossible(OV_PLACE("CalculateParameters"));
  superblockBlock = kSuperblockPos / blockSize;
  // A new volume carries the label the request gives.
  if (target != nullptr && target->labelGiven != 0)
    std::copy(std::begin(target->label), std::end(target->label), label);
  const uint64_t most = std::min<uint64_t>(size / sectorsPerBlock, kMaxBlocks);
  if (target == nullptr || target->minimalSize == 0) {
    if (const uint64_t missing = LayOut(most, src); missing != 0) {
      const uint64_t needed = SourceBlocks(src);
      RefuseCopy(*src, "its log, fsck area and metadata leave room for " +
                           std::to_string(needed - missing) + " of the " + std::to_string(needed) +
                           " blocks the files take");
    }
    return;
  }
  // The smallest size, approached from below: a volume gains at most one
  // block of room per block it grows, so growing by the room still missing
  // never passes the smallest size that holds the files. Approached from
  // above, a step of the log could stop it at a larger size than one that
  // holds them.
  uint64_t n = std::min(most, kMinimumBytes / blockSize);
  for (int round = 0;; ++round) {
    const uint64_t missing = LayOut(n, src);
    if (missing == 0) break;
    if (n == most || round == kMaxMinimizeRounds)
      throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    // A step of less than a KiB would be taken back by LayOut's rounding.
    const uint64_t unit = KiBBlocks();
    n = std::min(most, n + (missing + unit - 1) / unit * unit);
  }
  // The count does not see where blocks go: the smallest size is the one
  // the copy's own plan accepts.
  if (src != nullptr && src->checked) FitToPlan(*src, most);
}

uint64_t JFSProcessor::KiBBlocks() const {
  return std::max<uint64_t>(1, 1024 / BlockSize());
}

uint64_t JFSProcessor::SourceBlocks(const JFSProcessor* src) const {
  if (src == nullptr) return 0;
  const uint64_t blockSize = BlockSize();
  const uint64_t blocksPerPage = kPageSize / blockSize;
  // The source's files, directories, inode extents and the inode map's
  // pages after the first IAG.
  return src->dataBlocks + (src->directoryPages + src->xtreePages) * blocksPerPage +
         uint64_t{kInodeExtentBytes / blockSize} * (src->extentOfInode.size() - 1) +
         (src->inodeMapPages.size() > 2 ? src->inodeMapPages.size() - 2 : 0) * blocksPerPage;
}

uint64_t JFSProcessor::LayOut(uint64_t n, const JFSProcessor* src) {
  const uint64_t blockSize = BlockSize();
  const uint64_t blocksPerMiB = kMiB / blockSize;
  const uint64_t blocksPerPage = kPageSize / blockSize;
  // jfs_fsck measures the device in whole KiB and refuses an inline log
  // that ends past the last of them: with 512-byte blocks the volume
  // leaves out an odd last block.
  n -= n % KiBBlocks();
  size = n * sectorsPerBlock;
  if (size > partitionSize)
    ThrowInternal("Internal error: JFS parameters are incorrectly calculated",
                  OV_PLACE("CalculateParameters"));
  const uint64_t log =
      std::min(32 * blocksPerMiB, (n / 256 + blocksPerMiB - 1) / blocksPerMiB * blocksPerMiB);
  if (log >= n / 10) throw FormatImpossible(OV_PLACE("CalculateParameters"));
  logLength = static_cast<uint32_t>(log);
  logAddress = n - log;
  fsckLength = static_cast<uint32_t>(((n - log + 32767) / 32768 + 51) * blocksPerPage);
  blockCount = fsckAddress = n - log - fsckLength;
  if ((blockCount + kBlocksPerDmap - 1) / kBlocksPerDmap > 0xFFFFF)
    throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  metadataBlocks = ((blockCount + 8191) / 8192 + (blockCount + 8191) / (uint64_t{1} << 23) + 27) *
                   kPageSize / blockSize;
  firstDataBlock = metadataBlocks + 24576 / blockSize;
  if (firstDataBlock >= blockCount) throw FormatImpossible(OV_PLACE("CalculateParameters"));
  freeBlocks = blockCount - firstDataBlock;
  agSize = GroupSizeFor(blockCount);
  blockUnits = static_cast<uint32_t>(blockSize / 512);
  const uint64_t needed = SourceBlocks(src);
  if (freeBlocks < needed) return needed - freeBlocks;
  freeBlocks -= needed;
  return 0;
}

}  // namespace resizer
