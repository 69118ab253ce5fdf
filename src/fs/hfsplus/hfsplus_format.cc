// Planning and writing of a new HFS Plus volume: the reserved blocks with
// the volume header, the allocation file, on volumes of 8.5 MiB and more the
// journal info block (the journal itself is left uninitialised), the empty
// extents overflow tree, the catalog with the root folder, and the alternate
// header 1024 bytes before the end.
#include <algorithm>
#include <cstring>

#include "common/clock.h"
#include "common/random.h"
#include "file/local_time.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/hfsplus/hfsplus_processor.h"
#include "fs/hfsplus/hfsplus_templates.h"

namespace resizer {

using namespace hfsplus;

namespace {

constexpr uint64_t kMinimumVolumeBytes = 0x80000;  // 512 KiB
constexpr uint64_t kJournalThreshold = 0x880000;   // 8.5 MiB
constexpr uint64_t kJournalStep = 107374182400;    // 100 GiB
constexpr uint64_t kMiB = 1024 * 1024;
// CalculateParameters also refuses sectors larger than this, because an extents node has to cover
// at least one whole sector.
constexpr uint32_t kExtentsNodeSize = 4096;
// Write zero runs in pieces of this size.
constexpr uint64_t kZeroPiece = 1024 * 1024;

// Clump sizes in MiB by row (catalog, extents).
constexpr uint16_t kClumpTable[15][2] = {{4, 4},   {6, 4},    {8, 4},    {11, 5},   {14, 5},
                                         {19, 6},  {25, 7},   {34, 8},   {45, 9},   {60, 11},
                                         {80, 14}, {107, 16}, {144, 20}, {192, 25}, {256, 32}};

// Rounds up: 1025 over 512 gives 3, and 0 gives 0. The divisor must not be zero, and a + b - 1
// must fit in 64 bits.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, 6 & 5 is 4. Zero is
// refused separately because it would pass the bit test.
bool IsPowerOfTwo(uint64_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

[[noreturn]] void Miscalculated() {
  ThrowInternal("Internal error: HFS+ parameters are incorrectly calculated",
                OV_PLACE("HFSPlusProcessor::CalculateParameters"));
}

}  // namespace

// Gives the initial size in bytes of one tree file. It depends on size, a count of sectors, and on
// the block size, so both must be set before the call.
uint64_t HFSPlusProcessor::ClumpSize(uint32_t nodeSize, bool catalog) {
  // The clump must hold whole nodes and fill whole blocks. With both sizes powers of two, a
  // multiple of the larger is a multiple of the smaller too.
  const uint64_t mod = std::max<uint64_t>(nodeSize, BlockBytes());
  uint64_t clump = 0;
  if (size <= 0x1FFFFF) {
    // Four bytes per sector, but at least eight nodes: 65536 sectors give 262144 bytes.
    clump = std::max<uint64_t>(4 * size, 8 * uint64_t{nodeSize});
  } else {
    // The row is the bit length of size / 2^22, capped at the last row, 14. For 20971520 sectors n
    // is 5, which takes three shifts to reach zero, so row 3 gives 11 MiB for the catalog and 5
    // MiB for the extents tree.
    uint64_t n = size >> 22;
    uint32_t i = 0;
    while (n != 0 && i < 14) n >>= 1, ++i;
    clump = uint64_t{kClumpTable[i][catalog ? 0 : 1]} * kMiB;
  }
  // Rounding down can reach zero when a block is larger than the clump; one unit of mod is then
  // the smallest usable size.
  clump = clump / mod * mod;
  return clump != 0 ? clump : mod;
}

void HFSPlusProcessor::CalculateMetadataSizes(uint32_t* allocation, uint32_t* extents,
                                              uint32_t* catalog) {
  // The catalog node size is chosen first, since ClumpSize needs it; extentsNodeSize must already
  // be set by the caller. The clumps are stored in members, and the header, the trees and the
  // sector count in Format all use these same values.
  const uint64_t bytes = static_cast<uint64_t>(sectorSize) * size;
  catalogNodeSize = bytes < 0x40000000 ? 4096 : 8192;
  extentsClump = ClumpSize(extentsNodeSize, false);
  catalogClump = ClumpSize(catalogNodeSize, true);
  extentsTotalNodes = static_cast<uint32_t>(extentsClump / extentsNodeSize);
  catalogTotalNodes = static_cast<uint32_t>(catalogClump / catalogNodeSize);
  // The bitmap needs one bit per block, rounded up to bytes and then to blocks: 1000000 blocks of
  // 4096 bytes take 125000 bytes, so 31 blocks. The clump divisions leave no remainder because
  // ClumpSize returns multiples of the block size.
  const uint64_t block = BlockBytes();
  *allocation = static_cast<uint32_t>(CeilDiv(CeilDiv(blockCount, 8), block));
  *extents = static_cast<uint32_t>(extentsClump / block);
  *catalog = static_cast<uint32_t>(catalogClump / block);
}

// Works out what the metadata takes from the current size and blockCount, which must describe the
// same volume. Each subtraction is preceded by a check, so the unsigned free count cannot wrap; a
// volume too small for its metadata throws FormatImpossible.
void HFSPlusProcessor::PlanVolume(uint64_t* freeOut) {
  const uint64_t block = BlockBytes();
  // Blocks covering the last 1024 bytes, kept for the alternate header: two of 512 bytes, or one
  // of 1024 bytes or more.
  const uint64_t tail = CeilDiv(1024, block);
  if (blockCount < reservedBlocks + tail) throw FormatImpossible(OV_PLACE("PlanVolume"));
  uint64_t free = blockCount - reservedBlocks - tail;
  const uint64_t bytes = static_cast<uint64_t>(sectorSize) * size;
  journalBlocks = 0;
  if (bytes >= kJournalThreshold) {
    // 8 MiB for each 100 GiB started, up to 512 MiB: a 250 GiB volume gives (2 + 1) * 8 = 24 MiB.
    const uint64_t journal = std::min((bytes / kJournalStep + 1) * 8 * kMiB, 512 * kMiB);
    journalBlocks = static_cast<uint32_t>(journal / block);
    // Blocks larger than the journal leave no journal (and no info block).
    if (journalBlocks != 0) {
      // The extra block is the journal info block, which lies directly before the journal.
      if (free < uint64_t{journalBlocks} + 1) throw FormatImpossible(OV_PLACE("PlanVolume"));
      free -= journalBlocks + 1;
    }
  }
  uint32_t a = 0, x = 0, c = 0;
  CalculateMetadataSizes(&a, &x, &c);
  allocationBlocks = a;
  if (uint64_t{a} + x + c > free) throw FormatImpossible(OV_PLACE("PlanVolume"));
  *freeOut = free - a - x - c;
}

void HFSPlusProcessor::CalculateParameters(TargetParameters* target, FSProcessor* source) {
  // With a source the base class does the planning, and only the minimal-copy flag and the
  // alternate header check are added. Without one, the rest of the method plans an empty volume.
  if (source != nullptr) {
    NoResizeFSProcessor::CalculateParameters(target, source);
    minimalCopy = target != nullptr && target->minimalSize != 0;
    CheckAlternateHeaderBlocks(source, minimalCopy);
    return;
  }
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (size < kMinimumVolumeBytes / ss) throw ResizeImpossible(OV_PLACE("CalculateParameters"));
  // Without a requested block size the default is 4096 bytes, for example 8 sectors of 512.
  const uint64_t spb = target != nullptr && target->sectorsPerBlock != 0
                           ? static_cast<uint64_t>(static_cast<uint32_t>(target->sectorsPerBlock))
                           : std::max<uint64_t>(1, 4096 / ss);
  // Block size and block count are 32-bit fields of the header; nodes must
  // be whole sectors.
  if (!IsPowerOfTwo(spb) || spb * ss > 0x80000000u || ss > kExtentsNodeSize ||
      size / spb > 0xFFFFFFFFu)
    throw FormatImpossible(OV_PLACE("CalculateParameters"));
  sectorsPerBlock = static_cast<uint32_t>(spb);
  extentsNodeSize = kExtentsNodeSize;
  std::memset(label, 0, sizeof label);
  if (target != nullptr && target->labelGiven) std::memcpy(label, target->label, sizeof label);
  // A label that was given but starts with a zero unit gets the default name as well.
  if (label[0] == 0) std::copy_n(u"untitled", 8, label);
  const uint64_t block = BlockBytes();
  reservedBlocks = static_cast<uint32_t>(CeilDiv(kReservedBytes, block));
  // Sectors that do not fill a whole block are dropped here, so that PlanVolume sees a size that
  // matches blockCount.
  blockCount = size / spb;
  size = blockCount * spb;
  if (partitionSize < size) Miscalculated();
  uint64_t free = 0;
  PlanVolume(&free);
  freeBlocks = free;
  if (target == nullptr || !target->minimalSize) {
    // The plan is finished, so size can take in the whole partition again. Format counts back from
    // size to place the alternate header, which therefore goes at the partition's end even when
    // the last sectors fill no block.
    size = partitionSize;
    return;
  }
  // Shrinks the volume to its used blocks and plans again, as a smaller volume needs a smaller
  // bitmap and smaller trees. With 512-byte sectors, 4096-byte blocks and one reserved block,
  // 262144 blocks shrink to 4107, then to 2176, the floor for a journaled volume, and stop. The
  // count falls on every round, so the loop ends.
  for (;;) {
    const uint64_t minimum =
        std::max<uint64_t>((journalBlocks != 0 ? kJournalThreshold : kMinimumVolumeBytes) / block,
                           blockCount - freeBlocks);
    if (minimum >= blockCount) return;
    blockCount = minimum;
    size = minimum * spb;
    if (size > partitionSize) Miscalculated();
    PlanVolume(&free);
    freeBlocks = free;
  }
}

// Fills the header and lays out the volume in the same pass: reserved blocks, allocation file,
// journal info block and journal, extents tree, catalog. Returns the first block after the
// catalog. creationTime and the results of PlanVolume must be set before the call;
// volumeAttributes and journalInfoBlock are set here for the later steps.
uint32_t HFSPlusProcessor::BuildVolumeHeader(uint8_t* h) {
  const uint64_t block = BlockBytes();
  const bool journaled = journalBlocks != 0;
  std::memset(h, 0, kHeaderBytes);
  SetSignatureAndVersion(h);
  // A new catalog's unused nodes are written as zeros: say so, as
  // mkfs.hfsplus does, or the Linux driver leaves the nodes it frees as they
  // were and fsck.hfsplus calls the volume corrupt ("Unused node is not
  // erased") after the first file is deleted.
  const uint32_t attributes =
      kAttrUnmounted | kAttrUnusedNodesZeroed | (journaled ? kAttrJournaled : 0);
  Common::StoreBe32(h + kHdrAttributes, attributes);
  std::memcpy(h + kHdrLastMountedVersion, "10.0", 4);
  // Only the creation date is shifted to local time; the other two dates keep creationTime. The
  // bias is subtracted, so -3600000 ms moves the date 3600 seconds forward.
  uint32_t localTime = creationTime;
  if (Common::UseLocalTime())
    localTime = static_cast<uint32_t>(creationTime - Common::LocalTimeZoneBiasMs() / 1000);
  Common::StoreBe32(h + kHdrCreateDate, localTime);
  Common::StoreBe32(h + kHdrModifyDate, creationTime);
  Common::StoreBe32(h + kHdrCheckedDate, creationTime);
  // The two files are the journal info block and the journal, which are catalog files of their
  // own. They also take the first two user IDs, so the next free ID moves up by two.
  Common::StoreBe32(h + kHdrFileCount, journaled ? 2 : 0);
  Common::StoreBe32(h + kHdrBlockSize, static_cast<uint32_t>(block));
  Common::StoreBe32(h + kHdrTotalBlocks, static_cast<uint32_t>(blockCount));
  Common::StoreBe32(h + kHdrNextCatalogId, journaled ? kFirstUserId + 2 : kFirstUserId);
  // fsck.hfsplus keeps default clump sizes of whole blocks up to 1 MiB.
  const uint64_t defaultClump = std::max<uint64_t>(block, std::min<uint64_t>(16 * block, 1 << 20));
  // Sixteen blocks within the limits: 4096-byte blocks give 65536, 128 KiB blocks are held to 1
  // MiB, and a 2 MiB block stays one whole block.
  Common::StoreBe32(h + kHdrResourceClump, static_cast<uint32_t>(defaultClump));
  Common::StoreBe32(h + kHdrDataClump, static_cast<uint32_t>(defaultClump));
  Common::StoreBe64(h + kHdrEncodings, 1);
  // Describes a fork as one contiguous extent and returns the block after it, so successive calls
  // pack the forks without gaps. The other extent slots stay zero from the memset above.
  const auto putFork = [&](uint32_t at, uint64_t bytes, uint32_t first) {
    const uint32_t blocks = static_cast<uint32_t>(bytes / block);
    Common::StoreBe64(h + at + kForkLogicalSize, bytes);
    Common::StoreBe32(h + at + kForkClumpSize, static_cast<uint32_t>(bytes));
    Common::StoreBe32(h + at + kForkTotalBlocks, blocks);
    Common::StoreBe32(h + at + kForkExtents, first);
    Common::StoreBe32(h + at + kForkExtents + 4, blocks);
    return first + blocks;
  };
  uint32_t next = putFork(kHdrAllocationFork, uint64_t{allocationBlocks} * block, reservedBlocks);
  uint32_t infoBlock = 0;
  if (journaled) {
    infoBlock = next;
    next += journalBlocks + 1;
  }
  // Zero stands for no journal; HFSPlusJournal::Replay returns at once on it.
  Common::StoreBe32(h + kHdrJournalInfoBlock, infoBlock);
  next = putFork(kHdrExtentsFork, extentsClump, next);
  const uint32_t catalogBlocks = static_cast<uint32_t>(catalogClump / block);
  next = putFork(kHdrCatalogFork, catalogClump, next);
  // Matches the free count PlanVolume reached, since both subtract the same pieces. The checks
  // made there keep this subtraction from wrapping.
  const uint32_t free = static_cast<uint32_t>(blockCount - CeilDiv(1024, block) - next);
  Common::StoreBe32(h + kHdrFreeBlocks, free);
  // The hint leaves room for the catalog to grow; where the volume ends
  // before it (a journal that fills most of a small volume), it names the
  // first free block instead: fsck.hfsplus calls a hint past the last block
  // an invalid header.
  uint32_t hint = AdjustNextAllocation(next + 10 * catalogBlocks, 5 * catalogBlocks, free);
  if (hint >= blockCount) hint = next;
  Common::StoreBe32(h + kHdrNextAllocation, hint);
  Common::GetRandomBytes(h + kHdrVolumeId, 8, false);
  volumeAttributes = attributes;
  journalInfoBlock = infoBlock;
  return next;
}

void HFSPlusProcessor::WriteNode(uint32_t firstBlock, uint32_t nodeSize, uint64_t node,
                                 const uint8_t* bytes) {
  // Nodes are addressed in sectors because a node may be smaller or larger than a block. With 8
  // sectors per block, node 2 of 8192 bytes in a tree at block 10 starts at sector 80 + 32 = 112.
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  Write(uint64_t{firstBlock} * sectorsPerBlock + node * nodeSize / ss, nodeSize / ss,
        const_cast<uint8_t*>(bytes));
}

void HFSPlusProcessor::WriteZeroNodes(uint32_t firstBlock, uint32_t nodeSize, uint64_t from,
                                      uint64_t to) {
  // The range is half open, and an empty one returns before a buffer is allocated.
  if (from >= to) return;
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // One zeroed buffer serves all the writes: 600 nodes of 4096 bytes go out as 256, 256 and 88.
  const uint64_t perPiece = std::max<uint64_t>(1, kZeroPiece / nodeSize);
  RawBuffer zeros;
  zeros.Allocate(std::min(perPiece, to - from) * nodeSize, ss);
  std::memset(zeros.Data(), 0, zeros.Capacity());
  for (uint64_t n = from; n < to;) {
    const uint64_t count = std::min(perPiece, to - n);
    Write(uint64_t{firstBlock} * sectorsPerBlock + n * nodeSize / ss, count * nodeSize / ss,
          zeros.Data());
    n += count;
  }
}

void HFSPlusProcessor::WriteMapNodes(uint32_t nodeSize, uint32_t firstBlock, uint32_t first,
                                     uint32_t count) {
  RawBuffer node;
  node.Allocate(nodeSize, static_cast<uint64_t>(sectorSize));
  for (uint32_t k = 0; k < count; ++k) {
    // Each map node links to the next one and the last holds 0: three nodes from 2 on carry the
    // links 3, 4 and 0. A count of zero writes nothing.
    BuildMapNode(nodeSize, k + 1 < count ? first + k + 1 : 0, node.Data());
    WriteNode(firstBlock, nodeSize, first + k, node.Data());
  }
}

void HFSPlusProcessor::WriteCatalogLeaf(uint64_t firstSector) {
  // Relies on creationTime from Format and on journalInfoBlock from BuildVolumeHeader, so it has
  // to run after both are set.
  CatalogTemplate t;
  size_t n = 0;
  while (n < kMaxNameUnits && label[n] != 0) ++n;
  t.volumeName.assign(label, n);
  // The flags are set in a scratch folder record and read back from its big-endian field at offset
  // 2, so SetRootFolderFlags stays the one place that decides them.
  uint8_t folder[kFolderRecordBytes] = {};
  SetRootFolderFlags(folder);
  t.rootFolderFlags = Common::LoadBe16(folder + 2);
  t.creationTime = creationTime;
  t.journaled = journalBlocks != 0;
  t.blockBytes = static_cast<uint32_t>(BlockBytes());
  t.journalInfoBlock = journalInfoBlock;
  t.journalBlocks = journalBlocks;
  RawBuffer node;
  node.Allocate(catalogNodeSize, static_cast<uint64_t>(sectorSize));
  BuildCatalogLeaf(t, catalogNodeSize, node.Data());
  if (t.journaled) nextCatalogId = kFirstUserId + 2;
  Write(firstSector, catalogNodeSize / static_cast<uint64_t>(sectorSize), node.Data());
}

// Header node, map nodes, for the catalog the root leaf, then zero nodes.
void HFSPlusProcessor::WriteTree(uint32_t firstBlock, uint64_t bytes, uint32_t nodeSize,
                                 bool catalog) {
  TreeTemplate t;
  t.nodeSize = nodeSize;
  t.totalNodes = static_cast<uint32_t>(bytes / nodeSize);
  t.mapNodes = MapNodesFor(nodeSize, t.totalNodes);
  t.clumpBytes = static_cast<uint32_t>(bytes);
  t.catalog = catalog;
  // The root folder has a folder record and a thread record; each of the two journal files adds a
  // file record and a thread record, making six.
  t.leafRecords = journalBlocks != 0 ? 6 : 2;
  if (catalog) {
    uint8_t record[kHeaderRecordBytes] = {};
    SetCatalogKeyCompareType(record);
    t.keyCompareType = record[kBtKeyCompareType];
  }
  // Node 0 is the header, and in the catalog node 1 is the root leaf, so map nodes start at 2
  // there and at 1 in the extents tree. The zero nodes follow the map nodes up to totalNodes, so
  // every node is written once.
  const uint32_t firstMap = catalog ? 2 : 1;
  WriteMapNodes(nodeSize, firstBlock, firstMap, t.mapNodes);
  RawBuffer node;
  node.Allocate(nodeSize, static_cast<uint64_t>(sectorSize));
  BuildHeaderNode(t, node.Data());
  WriteNode(firstBlock, nodeSize, 0, node.Data());
  if (catalog)
    WriteCatalogLeaf(uint64_t{firstBlock} * sectorsPerBlock +
                     nodeSize / static_cast<uint64_t>(sectorSize));
  WriteZeroNodes(firstBlock, nodeSize, uint64_t{firstMap} + t.mapNodes, t.totalNodes);
}

void HFSPlusProcessor::WriteExtentsTree(uint32_t firstBlock, uint64_t bytes) {
  WriteTree(firstBlock, bytes, extentsNodeSize, false);
}

void HFSPlusProcessor::WriteCatalogTree(uint32_t firstBlock, uint64_t bytes) {
  WriteTree(firstBlock, bytes, catalogNodeSize, true);
}

// The allocation file: blocks 0 to usedHead - 1 and the last blocks (the
// alternate header's) used, most significant bit first; written in pieces.
void HFSPlusProcessor::WriteAllocationFile(uint32_t firstBlock, uint32_t usedHead) {
  const uint64_t block = BlockBytes();
  const uint64_t tailFirst = blockCount - CeilDiv(1024, block);
  const uint64_t total = uint64_t{allocationBlocks} * block;
  // A piece is a whole number of blocks, which keeps at / block exact and lets each piece start on
  // a byte boundary of the bitmap.
  const uint64_t piece = std::max<uint64_t>(block, kZeroPiece / block * block);
  RawBuffer buffer;
  buffer.Allocate(std::min(piece, total), static_cast<uint64_t>(sectorSize));
  for (uint64_t at = 0; at < total;) {
    const uint64_t n = std::min(piece, total - at);
    std::memset(buffer.Data(), 0, n);
    const uint64_t firstBit = at * 8, endBit = (at + n) * 8;
    // Clips the range to the bits of this piece, so a range that crosses pieces is marked part by
    // part. With usedHead 10 the file starts with the bytes 0xFF and 0xC0.
    const auto mark = [&](uint64_t from, uint64_t to) {
      for (uint64_t b = std::max(from, firstBit); b < std::min(to, endBit); ++b)
        buffer.Data()[(b - firstBit) / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    };
    mark(0, usedHead);
    mark(tailFirst, blockCount);
    Write((firstBlock + at / block) * sectorsPerBlock, n / static_cast<uint64_t>(sectorSize),
          buffer.Data());
    at += n;
  }
}

// Writes the volume planned by CalculateParameters. The header is built in memory first because it
// fixes where everything lies, but it is written only after the allocation file and both trees it
// points to; the alternate copy comes last.
void HFSPlusProcessor::Format() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t block = BlockBytes();
  const bool journaled = journalBlocks != 0;
  creationTime = CurrentTime() + kMacEpochOffset;
  RawBuffer reserved;
  reserved.Allocate(uint64_t{reservedBlocks} * block, ss);
  std::memset(reserved.Data(), 0, uint64_t{reservedBlocks} * block);
  const uint32_t used = BuildVolumeHeader(reserved.Data() + kHeaderOffset);
  const uint64_t altSectors = CeilDiv(1024, ss);
  // Adds up exactly what is written below. The journal's own blocks are left out because nothing
  // is written to them; only its info block counts.
  countedSectors = sectorsPerBlock * (uint64_t{reservedBlocks} + allocationBlocks +
                                      (journaled ? 1 : 0) + (catalogClump + extentsClump) / block) +
                   altSectors;
  progress.Start(countedSectors, sectorSize);
  if (journaled) {
    RawBuffer info;
    info.Allocate(block, ss);
    // The journal starts in the block right after its info block, as BuildVolumeHeader reserved
    // it.
    BuildJournalInfoBlock((uint64_t{journalInfoBlock} + 1) * block, uint64_t{journalBlocks} * block,
                          static_cast<uint32_t>(block), info.Data());
    Write(uint64_t{journalInfoBlock} * sectorsPerBlock, sectorsPerBlock, info.Data());
    progress.Advance(writtenSectors);
  }
  const uint8_t* h = reserved.Data() + kHeaderOffset;
  WriteAllocationFile(reservedBlocks, used);
  progress.Advance(writtenSectors);
  // The trees' first blocks are read back from the built header, so the place written and the
  // place recorded cannot differ.
  WriteExtentsTree(Common::LoadBe32(h + kHdrExtentsFork + kForkExtents), extentsClump);
  progress.Advance(writtenSectors);
  WriteCatalogTree(Common::LoadBe32(h + kHdrCatalogFork + kForkExtents), catalogClump);
  progress.Advance(writtenSectors);
  Write(0, uint64_t{reservedBlocks} * sectorsPerBlock, reserved.Data());
  progress.Advance(writtenSectors);
  RawBuffer alternate;
  alternate.Allocate(altSectors * ss, ss);
  std::memset(alternate.Data(), 0, altSectors * ss);
  // The copy starts 1024 bytes before the end of the buffer: at offset 0 with two 512-byte
  // sectors, at 3072 with one 4096-byte sector.
  std::memcpy(alternate.Data() + altSectors * ss - 1024, h, kHeaderBytes);
  Write(size - altSectors, altSectors, alternate.Data());
  progress.Advance(writtenSectors);
  CheckSectorsCopied();
}

}  // namespace resizer
