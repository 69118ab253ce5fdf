// Volume header decoding and fork checks.
#include "fs/hfsplus/hfsplus_volume_header.h"

#include <algorithm>
#include <cstring>

namespace resizer::hfsplus {

// Turns the raw volume header into host-order fields, and checks or corrects fork records and
// header fields in place. The decoded forks stay big-endian, so the fork functions work alike on
// them and on the header's own bytes. The functions share no state: the checks only report, while
// the correcting ones change the caller's buffer and return whether there was something to
// correct, leaving it to the caller to write the header back. Input shorter than a header is
// refused before any output field is set.
bool DecodeVolumeHeader(Common::ByteSpan bytes, VolumeHeader* out) {
  if (bytes.size() < kHeaderBytes) return false;
  const uint8_t* h = bytes.data();
  out->signature = Common::LoadBe16(h + kHdrSignature);
  out->version = Common::LoadBe16(h + kHdrVersion);
  out->attributes = Common::LoadBe32(h + kHdrAttributes);
  out->journalInfoBlock = Common::LoadBe32(h + kHdrJournalInfoBlock);
  out->fileCount = Common::LoadBe32(h + kHdrFileCount);
  out->folderCount = Common::LoadBe32(h + kHdrFolderCount);
  out->blockSize = Common::LoadBe32(h + kHdrBlockSize);
  out->totalBlocks = Common::LoadBe32(h + kHdrTotalBlocks);
  out->freeBlocks = Common::LoadBe32(h + kHdrFreeBlocks);
  out->nextAllocation = Common::LoadBe32(h + kHdrNextAllocation);
  out->nextCatalogId = Common::LoadBe32(h + kHdrNextCatalogId);
  out->encodings = Common::LoadBe64(h + kHdrEncodings);
  out->volumeId = Common::LoadBe64(h + kHdrVolumeId);
  std::memcpy(out->allocationFork, h + kHdrAllocationFork, kForkBytes);
  std::memcpy(out->extentsFork, h + kHdrExtentsFork, kForkBytes);
  std::memcpy(out->catalogFork, h + kHdrCatalogFork, kForkBytes);
  std::memcpy(out->attributesFork, h + kHdrAttributesFork, kForkBytes);
  std::memcpy(out->startupFork, h + kHdrStartupFork, kForkBytes);
  return true;
}

bool CheckFork(const uint8_t* fork, uint32_t fileId, const VolumeBounds& bounds) {
  const uint32_t total = Common::LoadBe32(fork + kForkTotalBlocks);
  // Eight 32-bit counts can add up to more than 32 bits hold.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
    const Extent e = ExtentAt(fork + kForkExtents, i);
    if (e.count == 0) {
      // The extents are used from the first: none follows an empty one (the
      // startup file, which nothing on Linux reads, apart).
      for (uint32_t k = i + 1; fileId != kStartupFileId && k < kExtentsPerRecord; ++k) {
        if (ExtentAt(fork + kForkExtents, k).count != 0) return false;
      }
      // An unused extent means the file does not go on in the overflow file, so the extents here
      // must cover the total: 60 + 30 blocks fail for a total of 100.
      return sum >= total;
    }
    if (!ExtentInVolume(e, bounds)) return false;
    sum += e.count;
  }
  // With all eight used, 90 blocks mapped for a total of 100 is fine, as overflow records may hold
  // the rest. The extents overflow file cannot continue in itself and must be covered here.
  return fileId != kExtentsFileId || sum >= total;
}

namespace {

// The blocks the fork record's eight extents map; `allUsed` says whether
// the last is used, when the file may continue in the overflow file.
uint64_t ExtentBlocks(const uint8_t* fork, bool* allUsed) {
  uint64_t sum = 0;
  // Unlike CheckFork, this also counts extents that follow an empty one.
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) sum += ExtentAt(fork + kForkExtents, i).count;
  *allUsed = ExtentAt(fork + kForkExtents, kExtentsPerRecord - 1).count != 0;
  return sum;
}

}  // namespace

bool TotalBlocksMatchExtents(const uint8_t* fork, uint32_t fileId) {
  bool allUsed = false;
  const uint64_t sum = ExtentBlocks(fork, &allUsed);
  const uint32_t total = Common::LoadBe32(fork + kForkTotalBlocks);
  // The total may include blocks mapped by overflow records, so it can be larger than the sum but
  // not smaller.
  if (allUsed && fileId != kExtentsFileId) return total >= sum;
  return total == sum;
}

bool SetTotalBlocksFromExtents(uint8_t* fork) {
  bool allUsed = false;
  const uint64_t sum = ExtentBlocks(fork, &allUsed);
  // When the last extent is used, the sum may be just part of the file, and storing it could cut
  // off what the overflow file maps.
  if (allUsed || Common::LoadBe32(fork + kForkTotalBlocks) == sum) return false;
  Common::StoreBe32(fork + kForkTotalBlocks, static_cast<uint32_t>(sum));
  return true;
}

// Takes the extent records themselves, not the start of the fork. An empty extent must have a zero
// start as well: {10, 5} followed by {7, 0} gives false.
bool ExtentsUsedFromFirst(const uint8_t* extents) {
  uint32_t i = 0;
  while (i < kExtentsPerRecord && ExtentAt(extents, i).count != 0) ++i;
  for (; i < kExtentsPerRecord; ++i) {
    const Extent e = ExtentAt(extents, i);
    if (e.start != 0 || e.count != 0) return false;
  }
  return true;
}

