// HFS Plus volume reading: header, journal, B-tree headers, bitmap, name.
#include "fs/hfsplus/hfsplus_processor.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/signatures.h"
#include "fs/hfsplus/hfsplus_damage.h"
#include "fs/hfsplus/hfsplus_node.h"

namespace resizer {

using namespace hfsplus;

namespace {

[[noreturn]] void Internal(const char* text, const char* where) {
  ThrowInternal(text, OV_PLACE(where));
}

bool IsPowerOfTwo(uint64_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// A volume whose signature and version are this type's is recognised: a
// header that fails a later check is a damaged volume of this type. The
// error ends detection, so that the raw processor, which takes anything,
// never copies it as plain sectors with success.
[[noreturn]] void Damaged(const char* where) {
  throw ErrorInSuperblock(kErrInvalidFileSystem, OV_PLACE(where));
}

}  // namespace

HFSPlusProcessor::HFSPlusProcessor() = default;
HFSPlusProcessor::~HFSPlusProcessor() = default;

int32_t HFSPlusProcessor::GetType() {
  return kFsHFSPlus;
}

void HFSPlusProcessor::CheckSignature(uint16_t signature) {
  if (signature != kSignatureHfsPlus) throw InvalidFileSystem(OV_PLACE("CheckSignature"));
}
uint16_t HFSPlusProcessor::GetSignature() {
  return kSignatureHfsPlus;
}
void HFSPlusProcessor::CheckVersion(uint16_t version) {
  if (version != kVersionHfsPlus) throw InvalidFileSystem(OV_PLACE("CheckVersion"));
}
uint16_t HFSPlusProcessor::GetVersion() {
  return kVersionHfsPlus;
}
bool HFSPlusProcessor::IsCaseSensitive() {
  return false;
}
uint32_t HFSPlusProcessor::AdjustNextAllocation(uint32_t hint, uint32_t, uint32_t) {
  return hint;
}
void HFSPlusProcessor::SetSignatureAndVersion(uint8_t* h) {
  Common::StoreBe16(h + kHdrSignature, GetSignature());
  Common::StoreBe16(h + kHdrVersion, GetVersion());
}
void HFSPlusProcessor::SetCatalogKeyCompareType(uint8_t* record) {
  record[kBtKeyCompareType] = kCompareCaseFolding;
}
void HFSPlusProcessor::SetRootFolderFlags(uint8_t*) {}

uint64_t HFSPlusProcessor::BlockBytes() const {
  return uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
}

VolumeBounds HFSPlusProcessor::Bounds() const {
  return {FirstUsableBlock(BlockBytes()), blockCount};
}

HFSPlusJournal& HFSPlusProcessor::GetJournal() {
  if (!journal_)
    journal_ = std::make_unique<HFSPlusJournal>(*this, volumeAttributes, journalInfoBlock);
  return *journal_;
}

void HFSPlusProcessor::ReadMetadata(uint64_t firstSector, uint64_t count, void* buffer) {
  GetJournal().ReadSectors(firstSector, count, buffer);
}

const uint8_t* HFSPlusProcessor::MetaFileIdToFork(uint32_t fileId) const {
  switch (fileId) {
    case kExtentsFileId:
      return header.extentsFork;
    case kCatalogFileId:
      return header.catalogFork;
    case kAllocationFileId:
      return header.allocationFork;
    case kStartupFileId:
      return header.startupFork;
    case kAttributesFileId:
      return header.attributesFork;
    default:
      Internal("Internal error: Invalid file ID", "MetaFileIdToFork");
  }
}

// The fields every header read takes (block size and total blocks apart).
void HFSPlusProcessor::TakeHeader(const VolumeHeader& h) {
  freeBlocks = h.freeBlocks;
  fileCount = h.fileCount;
  directoryCount = h.folderCount;
  volumeAttributes = h.attributes;
  std::memset(volumeId, 0, sizeof volumeId);
  Common::StoreLe64(volumeId, h.volumeId);
}

void HFSPlusProcessor::CheckForks() {
  const VolumeBounds bounds = Bounds();
  // The next-allocation hint names a block of the volume.
  if (header.nextAllocation >= header.totalBlocks) Damaged("CheckFork");
  if (!CheckFork(header.allocationFork, kAllocationFileId, bounds) ||
      !CheckFork(header.extentsFork, kExtentsFileId, bounds) ||
      !CheckFork(header.catalogFork, kCatalogFileId, bounds) ||
      !CheckFork(header.attributesFork, kAttributesFileId, bounds) ||
      !CheckFork(header.startupFork, kStartupFileId, bounds))
    Damaged("CheckFork");
}

VolumeHeader HFSPlusProcessor::ReadCheckedHeader(bool throughJournal) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  const uint64_t sector = kHeaderOffset / ss, at = kHeaderOffset % ss;
  if (size <= sector || at + kHeaderBytes > ss * (size - sector))
    throw InvalidFileSystem(OV_PLACE("ReadSuperblock"));
  const uint64_t sectors = (at + kHeaderBytes + ss - 1) / ss;
  RawBuffer buffer;
  buffer.Allocate(sectors * ss, ss);
  if (throughJournal)
    ReadMetadata(sector, sectors, buffer.Data());
  else
    Read(sector, sectors, buffer.Data());
  VolumeHeader h;
  DecodeVolumeHeader(Common::Bytes(buffer.Data() + at, kHeaderBytes), &h);
  CheckSignature(h.signature);
  CheckVersion(h.version);
  if (!IsPowerOfTwo(h.blockSize) || h.blockSize < ss) Damaged("ReadSuperblock");
  return h;
}

void HFSPlusProcessor::ReadSuperblock() {
  const VolumeHeader h = ReadCheckedHeader(false);
  sectorsPerBlock = static_cast<uint32_t>(h.blockSize / static_cast<uint64_t>(sectorSize));
  blockCount = h.totalBlocks;
  if (size / sectorsPerBlock < h.totalBlocks) Damaged("ReadSuperblock");
  TakeHeader(h);
  journalInfoBlock = 0;
  if (h.attributes & kAttrJournaled) {
    // The info block itself must lie inside the volume, not only its start.
    if (h.journalInfoBlock != 0 && size / sectorsPerBlock <= h.journalInfoBlock)
      Damaged("ReadSuperblock");
    journalInfoBlock = h.journalInfoBlock;
  }
  header = h;
  CheckForks();
}

void HFSPlusProcessor::ReadSuperblockAfterJournalReplay() {
  const VolumeHeader h = ReadCheckedHeader(true);
  if (!(h.attributes & kAttrJournaled))
    throw InvalidFileSystem(OV_PLACE("ReadSuperblockAfterJournalReplay"));
  TakeHeader(h);
  // Block size, total blocks and the info block stay those read first.
  const uint32_t keptBlockSize = header.blockSize, keptTotal = header.totalBlocks,
                 keptJournal = header.journalInfoBlock;
  header = h;
  header.blockSize = keptBlockSize;
  header.totalBlocks = keptTotal;
  header.journalInfoBlock = keptJournal;
  CheckForks();
}

// The alternate header, 1024 bytes before the end of the volume's sectors,
// is what fsck.hfsplus and the driver fall back on when the primary is
// lost, and fsck.hfsplus holds the primary to it: both must describe the
// same volume. They agree on the signature, version, creation date (which
// nothing rewrites, and fsck.hfsplus holds the primary's to it), block size,
// total blocks and default clump sizes, on everything but the logical size of the
// allocation, extents overflow and catalog files' forks, and on the extents
// the attributes and startup files use; the alternate's unused extents are
// clear. Its other fields (other dates, counts, the free-block hint) are rewritten
// only at unmount and may lag.
void HFSPlusProcessor::CheckAlternateHeader() {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // It lies at the end of the volume's blocks (where a volume held inside a
  // larger image keeps it) or, when the blocks stop short of the partition's
  // end, at that end.
  RawBuffer buffer;
  const uint8_t* alt = nullptr;
  for (const uint64_t end : {blockCount * BlockBytes(), size * ss}) {
    if (end < 2048 || end > size * ss) continue;
    const uint64_t at = end - 1024, sector = at / ss;
    const uint64_t sectors = (at % ss + kHeaderBytes + ss - 1) / ss;
    buffer.Allocate(sectors * ss, ss);
    ReadMetadata(sector, sectors, buffer.Data());
    alt = buffer.Data() + at % ss;
    if (Common::LoadBe16(alt + kHdrSignature) == header.signature) break;
  }
  if (alt == nullptr) Damaged("CheckAlternateHeader");
  uint8_t primary[kHeaderBytes] = {};
  {
    RawBuffer first;
    const uint64_t firstSectors = (kHeaderOffset % ss + kHeaderBytes + ss - 1) / ss;
    first.Allocate(firstSectors * ss, ss);
    ReadMetadata(kHeaderOffset / ss, firstSectors, first.Data());
    std::memcpy(primary, first.Data() + kHeaderOffset % ss, kHeaderBytes);
  }
  const auto same = [&](uint32_t from, uint32_t bytes) {
    return std::memcmp(alt + from, primary + from, bytes) == 0;
  };
  bool matches = same(kHdrSignature, 4) && same(kHdrCreateDate, 4) && same(kHdrBlockSize, 8) &&
                 same(kHdrResourceClump, 8);
  for (uint32_t fork : {kHdrAllocationFork, kHdrExtentsFork, kHdrCatalogFork})
    matches = matches && same(fork + kForkClumpSize, kForkBytes - kForkClumpSize);
  for (uint32_t fork : {kHdrAllocationFork, kHdrExtentsFork, kHdrCatalogFork, kHdrAttributesFork,
                        kHdrStartupFork}) {
    for (uint32_t i = 0; matches && i < kExtentsPerRecord; ++i) {
      const uint32_t at = fork + kForkExtents + i * kExtentBytes;
      const bool empty = Common::LoadBe32(alt + at + 4) == 0;
      // The startup file, which nothing on Linux reads, is held to its alternate
      // only where that one uses an extent.
      const bool counted = fork != kHdrStartupFork || !empty;
      matches =
          (!counted || same(at + 4, 4)) && (empty ? Common::LoadBe32(alt + at) == 0 : same(at, 4));
    }
  }
  if (!matches) Damaged("CheckAlternateHeader");
  // fsck.hfsplus takes the special files' extents from the alternate, each
  // used from the first, whatever the primary holds for the attributes and
  // startup files.
  for (uint32_t fork : {kHdrAllocationFork, kHdrExtentsFork, kHdrCatalogFork, kHdrAttributesFork,
                        kHdrStartupFork}) {
    if (!ExtentsUsedFromFirst(alt + fork + kForkExtents)) Damaged("CheckAlternateHeader");
  }
  // It takes their total blocks from there too, and holds them to the
  // extents.
  const std::pair<uint32_t, uint32_t> specialFiles[] = {{kHdrAllocationFork, kAllocationFileId},
                                                        {kHdrExtentsFork, kExtentsFileId},
                                                        {kHdrCatalogFork, kCatalogFileId},
                                                        {kHdrAttributesFork, kAttributesFileId}};
  for (const auto& [fork, fileId] : specialFiles) {
    if (!TotalBlocksMatchExtents(alt + fork, fileId)) Damaged("CheckAlternateHeader");
  }
  // The primary's attributes file may give other total blocks, which
  // fsck.hfsplus passes over and the driver, reading by the extents, too. A
  // copy writes the alternate from the primary, so it first sets them from
  // the extents; where all eight are used (the rest unknown here) they must
  // agree.
  if (ExtentAt(primary + kHdrAttributesFork + kForkExtents, kExtentsPerRecord - 1).count != 0 &&
      !same(kHdrAttributesFork + kForkTotalBlocks, 4))
    Damaged("CheckAlternateHeader");
  // A clump size fsck.hfsplus would replace is a header needing repair,
  // but for the one the Linux driver leaves, which every copy replaces.
  bool attributesClumpZero = false;
  if (!ClumpSizesAsFsckDerives(primary, alt, &attributesClumpZero) ||
      !DefaultClumpSizesUsable(primary))
    Damaged("CheckClumpSizes");
  if (attributesClumpZero) warnings |= kHfsWarnAttributesClumpZero;
}

void HFSPlusProcessor::ApplyJournal() {
  journalPending_ = false;
  if (journalInfoBlock == 0) return;
  HFSPlusJournal& journal = GetJournal();
  const bool replayed = journal.Replay(false);
  journalPending_ = !journal.Map().Empty();
  journalBlocks =
      static_cast<uint32_t>(std::min<uint64_t>(journal.Info().size / BlockBytes(), 0xFFFFFFFFu));
  if (replayed) ReadSuperblockAfterJournalReplay();
}

void HFSPlusProcessor::SetVolumeLabel(TargetParameters*) {
  // A new name would change the length of the root folder's catalog key,
  // moving records between the tree's nodes: the tree is written whole
  // only by a format or a copy.
  throw Common::Error(kErrUnableToSetVolumeLabel,
                      "Cannot set volume label: an HFS+ volume's name is its root folder's name "
                      "in the catalog tree, which is not rewritten in place (a name is given "
                      "when the volume is formatted).",
                      OV_PLACE("HFSPlusProcessor::SetVolumeLabel"));
}

// The replay writes home what the check read through the journal; the
// node maps the check derived then go over the volume's own.
void HFSPlusProcessor::FixAfterRestore(TargetParameters*) {
  if (!checkedWhole_) {
    GetJournal().Replay(true);
    return;
  }
  const std::vector<VolumeBytes> maps = DerivedNodeMapWrites();
  GetJournal().Replay(true);
  WriteVolumeBytes(this, maps);
  // The attributes file's clump size the driver leaves zero is given as
  // every copy gives it, in both headers.
  if ((warnings & kHfsWarnAttributesClumpZero) != 0) WriteAlternateHeaderAt(size);
}

// A copy written whole from a source the check passed, with nothing left
// for the journal to replay and the node maps written as the check derived
// them, is a volume whole as a clean unmount leaves it: it is marked so
// (the unmounted bit set, the inconsistent bit clear), as the FAT and exFAT
// copies clear their dirty marks. Otherwise the Linux driver would mount it
// read-only, even with -o force, because the source was left mounted. A
// copy onto the volume itself (at its place, at the same or a larger size)
// writes the same mends in place and is marked the same way; where the
// journal still holds transactions the marks stay as they are.
void HFSPlusProcessor::Resize(FSProcessor* source) {
  auto* from = dynamic_cast<HFSPlusProcessor*>(source);
  // The mended maps are read before the copy writes anything (a move may
  // overwrite the source); every request checks its source whole first.
  const bool mapsReady = from != nullptr && from->checkedWhole_;
  std::vector<VolumeBytes> maps;
  if (mapsReady && disk != nullptr) maps = from->DerivedNodeMapWrites();
  NoResizeFSProcessor::Resize(source);
  if (disk == nullptr || partitionSize < size) return;
  // A source first checked by the copy's own bitmap: its result would carry
  // the leaked map, which is refused rather than reported done.
  if (from != nullptr && !mapsReady && from->LeakedNodes()) OV_HFS_DAMAGE(kBadNodeMap);
  markClean_ = mapsReady && from->WholeAndReplayed();
  WriteVolumeBytes(this, maps);
  if (minimalCopy && partitionSize > size) WriteAlternateHeaderAt(size);
  WriteAlternateHeaderAt(partitionSize);
}

// The alternate header lies 1024 bytes before the end of the partition, not
// of the volume's blocks: a source whose length is no whole number of blocks
// keeps it inside its last block at an offset that is wrong for a partition
// of another length, and a larger partition keeps it past the blocks. So it
// is written again at the partition's end after every copy. The sectors'
// other bytes are kept: a copy onto its own source at a smaller size leaves
// the source's alternate header, past the new one, whole.
//
// The attributes and startup files' extents after an empty one, which
// fsck.hfsplus and the driver pass over in the primary but fsck.hfsplus
// refuses in the alternate, are zeroed in both first, the attributes file's
// total blocks are set from its extents (fsck.hfsplus reads the alternate's
// and holds them to the extents), and an attributes file the Linux driver
// made gets the clump size fsck.hfsplus asks for: the alternate is written
// from the primary.
void HFSPlusProcessor::WriteAlternateHeaderAt(uint64_t endSector) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (endSector * ss < 2048) return;
  const uint64_t at = endSector * ss - 1024, first = at / ss;
  const uint64_t sectors = (at % ss + kHeaderBytes + ss - 1) / ss;
  const uint64_t primarySectors = (kHeaderOffset % ss + kHeaderBytes + ss - 1) / ss;
  RawBuffer primary, alternate;
  primary.Allocate(primarySectors * ss, ss);
  Read(kHeaderOffset / ss, primarySectors, primary.Data());
  uint8_t* const own = primary.Data() + kHeaderOffset % ss;
  bool cleared = false;
  for (uint32_t fork : {kHdrAttributesFork, kHdrStartupFork})
    cleared = ClearExtentsAfterEmpty(own + fork + kForkExtents) || cleared;
  cleared = SetTotalBlocksFromExtents(own + kHdrAttributesFork) || cleared;
  cleared = GiveAttributesClump(own) || cleared;
  if (markClean_) cleared = MarkCleanlyUnmounted(own) || cleared;
  if (cleared) Write(kHeaderOffset / ss, primarySectors, primary.Data());
  // The write may lie past the volume's own sectors, inside its partition.
  const uint64_t volumeSectors = size;
  size = std::max(size, endSector);
  try {
    alternate.Allocate(sectors * ss, ss);
    Read(first, sectors, alternate.Data());
    std::memcpy(alternate.Data() + at % ss, primary.Data() + kHeaderOffset % ss, kHeaderBytes);
    Write(first, sectors, alternate.Data());
  } catch (...) {
    size = volumeSectors;
    throw;
  }
  size = volumeSectors;
}

