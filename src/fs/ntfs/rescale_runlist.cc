// Rewriting attribute extents for larger clusters (see rescale_runlist.h).
#include "fs/ntfs/rescale_runlist.h"

#include <bit>

#include "common/byte_order.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/packed_runlist.h"

namespace resizer::ntfs {

namespace {

constexpr uint16_t kCompressedOrSparse = kAttrFlagCompressionMask | kAttrFlagSparse;
constexpr uint32_t kLowestVcnField = 0x10;
constexpr uint32_t kHighestVcnField = 0x18;
constexpr uint32_t kFlagsField = 0x0C;
constexpr uint32_t kCompressionUnitField = 0x22;
constexpr uint32_t kAllocatedSizeField = 0x28;
constexpr uint32_t kCompressedSizeField = 0x40;

}  // namespace

bool RescaleRuns(std::span<const EnlargeSourceTable::Run> runs, uint64_t lowestVcn,
                 uint64_t highestVcn, uint32_t ratio,
                 const std::function<uint64_t(uint64_t sourceCluster)>& remap,
                 PackedRunlist& builder, RescaledExtent* out) {
  const uint64_t w = ratio;
  out->lowestVcn = (lowestVcn + w - 1) / w;
  out->highestVcn = highestVcn == ~uint64_t{0} ? highestVcn : highestVcn / w;
  out->dataClusters = out->oldDataClusters = 0;
  if (highestVcn != ~uint64_t{0} && out->highestVcn < out->lowestVcn) return false;
  // Source clusters still owed to the destination cluster last begun, and
  // whether that cluster was begun by a sparse part and not yet emitted.
  uint64_t carry = (w - lowestVcn % w) % w;
  bool open = false;
  for (const EnlargeSourceTable::Run& run : runs) {
    const bool data = run.lcn >= 0;
    uint64_t lcn = data ? static_cast<uint64_t>(run.lcn) : 0;
    uint64_t length = run.length;
    if (data) out->oldDataClusters += length;
    if (carry > 0) {
      if (open && data) {
        builder.Add(static_cast<int64_t>(remap(lcn)), 1);
        ++out->dataClusters;
        open = false;
      } else if (open && length >= carry) {
        builder.Add(-1, 1);
        open = false;
      }
      if (carry >= length) {
        carry -= length;
        continue;
      }
      if (data) lcn += carry;
      length -= carry;
      open = false;
      carry = 0;
    }
    carry = (w - length % w) % w;
    if (data) {
      for (uint64_t j = 0; j < (length + w - 1) / w; ++j) {
        builder.Add(static_cast<int64_t>(remap(lcn + j * w)), 1);
        ++out->dataClusters;
      }
    } else {
      if (length / w > 0) builder.Add(-1, static_cast<int64_t>(length / w));
      if (carry != 0) open = true;
    }
  }
  if (open) builder.Add(-1, 1);
  return true;
}

void RescaleAttributeHeader(uint8_t* a, const RescaledExtent& extent, uint32_t ratio,
                            uint64_t destinationClusterBytes,
                            const std::vector<CompressedSizeRecord>& sizes, uint64_t record) {
  const uint64_t oldLowest = AttrFirstVcn(a);
  Common::StoreLe64(a + kLowestVcnField, extent.lowestVcn);
  Common::StoreLe64(a + kHighestVcnField, extent.highestVcn);
  if (oldLowest != 0) return;
  const uint64_t allocated = AttrAllocatedSize(a);
  Common::StoreLe64(a + kAllocatedSizeField, (allocated + destinationClusterBytes - 1) /
                                                 destinationClusterBytes * destinationClusterBytes);
  const uint32_t shift = static_cast<uint32_t>(std::bit_width(ratio) - 1);
  const uint8_t exponent = a[kCompressionUnitField];
  if (exponent != 0) {
    if (exponent > shift) {
      a[kCompressionUnitField] = static_cast<uint8_t>(exponent - shift);
    } else {
      a[kCompressionUnitField] = 0;
      Common::StoreLe16(a + kFlagsField,
                        static_cast<uint16_t>(AttrFlags(a) & ~kAttrFlagCompressionMask));
    }
  }
  if ((AttrFlags(a) & kCompressedOrSparse) == 0) return;
  if (AttrMappingPairsOffset(a) < kCompressedSizeField + 8) return;
  const uint64_t sourceClusterBytes = destinationClusterBytes / ratio;
  const uint64_t oldClusters = Common::LoadLe64(a + kCompressedSizeField) / sourceClusterBytes;
  uint64_t clusters;
  if (const CompressedSizeRecord* listed = FindCompressedSize(sizes, record, AttrId(a))) {
    clusters = listed->clusters;
  } else {
    const uint64_t rest =
        oldClusters > extent.oldDataClusters ? oldClusters - extent.oldDataClusters : 0;
    clusters = extent.dataClusters + (rest + ratio - 1) / ratio;
  }
  Common::StoreLe64(a + kCompressedSizeField, clusters * destinationClusterBytes);
}

}  // namespace resizer::ntfs
