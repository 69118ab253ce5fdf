// Volume header decoding and fork checks.
#include "fs/hfsplus/hfsplus_volume_header.h"

#include <algorithm>
#include <cstring>

namespace resizer::hfsplus {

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
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
    const Extent e = ExtentAt(fork + kForkExtents, i);
    if (e.count == 0) {
      // The extents are used from the first: none follows an empty one (the
      // startup file, which nothing on Linux reads, apart).
      for (uint32_t k = i + 1; fileId != kStartupFileId && k < kExtentsPerRecord; ++k) {
        if (ExtentAt(fork + kForkExtents, k).count != 0) return false;
      }
      return sum >= total;
    }
    if (!ExtentInVolume(e, bounds)) return false;
    sum += e.count;
  }
  return fileId != kExtentsFileId || sum >= total;
}

uint64_t ForkMappedBlocks(const uint8_t* fork) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) sum += ExtentAt(fork + kForkExtents, i).count;
  return std::max<uint64_t>(sum, Common::LoadBe32(fork + kForkTotalBlocks));
}

}  // namespace resizer::hfsplus