// The blocks holding the last 1024 bytes of the partition, and of the
// volume's blocks where a smallest copy may end the disk there, must be
// marked used, as the check holds them: the header written there would
// otherwise land on a block the volume hands out. mkfs.hfsplus and Format
// mark the volume's last blocks.
void HFSPlusProcessor::CheckAlternateHeaderBlocks(FSProcessor* source, bool minimal) {
  const uint64_t block = BlockBytes(), ss = static_cast<uint64_t>(sectorSize);
  const uint64_t blocksEnd = blockCount * block;
  const uint64_t partitionEnd = std::max(partitionSize, size) * ss;
  Bitmap used;
  bool loaded = false;
  for (const uint64_t end : {partitionEnd, minimal ? size * ss : partitionEnd}) {
    if (end < 2048 || end - 1024 >= blocksEnd) continue;
    if (!loaded) {
      auto* from = dynamic_cast<HFSPlusProcessor*>(source);
      if (from == nullptr || from->blockCount != blockCount)
        throw ResizeImpossible(OV_PLACE("CheckAlternateHeaderBlocks"));
      from->LoadBitmap(&used);
      loaded = true;
    }
    for (uint64_t b = (end - 1024) / block; b < blockCount && b * block < end; ++b) {
      if (!used.Get(b)) throw ResizeImpossible(OV_PLACE("CheckAlternateHeaderBlocks"));
    }
  }
}

