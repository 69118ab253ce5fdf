// The ReFS processor: boot sector, superblock and checkpoint, the table
// walks it runs, the copy and registration.
#include "fs/refs/refs_processor.h"

#include <cstring>
#include <vector>

#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/signatures.h"
#include "fs/refs/refs_traversers.h"

namespace resizer {

using namespace refs;

namespace {

// Reads a ReFS volume from the outside in: boot sector, superblock, newest valid checkpoint, then
// the six table references that checkpoint holds. ReadSuperblock sets blockCount, on which
// PageCount and the page-number limits depend, so it has to run before the other steps. The
// references stay in tables_, where the tree walks for label, free count and used-cluster map
// start. A superblock or checkpoint copy that fails its own checks is passed over; other bad
// structures end the read with an exception.
constexpr uint64_t kMinimumVolume = 512ull << 20, kVolumeGranule = 64ull << 20;
constexpr size_t kLowestArray = 160, kLowestCheckpointField = 96;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptNode(place);
}

bool BootSectorValid(Common::ByteSpan s, uint32_t diskSectorBytes) {
  static const uint8_t kName[8] = {'R', 'e', 'F', 'S', 0, 0, 0, 0};
  if (s.size() < 512 || std::memcmp(s.data() + 3, kName, 8) != 0 ||
      std::memcmp(s.data() + 16, "FSRS", 4) != 0)
    return false;
  const uint64_t checked = Common::LoadLe16(s.data() + 20);
  const uint64_t sectors = Common::LoadLe64(s.data() + 24);
  const uint64_t bytesPerSector = Common::LoadLe32(s.data() + 32);
  const uint64_t perCluster = Common::LoadLe32(s.data() + 36);
  // Comparing with the disk's sector size first also keeps a zero from the boot sector out of the
  // division. With 512-byte sectors perCluster must be 128, with 4096-byte sectors 16.
  if (bytesPerSector != diskSectorBytes || perCluster != kClusterBytes / bytesPerSector ||
      s[40] != 1 || checked <= 87 || checked > s.size())
    return false;
  // Keeps the multiplication below from overflowing.
  if (sectors > ~uint64_t{0} / bytesPerSector) return false;
  const uint64_t bytes = sectors * bytesPerSector;
  // 576 MiB passes as nine granules of 64 MiB; 560 MiB does not.
  if (bytes < kMinimumVolume || bytes % kVolumeGranule != 0) return false;
  return BootChecksum(s, checked) == Common::LoadLe16(s.data() + 22);
}

}  // namespace

void ReFSProcessor::ReadSuperblock() {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  RawBuffer sector;
  sector.Allocate(ss, ss);
  Read(0, 1, sector.Data());
  const Common::ByteSpan s = Common::Bytes(sector.Data(), ss);
  if (!BootSectorValid(s, ss)) throw InvalidFileSystem(OV_PLACE("ReFSProcessor::ReadSuperblock"));
  const uint64_t sectors = Common::LoadLe64(s.data() + 24);
  if (sectors > partitionSize)
    throw ErrorInSuperblock(kErrInvalidPartitionSize, OV_PLACE("ReFSProcessor::ReadSuperblock"));
  sectorsPerBlock = Common::LoadLe32(s.data() + 36);
  // The division is exact, since the size is a multiple of 64 MiB. The 512 MiB minimum gives at
  // least 8192 clusters or 32768 pages, so PageCount() - 3 cannot wrap.
  blockCount = sectors / sectorsPerBlock;
  std::memcpy(volumeId, s.data() + 56, 8);
}

Common::ByteSpan ReFSProcessor::ReadPage(uint64_t page, RawBuffer& buffer) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  // A buffer is allocated once and then reused, so the next read into it overwrites the span
  // returned here. With 512-byte sectors, page 5 is the 32 sectors from 160.
  if (buffer.Capacity() < kPageBytes) buffer.Allocate(kPageBytes, ss);
  const uint64_t perPage = kPageBytes / ss;
  Read(page * perPage, perPage, buffer.Data());
  return Common::Bytes(buffer.Data(), kPageBytes);
}

void ReFSProcessor::ReadControlStructures(int32_t, const PartitionInformation*) {
  RawBuffer page;
  FindSuperblock(page);
  DataTreeTraverser objects(this);
  objects.Traverse(tables_[0]);
  // The walk also stops at a key past the wanted one, so `found` is tested and not the result of
  // Traverse.
  if (!objects.found) Corrupt(OV_PLACE("ReFSProcessor::ReadControlStructures"));
  VolumeInformationTraverser volume(this);
  volume.Traverse(objects.volumeInformation);
  // The calculator starts with every cluster free and takes away those the allocator table marks
  // as used.
  FreeSpaceCalculator space(this, blockCount);
  space.Traverse(tables_[2]);
  freeBlocks = space.freeClusters;
}

