// HFSX: the case-sensitive variant and its metadata zone.
#include "fs/hfsplus/hfsx_processor.h"

#include <algorithm>

#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/signatures.h"

namespace resizer {

using namespace hfsplus;

namespace {

// Adapts the HFS Plus processor to HFSX through overrides for signature, version, key comparison,
// root folder flags and metadata sizes. On journaled volumes of 10 GiB and more,
// CalculateMetadataSizes enlarges the base class's sizes and lays out a metadata zone at the start
// of the volume. It leaves the zone's bounds in `zoneFirstBlock` and `zoneLastBlock`, which
// AdjustNextAllocation later reads to move the allocation hint past the zone.
// RegisterHFSXProcessor makes the type known to the creator table.
constexpr uint64_t kZoneThreshold = 0x27FFFFFFF;  // 10 GiB and more
constexpr uint64_t kStep = 107374182400;          // 100 GiB
constexpr uint64_t kMiB = 1024 * 1024;

// Returns 1 for 0 and 1. `v` must not exceed 2^63, or the shift would reach zero and the loop
// never end; Reserve passes no more than its `limit`.
uint64_t CeilPowerOfTwo(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// A reserve by volume size: `low` below 2048 units, `high` above `limit`.
uint64_t Reserve(uint64_t units, uint64_t high, uint64_t limit) {
  // Equals the formula below at 2048 units: 2049 * 64 = 0x20040. The `high` values passed in are
  // likewise the formula at `limit`, so the result has no jump at either end. In between, 3000
  // units give 4097 * 64 = 262208.
  if (units < 2048) return 0x20040;
  if (units > limit) return high;
  return (CeilPowerOfTwo(units) + 1) * 64;
}

}  // namespace

int32_t HFSXProcessor::GetType() {
  return kFsHFSX;
}
void HFSXProcessor::CheckSignature(uint16_t signature) {
  if (signature != kSignatureHfsx) throw InvalidFileSystem(OV_PLACE("HFSX::CheckSignature"));
}
uint16_t HFSXProcessor::GetSignature() {
  return kSignatureHfsx;
}
void HFSXProcessor::CheckVersion(uint16_t version) {
  if (version != kVersionHfsx) throw InvalidFileSystem(OV_PLACE("HFSX::CheckVersion"));
}
uint16_t HFSXProcessor::GetVersion() {
  return kVersionHfsx;
}

bool HFSXProcessor::IsCaseSensitive() {
  if (catalogTree.keyCompareType == kCompareBinary) return true;
  if (catalogTree.keyCompareType == kCompareCaseFolding) return false;
  // Any other value counts as damage, because a guessed key order would make catalog searches go
  // wrong.
  OV_HFS_DAMAGE(hfsplus::kBadKeyCompareType);
}

// Both bounds belong to the zone: for a zone of blocks 10 to 999, hints 10 and 999 become 1000,
// while 9 and 1000 stay.
uint32_t HFSXProcessor::AdjustNextAllocation(uint32_t hint, uint32_t, uint32_t) {
  if (hint < zoneFirstBlock || hint > zoneLastBlock) return hint;
  return zoneLastBlock + 1;
}

void HFSXProcessor::SetCatalogKeyCompareType(uint8_t* record) {
  record[kBtKeyCompareType] = kCompareBinary;
}

void HFSXProcessor::SetRootFolderFlags(uint8_t* folder) {
  // Replaces the whole flags field of the folder record, the one BuildCatalogLeaf fills from
  // `rootFolderFlags`.
  Common::StoreBe16(folder + 2, 0x0010);
}

void HFSXProcessor::CalculateMetadataSizes(uint32_t* allocation, uint32_t* extents,
                                           uint32_t* catalog) {
  HFSPlusProcessor::CalculateMetadataSizes(allocation, extents, catalog);
  const uint64_t bytes = static_cast<uint64_t>(sectorSize) * size;
  const uint64_t block = uint64_t{sectorsPerBlock} * static_cast<uint64_t>(sectorSize);
  // Small or unjournaled volumes keep the base class's sizes, and the zone bounds are not touched.
  // `journalBlocks` must therefore be set before this call.
  if (bytes <= kZoneThreshold || journalBlocks == 0) return;
  // 4 MiB for each started 100 GiB, unless the base size is larger: 250 GiB gives 3 * 4 = 12 MiB.
  const uint64_t extentsBytes =
      std::max<uint64_t>(uint64_t{*extents} * block, (bytes / kStep + 1) * 4 * kMiB);
  // 10 MiB for each whole GiB up to 1 GiB, so 50 GiB gives 500 MiB. The cap does not lower a
  // larger base size.
  uint64_t catalogBytes = std::max<uint64_t>(
      uint64_t{*catalog} * block, std::min<uint64_t>((bytes >> 30) * 10 * kMiB, 1024 * kMiB));
  const uint64_t r1 = Reserve(bytes >> 22, 0x8000040, 0x200000);
  const uint64_t r2 = Reserve(bytes >> 25, 0x1000040, 0x40000);
  const uint64_t hot = std::clamp<uint64_t>((bytes >> 30) * 5 * kMiB, 10 * kMiB, 512 * kMiB);
  // The two reserves and `hot` only widen the zone; they are not added to a file's size.
  uint64_t zone = journalBlocks + *allocation + catalogBytes / block + extentsBytes / block +
                  r1 / block + r2 / block + hot / block;
  uint64_t catalogBlocks = catalogBytes / block;
  if (zone % 8 != 0) {
    // Rounds the zone up to a multiple of 8 blocks and gives the catalog about two thirds of the
    // addition. With 4096-byte blocks and 5 added, 20480 - 6826 = 13654 bytes make 3 more catalog
    // blocks.
    const uint64_t added = 8 - zone % 8;
    const uint64_t s = added * block;
    zone += added;
    catalogBlocks = (catalogBytes + s - s / 3) / block;
  }
  zoneFirstBlock = reservedBlocks;
  // The last block is inclusive, hence the - 1.
  zoneLastBlock = static_cast<uint32_t>(reservedBlocks + zone - 1);
  *extents = static_cast<uint32_t>(extentsBytes / block);
  *catalog = static_cast<uint32_t>(catalogBlocks);
}

namespace {

FSProcessor* CreateHFSX() {
  return new HFSXProcessor();
}

bool ProbeHFSX(Common::ByteSpan window, int32_t sectorSize) {
  // Any verdict other than absent counts as a match, so a less than certain signature is still
  // claimed here.
  return TestSignature(kFsHFSX, window, sectorSize) != SignatureVerdict::kAbsent;
}

}  // namespace

void RegisterHFSXProcessor() {
  SetCreator(kFsHFSX, &CreateHFSX, &ProbeHFSX);
}

}  // namespace resizer
