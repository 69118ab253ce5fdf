// The NTFS processor: construction, registration, the boot sector, saved
// information and the bitmap hand-outs.
#include "fs/ntfs/ntfs_processor.h"

#include <bit>
#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/signatures.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_resize.h"
#include "fs/ntfs/saved_words.h"

namespace resizer {

using namespace ntfs;

NTFSProcessor::NTFSProcessor() {
  // The serial number fills only the first half of the volume id.
  std::memset(volumeId + 8, 0, 8);
}

NTFSProcessor::~NTFSProcessor() = default;

bool NTFSProcessor::IsSectorCountValid(uint64_t sectors) {
  return sectors >= 1 && sectors <= 128 && std::has_single_bit(sectors);
}

uint32_t NTFSProcessor::DecodeSectorsCount(int8_t value) const {
  uint64_t sectors = 0;
  if (value >= 0) {
    sectors = uint64_t(value) * sectorsPerBlock;
  } else if (value >= -31) {
    sectors = (uint64_t{1} << -value) / static_cast<uint32_t>(sectorSize);
  }
  if (!IsSectorCountValid(sectors)) throw InvalidFileSystem(OV_PLACE("DecodeSectorsCount"));
  return static_cast<uint32_t>(sectors);
}

int8_t NTFSProcessor::EncodeSectorsCount(uint32_t sectorsPerRecord) const {
  const uint32_t clusters = sectorsPerRecord / sectorsPerBlock;
  if (clusters >= 1 && clusters <= 127) return static_cast<int8_t>(clusters);
  const uint64_t bytes = uint64_t{sectorsPerRecord} * static_cast<uint32_t>(sectorSize);
  return static_cast<int8_t>(-static_cast<int>(std::bit_width(bytes) - 1));
}

uint8_t NTFSProcessor::IndexBlockCount(uint32_t indexRecordBytes) const {
  if (indexRecordBytes < ClusterBytes()) return static_cast<uint8_t>(indexRecordBytes / 512);
  return static_cast<uint8_t>(indexRecordBytes / ClusterBytes());
}

namespace {

// The boot-sector fields every reader of a boot sector checks before it
// trusts any other: signature, OEM name, sector size, cluster size and two
// distinct non-zero MFT positions.
bool BootSectorLooksValid(const uint8_t* b, uint32_t sectorBytes) {
  const uint64_t mftLcn = Common::LoadLe64(b + kBootMftLcn);
  const uint64_t mirrLcn = Common::LoadLe64(b + kBootMftMirrLcn);
  return Common::LoadLe16(b + kBootSignature) == 0xAA55 &&
         std::memcmp(b + kBootOem, "NTFS    ", 8) == 0 &&
         Common::LoadLe16(b + kBootBytesPerSector) == sectorBytes &&
         NTFSProcessor::IsSectorCountValid(b[kBootSectorsPerCluster]) && mftLcn != 0 &&
         mirrLcn != 0 && mftLcn != mirrLcn;
}

// Whether the FAT fields NTFS does not use are zero.
bool ReservedFieldsZero(const uint8_t* b) {
  return Common::LoadLe16(b + kBootReservedSectors) == 0 && b[kBootFatCount] == 0 &&
         Common::LoadLe16(b + kBootRootEntries) == 0 &&
         Common::LoadLe16(b + kBootSmallSectors) == 0 &&
         Common::LoadLe16(b + kBootSectorsPerFat) == 0 &&
         Common::LoadLe32(b + kBootLargeSectors) == 0;
}

// The first MFT record and the mirror lie inside a volume of `clusters`.
bool MftPositionFits(uint64_t clusters, const uint8_t* b, uint32_t recordSectors) {
  const uint64_t mftLcn = Common::LoadLe64(b + kBootMftLcn);
  const uint64_t mirrLcn = Common::LoadLe64(b + kBootMftMirrLcn);
  const uint32_t spc = b[kBootSectorsPerCluster];
  return clusters > mftLcn && clusters - mftLcn > (recordSectors - 1) / spc && clusters > mirrLcn;
}

// Whether sector 0 names NTFS by its OEM name, the mark blkid and the
// driver look for: such a boot sector that fails the checks is a damaged
// NTFS volume (ntfsfix mends it from the backup), not some other data.
bool BootSectorNamesNtfs(Common::ByteSpan s) {
  return s.size() >= 512 && std::memcmp(&s[kBootOem], "NTFS    ", 8) == 0;
}

}  // namespace

void NTFSProcessor::ReadSuperblock() {
  if (sectorSize < 512) throw InvalidFileSystem(OV_PLACE("ReadSuperblock"));
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  RawBuffer sector;
  sector.Allocate(ss, ss);
  Read(0, 1, sector.Data());
  const uint8_t* b = sector.Data();
  uint64_t clusters = 0;
  try {
    if (!BootSectorLooksValid(b, ss)) throw InvalidFileSystem(OV_PLACE("ReadSuperblock"));
    sectorsPerBlock = b[kBootSectorsPerCluster];
    bootTotalSectors_ = Common::LoadLe64(b + kBootTotalSectors);
    sectorsPerRecord_ = DecodeSectorsCount(static_cast<int8_t>(b[kBootClustersPerRecord]));
    DecodeSectorsCount(static_cast<int8_t>(b[kBootClustersPerIndex]));
    clusters = bootTotalSectors_ / sectorsPerBlock;
    if (!MftPositionFits(clusters, b, sectorsPerRecord_))
      throw InvalidFileSystem(OV_PLACE("ReadSuperblock"));
  } catch (const InvalidFileSystem&) {
    // Going on to the next candidate would end in a copy of raw sectors
    // that carries the damage as success. A volume of other sectors than
    // the disk's is not damaged: it is another disk's volume, which detection
    // leaves unrecognised with a hint of the sector size that reads it.
    const uint32_t bytes = Common::LoadLe16(b + kBootBytesPerSector);
    const bool otherSectors =
        bytes != ss && bytes >= 512 && bytes <= 4096 && (bytes & (bytes - 1)) == 0;
    // Clusters above 64 KiB are written as a negative power of two (0xF8:
    // 2^8 sectors); such a volume is sound but not one this processor reads.
    const bool largeClusters = b[kBootSectorsPerCluster] >= 0xF4;
    if (BootSectorNamesNtfs(Common::Bytes(b, ss)) && !otherSectors)
      throw ErrorInSuperblock(largeClusters ? kErrUnsupportedFSVersion : kErrInvalidFileSystem,
                              OV_PLACE("ReadSuperblock"));
    throw;
  }
  const uint8_t spc = b[kBootSectorsPerCluster];
  mftLcn_ = Common::LoadLe64(b + kBootMftLcn);
  mftMirrLcn_ = Common::LoadLe64(b + kBootMftMirrLcn);
  if (size / spc < clusters)
    throw ErrorInSuperblock(kErrInvalidPartitionSize, OV_PLACE("ReadSuperblock"));
  if (clusters > ~uint64_t{0} - 255)
    throw ErrorInSuperblock(kErrLimitOf32Bit, OV_PLACE("ReadSuperblock"));
  blockCount = clusters;
  std::memcpy(volumeId, b + kBootSerial, 8);
  bootReservedZero_ = ReservedFieldsZero(b);
}

void NTFSProcessor::TakeMftPosition(const uint8_t* b) {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  // The saved information does not hold the MFT position; the restored
  // volume's boot sector does, and it must describe the saved geometry.
  if (!BootSectorLooksValid(b, ss) || b[kBootSectorsPerCluster] != sectorsPerBlock ||
      DecodeSectorsCount(static_cast<int8_t>(b[kBootClustersPerRecord])) != sectorsPerRecord_ ||
      !MftPositionFits(blockCount, b, sectorsPerRecord_))
    throw InvalidFileSystem(OV_PLACE("FixAfterRestore"));
  mftLcn_ = Common::LoadLe64(b + kBootMftLcn);
  mftMirrLcn_ = Common::LoadLe64(b + kBootMftMirrLcn);
}

void NTFSProcessor::CheckBackupBootSector() {
  const uint32_t ss = static_cast<uint32_t>(sectorSize);
  RawBuffer sectors;
  sectors.Allocate(2 * uint64_t{ss}, ss);
  uint8_t* primary = sectors.Data();
  uint8_t* backup = primary + ss;
  Read(0, 1, primary);
  const auto Matches = [&](uint64_t at) {
    if (at == 0 || at >= size) return false;
    Read(at, 1, backup);
    return std::memcmp(primary, backup, ss) == 0;
  };
  if (backupBootInMiddle_ && Matches(blockCount / 2 * sectorsPerBlock)) return;
  if (Matches(size - 1)) return;
  // A partition larger than the volume by a cluster or more was made larger
  // for a grow: its last sector is not yet the volume's, and the backup
  // lies where the partition ended, in the sectors right after the volume's
  // (mkntfs puts it in the first of them; a format that rounds the volume
  // down to whole clusters, within the next cluster). It must be found
  // there: a total cut short leaves no boot sector after the sectors it
  // counts, and ntfsfix, which reads the backup in the device's last
  // sector, calls that volume bad.
  if (size > bootTotalSectors_ + sectorsPerBlock)
    for (uint64_t at = bootTotalSectors_; at < bootTotalSectors_ + sectorsPerBlock; ++at)
      if (Matches(at)) return;
  throw InvalidFileSystem(OV_PLACE("CheckBackupBootSector"));
}

void NTFSProcessor::SaveInformation(PartitionInformation* out) {
  FSProcessor::SaveInformation(out);
  const uint64_t fsSectors = blockCount * sectorsPerBlock;
  const bool backupAfter = fsSectors < size && !backupBootInMiddle_;
  out->fsSize = fsSectors + (backupAfter ? 1 : 0);
  out->declaredSize =
      bootTotalSectors_ == 0 ? out->fsSize : bootTotalSectors_ + (backupAfter ? 1 : 0);
  uint64_t* w = out->processorWords2;
  // At larger cluster sizes the requirements count compressed units stored
  // plain, so that they come back without the estimate's own words.
  for (uint32_t i = 0; i < 8; ++i)
    if ((uint64_t{sectorsPerBlock} << i) <= 128)
      w[kSavedReqBlocks + i] = reqBlocks_[i] + (i == 0 ? 0 : plainUnits_.Extra(i));
  w[kSavedPlainUnitClusters] = plainUnits_.UnitClusters();
  for (uint32_t i = 0; i < 7; ++i) w[kSavedIndexStatistics + i] = indexStatistics_[i];
  w[kSavedBackupBootInMiddle] = backupBootInMiddle_ ? 1 : 0;
  w[kSavedRecordBytes] = RecordSize();
  w[kSavedRecordCount] = mftRecordCount_;
  w[kSavedFreeRecords] = freeMftRecords_;
  w[kSavedHardLinkSurplus] = hardLinkSurplus_;
  w[kSavedBootSectors] = uint64_t{bootClusters_} * sectorsPerBlock;
  w[kSavedLogFileClusters] = logFileClusters_;
}

void NTFSProcessor::LoadInformation(const PartitionInformation* in) {
  FSProcessor::LoadInformation(in);
  if (in->sectorSize < 512)
    ThrowInternal("Internal error: invalid NTFS sector size", OV_PLACE("LoadInformation"));
  if (in->size < size)
    ThrowInternal("Internal error: invalid NTFS partition information",
                  OV_PLACE("LoadInformation"));
  if (blockCount > ~uint64_t{0} - 255) throw LimitOf32Bit(OV_PLACE("LoadInformation"));
  if (sectorsPerBlock == 0 || !IsSectorCountValid(sectorsPerBlock))
    ThrowInternal("Internal error: invalid NTFS partition information",
                  OV_PLACE("LoadInformation"));
  size = in->size;
  const uint64_t* w = in->processorWords2;
  for (uint32_t i = 0; i < 8; ++i) reqBlocks_[i] = w[kSavedReqBlocks + i];
  for (uint32_t i = 0; i < 7; ++i) indexStatistics_[i] = w[kSavedIndexStatistics + i];
  backupBootInMiddle_ = w[kSavedBackupBootInMiddle] != 0;
  sectorsPerRecord_ =
      static_cast<uint32_t>(w[kSavedRecordBytes] / static_cast<uint32_t>(sectorSize));
  mftRecordCount_ = w[kSavedRecordCount];
  freeMftRecords_ = w[kSavedFreeRecords];
  hardLinkSurplus_ = w[kSavedHardLinkSurplus];
  bootClusters_ = static_cast<uint32_t>(w[kSavedBootSectors] / sectorsPerBlock);
  logFileClusters_ = w[kSavedLogFileClusters];
  plainUnits_.Restore(w[kSavedPlainUnitClusters]);
}

void NTFSProcessor::GetBitmap(Bitmap* used) {
  // A bitmap asked for before any read reads the layout first: an unread
  // volume would otherwise look empty, and a backup of it copy nothing.
  if (clusterBitmap_.Count() == 0 && disk != nullptr) ReadControlStructures(1, nullptr);
  used->Swap(clusterBitmap_);
}

void NTFSProcessor::GetFSBitmaps(void* first, void* second) {
  if (first != nullptr) static_cast<Bitmap*>(first)->Swap(hashBitmaps_[0]);
  if (second != nullptr) static_cast<Bitmap*>(second)->Swap(hashBitmaps_[1]);
}

void NTFSProcessor::Resize(FSProcessor* source) {
  auto* ntfs = dynamic_cast<NTFSProcessor*>(source);
  if (ntfs == nullptr || source->GetType() != kFsNTFS)
    throw ResizeImpossible(OV_PLACE("NTFSProcessor::Resize"));
  otherProcessor_ = ntfs;
  ntfs->otherProcessor_ = this;
  NtfsResize(*ntfs, *this).Run();
}

namespace {

FSProcessor* CreateNTFSProcessor() {
  return new NTFSProcessor();
}

// A boot sector that names NTFS reaches the processor even when the probe's
// other marks are damaged, so that its refusal ends detection.
bool ProbeNTFS(Common::ByteSpan window, int32_t sectorSize) {
  return TestSignature(kFsNTFS, window, sectorSize) != SignatureVerdict::kAbsent ||
         BootSectorNamesNtfs(window);
}

}  // namespace

void RegisterNTFSProcessor() {
  SetCreator(kFsNTFS, &CreateNTFSProcessor, &ProbeNTFS);
}

}  // namespace resizer