void HFSPlusProcessor::LoadTree(HFSPlusBTree& tree, uint32_t fileId) {
  tree.fileId = fileId;
  tree.headerBlock = ExtentAt(MetaFileIdToFork(fileId) + kForkExtents, 0).start;
  LoadBTreeMetadata(tree);
}

void HFSPlusProcessor::ReadControlStructures(int32_t checkMode, const PartitionInformation*) {
  checkedWhole_ = false;
  ApplyJournal();
  LoadTree(extentsTree, kExtentsFileId);
  LoadTree(catalogTree, kCatalogFileId);
  if (HasAttributesFile()) LoadTree(attributesTree, kAttributesFileId);
  // The whole check (mode 0) walks the trees before anything relies on them.
  if ((checkMode & 1) == 0) {
    CheckAlternateHeader();
    CheckTrees();
  }
  Bitmap used;
  LoadBitmap(&used);
  if ((checkMode & 1) == 0) CheckAllocation(used);
  const uint64_t set = CountSetBits(used.Bytes(), 0, std::min<uint64_t>(blockCount, used.Count()));
  freeBlocks = blockCount - set;
  uint64_t metadata = journalBlocks;
  for (const uint8_t* fork : {header.extentsFork, header.allocationFork, header.catalogFork,
                              header.attributesFork, header.startupFork})
    metadata += Common::LoadBe32(fork + kForkTotalBlocks);
  if (set < metadata) throw InvalidFileSystem(OV_PLACE("ReadControlStructures"));
  dataBlocks = static_cast<uint32_t>(set - metadata);
  // The trees stay as loaded and checked: loading them again would read
  // the volume's node maps over the ones the check derived.
  ReadLabel();
  checkedWhole_ = (checkMode & 1) == 0;
}

