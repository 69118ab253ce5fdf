// The geometry of a destination volume: block size, groups, inode tables
// and journal size of a new volume, or of the copy of a source volume into
// a new size. Format and resize take every number they lay down from here.
#include <algorithm>
#include <cstring>
#include <string>

#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

constexpr uint32_t kChangeable = 0x37866;  // every feature bit but extended attributes
constexpr uint32_t kKeptFromSource = 0x37876;
constexpr uint32_t kNewJournalBlocks = 1024;

bool IsPowerOfTwo(uint64_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

bool Ext2fsProcessor::DoCalculateParameters(TargetParameters* target, uint64_t ratio) {
  const uint32_t G0 = groupCount;
  const uint64_t N0 = blockCount;
  const uint64_t effective = ratio == 0 ? 8192 : std::max<uint64_t>(ratio, blockSize);
  // Inodes per group fit a 16-bit count and one inode-bitmap block.
  const uint64_t maximum = std::min<uint64_t>(0xFFF8, uint64_t{8} * blockSize) / inodesPerBlock;
  const uint64_t P = blockSize / GetDescriptorSize();
  uint64_t s = 0, n = groupCount;
  const uint64_t unit = inodesPerBlock >= 8 ? 1 : 8 / inodesPerBlock;
  // Set once dropping a short last group cannot hold the data: from then on
  // the last group is kept and the inode tables shrink until it fits.
  bool keepLast = false;
  auto restore = [&] {
    groupCount = G0;
    blockCount = N0;
  };
  while (true) {
    const uint64_t span = n == 1 ? blockCount - firstDataBlock : blocksPerGroup;
    const uint64_t wanted = target->minimalSize ? 0 : span * inodeSize / effective;
    const uint64_t least = (uint64_t{usedInodeTableBlocks} - 1) / n + 1;
    uint64_t I = std::min(std::max(wanted, least), maximum);
    // Inodes per group stay a multiple of 8: the inode bitmap of a group is
    // read and written in whole bytes.
    I = (I + unit - 1) / unit * unit;
    if (I > maximum) I -= unit;
    if (I < least || I - least < s) {
      const bool dropped = groupCount < G0;
      restore();
      // Fewer groups need larger tables each: once theirs cannot shrink as
      // far as the reduction asks, the group dropped stays.
      if (!dropped || keepLast) return false;
      keepLast = true;
      n = G0;
      continue;
    }
    inodeTableBlocks = static_cast<uint32_t>(I - s);
    descriptorBlocks = static_cast<uint32_t>((n - 1) / P + 1);
    const uint64_t G = groupCount;
    const bool fits = uint64_t{blocksPerGroup} * (G - 1) + inodeTableBlocks + firstDataBlock + 2 +
                          GroupHeadBlocks(G - 1) <
                      blockCount;
    if (fits) {
      const uint64_t total = CountMetadataBlocks() + static_cast<uint64_t>(usedDataBlocks);
      if (total <= blockCount) {
        freeBlocks = blockCount - total;
        return true;
      }
      restore();
      if (N0 < total) s += (total - N0 - 1) / G0 / unit * unit;
      s += unit;
      n = G0;
    } else if (G == 1 || blockCount % blocksPerGroup == 0 || keepLast) {
      s += unit;
      n = G;
    } else {
      groupCount = static_cast<uint32_t>(G - 1);
      blockCount = uint64_t{groupCount} * blocksPerGroup + firstDataBlock;
      n = groupCount;
    }
  }
}

void Ext2fsProcessor::RefuseCopy(const Ext2fsProcessor& source) {
  // The least the copy needs at this group count: the used inode table
  // blocks spread over the groups, every group's head and bitmaps, and the
  // data blocks.
  const uint64_t P = blockSize / GetDescriptorSize();
  // Inodes per group stay a multiple of 8, as the plan keeps them.
  const uint64_t unit = inodesPerBlock >= 8 ? 1 : 8 / inodesPerBlock;
  const uint64_t least = (uint64_t{usedInodeTableBlocks} - 1) / groupCount + 1;
  inodeTableBlocks = static_cast<uint32_t>((least + unit - 1) / unit * unit);
  descriptorBlocks = static_cast<uint32_t>((uint64_t{groupCount} - 1) / P + 1);
  const uint64_t needed = CountMetadataBlocks() + static_cast<uint64_t>(usedDataBlocks);
  if (needed <= blockCount) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  std::string notes;
  if ((features & kExtSparseSuper) == 0)
    notes = "without sparse_super every group holds a superblock and descriptor copy";
  if (source.features & kExtMetaBg)
    notes += std::string(notes.empty() ? "" : "; ") +
             "the copy lays the group descriptors out without meta_bg";
  const std::string text =
      "Resizing is unavailable. The copy needs " + std::to_string(needed) + " blocks of " +
      std::to_string(blockSize) + " bytes for the files and the group metadata" +
      (notes.empty() ? "" : " (" + notes + ")") + "; the destination has " +
      std::to_string(blockCount) + ", " + std::to_string(needed - blockCount) + " too few.";
  throw ResizeImpossible(text.c_str(), OV_PLACE("CalculateParameters"));
}

// Step 1 and 4 with a source: features, block size and what the copy keeps.
void Ext2fsProcessor::TakeSourceParameters(TargetParameters* target, Ext2fsProcessor* S,
                                           uint64_t* ratio, uint64_t* usedInodes,
                                           bool* newJournal) {
  auto impossible = [] { throw ResizeImpossible(OV_PLACE("CalculateParameters")); };
  const int32_t sourceType = S->GetType();
  if (sourceType < 4 || sourceType > 6 || (sourceType == 4 && GetType() != 4)) impossible();
  // The copy's plan starts from the source's used blocks and counts.
  if (!S->controlStructuresRead && S->disk != nullptr) S->ReadControlStructures(0, nullptr);
  features = (S->features & kKeptFromSource) | (S->largeFiles ? uint32_t{kExtLargeFile} : 0u);
  largeFiles = S->largeFiles;
  const uint32_t changes = (features ^ target->featureValues) & target->featureMask;
  features ^= changes & kChangeable;
  if (changes & kExtFileType) S->rewriteFileTypes = true;
  if (changes & kExtDirIndex) S->rewriteDirIndex = true;
  blockSize = S->blockSize;
  if (blockSize == 0 || blockSize % static_cast<uint32_t>(sectorSize) != 0) impossible();
  sectorsPerBlock = blockSize / static_cast<uint32_t>(sectorSize);
  if (target->sectorsPerBlock != 0 &&
      static_cast<uint32_t>(target->sectorsPerBlock) != sectorsPerBlock)
    impossible();
  inodeSize = S->inodeSize;
  if (inodeSize == 0 || blockSize % inodeSize != 0) impossible();
  inodesPerBlock = blockSize / inodeSize;
  inodeRatioGiven = target->bytesPerInode != 0;
  if (disk != nullptr && S->disk != nullptr && SameDisk(disk, S->disk) &&
      start < S->start + S->size && S->start < start + partitionSize) {
    if (S->badBlocks != 0) throw BadBlocks(OV_PLACE("CalculateParameters"));
    const uint64_t a = S->start % sectorsPerBlock, b = start % sectorsPerBlock;
    if (a != b) {
      if (target->keepStart || start == 0) impossible();
      const uint64_t shift = (a + sectorsPerBlock - b) % sectorsPerBlock;
      if (shift >= partitionSize || shift >= size) impossible();
      start += shift;
      partitionSize -= shift;
      size -= shift;
    }
  }
  usedDataBlocks = S->usedDataBlocks + static_cast<int64_t>(S->GetExtraBlocksNeeded());
  reservedInodes = S->reservedInodes;
  reservedInodeTableBlocks = S->reservedInodeTableBlocks;
  std::copy(std::begin(S->typeCounters), std::end(S->typeCounters), typeCounters);
  fileCount = S->fileCount;
  directoryCount = S->directoryCount;
  totalFileBytes = S->totalFileBytes;
  std::copy(std::begin(S->label), std::end(S->label), label);
  if (!target->newVolumeId) std::memcpy(volumeId, S->volumeId, 16);
  *ratio = target->bytesPerInode != 0 ? target->bytesPerInode
           : S->inodeTableBlocks != 0
               ? uint64_t{S->inodeSize} * S->blocksPerGroup / S->inodeTableBlocks
               : 0;
  const bool sourceJournal = sourceType != 6, destinationJournal = GetType() != 6;
  if (sourceJournal && !destinationJournal) usedDataBlocks -= S->journalTotalBlocks;
  if (sourceJournal && destinationJournal) {
    journalInodeIndex = S->journalInodeIndex;
    journalDataBlocks = S->journalDataBlocks;
    journalTotalBlocks = S->journalTotalBlocks;
    externalJournal = S->externalJournal;
    std::memcpy(externalJournalUuid, S->externalJournalUuid, 16);
    externalJournalDevice = S->externalJournalDevice;
  }
  *newJournal = !sourceJournal && destinationJournal;
  // A new journal takes inode 8 and leaves behind what it held.
  if (*newJournal) usedDataBlocks -= static_cast<int64_t>(S->formerJournalBlocks);
  *usedInodes = uint64_t{S->inodeCount} - S->freeInodes;
}

// Steps 2 and 5 without a source: the features, block and inode size and
// the contents of a new volume.
void Ext2fsProcessor::ChooseFormatParameters(TargetParameters* target, uint64_t* usedInodes,
                                             bool* newJournal) {
  const uint32_t defaults = GetDefaultFeatures();
  features = defaults ^ (target->featureMask & kChangeable & (defaults ^ target->featureValues));
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  uint64_t spb = static_cast<uint32_t>(target->sectorsPerBlock);
  if (spb == 0) {
    if (target->minimalSize || size < 0x20000000 / ss) {
      spb = 1023 / ss + 1;
      const uint64_t preferred = target->preferredSectorsPerBlock;
      if (preferred > spb && IsPowerOfTwo(preferred) && preferred * ss <= 4096) spb = preferred;
    } else {
      spb = 4095 / ss + 1;
    }
  }
  const uint64_t bytes = spb * ss;
  if (!IsPowerOfTwo(bytes) || bytes < 1024 || bytes > 8192)
    throw FormatImpossible(OV_PLACE("CalculateParameters"));
  sectorsPerBlock = static_cast<uint32_t>(spb);
  blockSize = static_cast<uint32_t>(bytes);
  inodeSize = GetType() == 6 ? 128 : 256;
  inodesPerBlock = blockSize / inodeSize;
  inodeRatioGiven = target->bytesPerInode != 0;
  usedDataBlocks = 2;
  reservedInodes = 10;
  directoryCount = 2;
  reservedInodeTableBlocks = 9 / inodesPerBlock + 1;
  *usedInodes = 11;
  *newJournal = GetType() != 6;
}

// Step 10 with the minimize byte: the fewest groups that still hold the data.
void Ext2fsProcessor::MinimiseGroups(TargetParameters* target, uint64_t ratio) {
  if (freeBlocks / blocksPerGroup != 0) {
    groupCount -= static_cast<uint32_t>(freeBlocks / blocksPerGroup);
    blockCount = uint64_t{groupCount} * blocksPerGroup + firstDataBlock;
    if (!DoCalculateParameters(target, ratio))
      ThrowInternal("Internal error: DoCalculateParameters failed for new group count",
                    OV_PLACE("CalculateParameters"));
  }
  while (groupCount > 1) {
    const uint32_t G = groupCount;
    const uint64_t N = blockCount;
    groupCount = G - 1;
    blockCount = uint64_t{groupCount} * blocksPerGroup + firstDataBlock;
    if (DoCalculateParameters(target, ratio)) continue;
    groupCount = G;
    blockCount = N;
    if (!DoCalculateParameters(target, ratio))
      ThrowInternal("Internal error: DoCalculateParameters failed after restore",
                    OV_PLACE("CalculateParameters"));
    break;
  }
  // The free blocks are cut off the end, but the last group keeps room for
  // its own bitmaps and inode table: the fit every copy's geometry must
  // pass, so that a copy into the size named here is accepted too.
  const uint64_t lastGroupFits = uint64_t{blocksPerGroup} * (groupCount - 1) + inodeTableBlocks +
                                 firstDataBlock + 3 + GroupHeadBlocks(groupCount - 1);
  const uint64_t smallest = std::max(blockCount - freeBlocks, lastGroupFits);
  freeBlocks -= blockCount - smallest;
  blockCount = smallest;
}

// Step 10 otherwise: a larger journal on a larger volume when it fits.
void Ext2fsProcessor::SizeNewJournal() {
  if (blockCount < 0x8000) return;
  for (uint64_t wanted = blockCount < 0x40000 ? 4096 : 8192; wanted > kNewJournalBlocks;
       wanted /= 2) {
    const uint64_t extra = BlocksWithIndirects(wanted) - journalTotalBlocks;
    if (extra > freeBlocks) continue;
    journalDataBlocks = static_cast<uint32_t>(wanted);
    journalTotalBlocks = static_cast<uint32_t>(BlocksWithIndirects(wanted));
    freeBlocks -= extra;
    usedDataBlocks += static_cast<int64_t>(extra);
    return;
  }
}

void Ext2fsProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  uint64_t ratio = target->bytesPerInode, usedInodes = 0;
  bool newJournal = false;
  auto* S = dynamic_cast<Ext2fsProcessor*>(source);
  if (source != nullptr && S == nullptr) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  if (S != nullptr)
    TakeSourceParameters(target, S, &ratio, &usedInodes, &newJournal);
  else
    ChooseFormatParameters(target, &usedInodes, &newJournal);
  const bool planning = S != nullptr && disk == nullptr;
  if (planning) {
    if (size < sectorsPerBlock) throw FormatImpossible(OV_PLACE("CalculateParameters"));
    size -= sectorsPerBlock - 1;
  }
  if (newJournal) {
    journalInodeIndex = 7;
    journalDataBlocks = kNewJournalBlocks;
    journalTotalBlocks = static_cast<uint32_t>(BlocksWithIndirects(kNewJournalBlocks));
    usedDataBlocks += journalTotalBlocks;
  }
  addressesPerBlock = blockSize / 4;
  blockShift = 0;
  while ((512u << blockShift) < blockSize) ++blockShift;
  usedInodeTableBlocks = static_cast<uint32_t>((usedInodes - 1) / inodesPerBlock + 1);
  blockCount = std::min<uint64_t>(size / sectorsPerBlock, 0xFFFFFFFC);
  firstDataBlock = blockSize == 1024 ? 1 : 0;
  if (firstDataBlock >= blockCount) throw FormatImpossible(OV_PLACE("CalculateParameters"));
  blocksPerGroup = std::min<uint32_t>(8 * blockSize, 0xFFF8);
  groupCount = static_cast<uint32_t>((blockCount - firstDataBlock - 1) / blocksPerGroup + 1);
  if (!DoCalculateParameters(target, ratio)) {
    if (S == nullptr) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
    RefuseCopy(*S);
  }
  if (target->minimalSize)
    MinimiseGroups(target, ratio);
  else if (newJournal)
    SizeNewJournal();
  if (planning) size += sectorsPerBlock - 1;
  inodesPerGroup = inodesPerBlock * inodeTableBlocks;
  size = blockCount * sectorsPerBlock;
  const uint64_t inodes = uint64_t{groupCount} * inodesPerGroup;
  inodeCount = static_cast<uint32_t>(inodes);
  if (partitionSize < size || inodes < usedInodes || inodes > 0xFFFFFFFFu)
    ThrowInternal("Internal error: ext2fs parameters are incorrectly calculated",
                  OV_PLACE("CalculateParameters"));
  freeInodes = static_cast<uint32_t>(inodeCount - usedInodes);
  // A single group spans the volume; its count stays a multiple of 8, as
  // bitmaps are read and written in whole bytes.
  if (groupCount == 1)
    blocksPerGroup = static_cast<uint32_t>(
        (std::max<uint64_t>(inodesPerGroup, blockCount - firstDataBlock) + 7) / 8 * 8);
  // The plan is refused before anything is written unless the reader would
  // accept the superblock it leads to.
  reservedDescriptorBlocks = 0;
  if (!IsGeometryWithinLimits()) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  if (target->labelGiven) std::copy(std::begin(target->label), std::end(target->label), label);
}

}  // namespace resizer