bool ClearExtentsAfterEmpty(uint8_t* extents) {
  // Past this test some byte from the first empty extent on is not zero, so the clearing below is
  // a real change.
  if (ExtentsUsedFromFirst(extents)) return false;
  uint32_t i = 0;
  while (i < kExtentsPerRecord && ExtentAt(extents, i).count != 0) ++i;
  // If extent 2 is the first empty one, extents 2 to 7 are cleared and 0 and 1 are kept.
  std::memset(extents + i * kExtentBytes, 0, (kExtentsPerRecord - i) * kExtentBytes);
  return true;
}

bool ClumpSizesAsFsckDerives(const uint8_t* primary, const uint8_t* alternate,
                             bool* attributesClumpZero) {
  *attributesClumpZero = false;
  const uint64_t blockSize = Common::LoadBe32(primary + kHdrBlockSize);
  if (blockSize == 0) return false;
  // The quarter is rounded down to whole blocks before multiplying: 1003 blocks of 4096 bytes
  // allow 250 * 4096 = 1024000 bytes.
  const uint64_t largest = uint64_t{Common::LoadBe32(primary + kHdrTotalBlocks) / 4} * blockSize;
  const bool hasAttributes = Common::LoadBe32(primary + kHdrAttributesFork + kForkTotalBlocks) != 0;
  for (const uint32_t fork :
       {kHdrExtentsFork, kHdrCatalogFork, kHdrAllocationFork, kHdrAttributesFork}) {
    const bool attributes = fork == kHdrAttributesFork;
    if (attributes && !hasAttributes) continue;
    // Zero is a multiple of any block size and passes the limit, so it is usable for the other
    // three files and needs its own test for the attributes file.
    const auto usable = [&](uint64_t clump) {
      return clump % blockSize == 0 && clump <= largest && (!attributes || clump != 0);
    };
    const uint64_t own = Common::LoadBe32(primary + fork + kForkClumpSize);
    // The Linux driver makes the attributes file with no clump size: its
    // state, not damage.
    if (attributes && own == 0) {
      *attributesClumpZero = true;
      continue;
    }
    const uint64_t other = Common::LoadBe32(alternate + fork + kForkClumpSize);
    // The last choice is kept in 32 bits, as the field is.
    const uint64_t derived =
        usable(own) ? own
        : usable(other)
            ? other
            : static_cast<uint32_t>(ExtentAt(alternate + fork + kForkExtents, 0).count * blockSize);
    // An unusable own size can still match through the last choice. With a limit of 250 blocks, an
    // own size of 300 blocks passes if the alternate's is unusable too and its first extent has
    // 300 blocks.
    if (own != derived) return false;
  }
  return true;
}

bool DefaultClumpSizesUsable(const uint8_t* header) {
  constexpr uint32_t kLargestDefaultClump = 1 << 20;
  const uint32_t blockSize = Common::LoadBe32(header + kHdrBlockSize);
  if (blockSize == 0) return false;
  for (const uint32_t field : {kHdrResourceClump, kHdrDataClump}) {
    const uint32_t clump = Common::LoadBe32(header + field);
    // Zero would pass the remainder test, hence the separate comparison. With blocks larger than 1
    // MiB no value can pass.
    if (clump == 0 || clump % blockSize != 0 || clump > kLargestDefaultClump) return false;
  }
  return true;
}

bool GiveAttributesClump(uint8_t* header) {
  const uint8_t* fork = header + kHdrAttributesFork;
  if (Common::LoadBe32(fork + kForkTotalBlocks) == 0 ||
      Common::LoadBe32(fork + kForkClumpSize) != 0)
    return false;
  // Multiplied in 64 bits, then stored in the field's 32: a first extent of 256 blocks of 4096
  // bytes gives 1048576. This fills the zero that ClumpSizesAsFsckDerives reports in
  // `attributesClumpZero`.
  const uint64_t bytes =
      uint64_t{ExtentAt(fork + kForkExtents, 0).count} * Common::LoadBe32(header + kHdrBlockSize);
  Common::StoreBe32(header + kHdrAttributesFork + kForkClumpSize, static_cast<uint32_t>(bytes));
  return true;
}

bool MarkCleanlyUnmounted(uint8_t* header) {
  const uint32_t attributes = Common::LoadBe32(header + kHdrAttributes);
  // The other attribute bits are kept, so a second call finds nothing to change and returns false.
  const uint32_t clean = (attributes | kAttrUnmounted) & ~kAttrInconsistent;
  if (clean == attributes) return false;
  Common::StoreBe32(header + kHdrAttributes, clean);
  return true;
}

uint64_t ForkMappedBlocks(const uint8_t* fork) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) sum += ExtentAt(fork + kForkExtents, i).count;
  // Either can be larger: the total when the file goes on in the overflow file, the sum when
  // extents map more than the total states.
  return std::max<uint64_t>(sum, Common::LoadBe32(fork + kForkTotalBlocks));
}

}  // namespace resizer::hfsplus