void HFSPlusProcessor::GetBitmap(Bitmap* used) {
  checkedWhole_ = false;
  ApplyJournal();
  LoadTree(extentsTree, kExtentsFileId);
  LoadTree(catalogTree, kCatalogFileId);
  if (HasAttributesFile()) LoadTree(attributesTree, kAttributesFileId);
  // A copy trusts the volume it moves: it refuses what the whole check
  // refuses, before it writes anything.
  CheckAlternateHeader();
  CheckTrees();
  LoadBitmap(used);
  // A copy moves only the blocks marked here: a block of a file left
  // unmarked would be lost.
  CheckAllocation(*used);
  checkedWhole_ = true;
}

bool HFSPlusProcessor::HasAttributesFile() const {
  return Common::LoadBe32(header.attributesFork + kForkTotalBlocks) != 0;
}

void HFSPlusProcessor::ReadVolumeName() {
  ApplyJournal();
  std::memset(label, 0, sizeof label);
  LoadTree(extentsTree, kExtentsFileId);
  LoadTree(catalogTree, kCatalogFileId);
  ReadLabel();
}

// The volume's name is the root folder's: the key of the catalog's first
// record.
void HFSPlusProcessor::ReadLabel() {
  std::memset(label, 0, sizeof label);
  NodeBuffer& root = GetNodeBuffer(catalogTree, catalogTree.root, catalogTree.depth);
  NodeBufferReference hold(root);
  const Common::ByteSpan node = Common::Bytes(root.Data(), root.nodeSize);
  NodeDescriptor d;
  DecodeNodeDescriptor(node, &d);
  if (d.records == 0) return;
  NodeRecord r;
  if (!DecodeNodeRecord(node, d.records, 0, &r) || !KeyFits(KeyKind::kCatalogBinary, r.key))
    OV_HFS_DAMAGE(kBadRecordOffset);
  const uint32_t units = std::min<uint32_t>(Common::LoadBe16(r.key.data() + 4), kMaxNameUnits);
  for (uint32_t i = 0; i < units; ++i)
    label[i] = static_cast<char16_t>(Common::LoadBe16(r.key.data() + 6 + 2 * i));
}