// The first of the two superblock copies that names itself and whose
// self-checksum matches.
void ReFSProcessor::FindSuperblock(RawBuffer& buffer) {
  const uint64_t pages = PageCount();
  // With 32768 pages the copies are pages 32765 and 32766.
  for (uint64_t copy : {pages - 3, pages - 2}) {
    const Common::ByteSpan p = ReadPage(copy, buffer);
    const uint64_t selfOffset = Common::LoadLe32(p.data() + 88);
    if (Common::LoadLe64(p.data()) != copy || Common::LoadLe32(p.data() + 92) != kReferenceBytes ||
        selfOffset < kLowestArray || selfOffset > kPageBytes - kReferenceBytes ||
        !SelfChecksumMatches(p, selfOffset))
      continue;
    // `p` lies in `buffer`, so FindCheckpoint reads its pages into a buffer of its own. If it
    // fails, its exception leaves this loop and the second copy is not tried.
    FindCheckpoint(p);
    return;
  }
  Corrupt(OV_PLACE("ReFSProcessor::FindSuperblock"));
}

// The valid checkpoint with the highest sequence number (the later listed
// one on a tie).
void ReFSProcessor::FindCheckpoint(Common::ByteSpan superblock) {
  const uint64_t arrayOffset = Common::LoadLe32(superblock.data() + 80);
  const uint64_t count = Common::LoadLe32(superblock.data() + 84);
  // The array must end inside the page: at offset 160 there is room for (16384 - 160) / 8 = 2028
  // numbers.
  if (arrayOffset < kLowestArray || arrayOffset > kPageBytes || count < 2 ||
      count > (kPageBytes - arrayOffset) / 8)
    Corrupt(OV_PLACE("ReFSProcessor::FindCheckpoint"));
  std::vector<uint64_t> checkpoints;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t page = Common::LoadLe64(superblock.data() + arrayOffset + 8 * i);
    if (page == 0 || page >= PageCount() - 3) Corrupt(OV_PLACE("ReFSProcessor::FindCheckpoint"));
    checkpoints.push_back(page);
  }
  // The zeroed page stands for sequence number 0, which any valid checkpoint replaces. If none is
  // valid, LoadTableReferences finds a table count of 0 in it and throws.
  std::vector<uint8_t> best(kPageBytes, 0);
  RawBuffer buffer;
  for (uint64_t number : checkpoints) {
    const Common::ByteSpan p = ReadPage(number, buffer);
    const uint64_t selfOffset = Common::LoadLe32(p.data() + 56);
    if (Common::LoadLe64(p.data()) != number ||
        Common::LoadLe32(p.data() + 60) != kReferenceBytes || selfOffset < kLowestCheckpointField ||
        selfOffset > kPageBytes - kReferenceBytes || !SelfChecksumMatches(p, selfOffset))
      continue;
    if (Common::LoadLe64(p.data() + 64) >= Common::LoadLe64(best.data() + 64))
      best.assign(p.begin(), p.end());
  }
  LoadTableReferences(Common::Bytes(best.data(), best.size()));
}

void ReFSProcessor::LoadTableReferences(Common::ByteSpan checkpoint) {
  if (Common::LoadLe32(checkpoint.data() + 88) != kTableReferences)
    Corrupt(OV_PLACE("ReFSProcessor::LoadTableReferences"));
  for (int i = 0; i < kTableReferences; ++i) {
    // The six offsets are stored at bytes 92, 96 and so on up to 112, and each leads to a 24-byte
    // reference elsewhere in the page.
    const uint64_t offset = Common::LoadLe32(checkpoint.data() + 92 + 4 * i);
    if (offset < kLowestCheckpointField || offset > kPageBytes - kReferenceBytes ||
        !DecodeReference(checkpoint, offset, PageCount() - 3, &tables_[i]))
      Corrupt(OV_PLACE("ReFSProcessor::LoadTableReferences"));
  }
  // Set only after all six references have passed, so a load that fails halfway does not set it.
  tablesLoaded_ = true;
}

void ReFSProcessor::GetBitmap(Bitmap* used) {
  // The references may not be loaded yet if ReadControlStructures has not run, but blockCount must
  // already be set.
  if (!tablesLoaded_) {
    RawBuffer page;
    FindSuperblock(page);
  }
  Bitmap bitmap;
  bitmap.Init(blockCount);
  BitmapCollector collector(this, &bitmap);
  collector.Traverse(tables_[2]);
  // Swapping only after the walk has finished leaves the caller's bitmap untouched when the walk
  // throws.
  bitmap.Swap(*used);
}

// ReFS keeps a copy of its boot sector in the volume's last sector.
void ReFSProcessor::Resize(FSProcessor* source) {
  NoResizeFSProcessor::Resize(source);
  RawBuffer sector;
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  sector.Allocate(ss, ss);
  Read(0, 1, sector.Data());
  // `size` counts sectors here, so size - 1 is the last one.
  Write(size - 1, 1, sector.Data());
}

namespace {

FSProcessor* CreateReFS() {
  return new ReFSProcessor();
}

bool ProbeReFS(Common::ByteSpan window, int32_t sectorSize) {
  // Any verdict but kAbsent passes, so an undecided probe does not rule ReFS out; ReadSuperblock
  // makes the full check.
  return TestSignature(kFsReFS, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterReFSProcessor() {
  SetCreator(kFsReFS, &CreateReFS, &ProbeReFS);
}

}  // namespace resizer