void HFSPlusProcessor::SaveInformation(PartitionInformation* out) {
  NoResizeFSProcessor::SaveInformation(out);
  out->processorWords2[0] = journalBlocks;
  const uint32_t words[10] = {dataBlocks,
                              extentsTree.nodeSize,
                              extentsTree.totalNodes,
                              catalogTree.nodeSize,
                              catalogTree.totalNodes,
                              attributesTree.nodeSize,
                              attributesTree.totalNodes,
                              Common::LoadBe32(header.startupFork + kForkTotalBlocks),
                              volumeAttributes,
                              journalInfoBlock};
  std::memcpy(&out->processorWords2[1], words, sizeof words);
}

void HFSPlusProcessor::LoadInformation(const PartitionInformation* in) {
  FSProcessor::LoadInformation(in);
  journalBlocks = static_cast<uint32_t>(in->processorWords2[0]);
  uint32_t words[10];
  std::memcpy(words, &in->processorWords2[1], sizeof words);
  dataBlocks = words[0];
  extentsTree.nodeSize = words[1];
  extentsTree.totalNodes = words[2];
  catalogTree.nodeSize = words[3];
  catalogTree.totalNodes = words[4];
  attributesTree.nodeSize = words[5];
  attributesTree.totalNodes = words[6];
  startupTotalBlocks = words[7];
  volumeAttributes = words[8];
  journalInfoBlock = words[9];
}

namespace {

FSProcessor* CreateHFSPlus() {
  return new HFSPlusProcessor();
}

bool ProbeHFSPlus(Common::ByteSpan window, int32_t sectorSize) {
  return TestSignature(kFsHFSPlus, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterHFSPlusProcessor() {
  SetCreator(kFsHFSPlus, &CreateHFSPlus, &ProbeHFSPlus);
}

}  // namespace resizer
