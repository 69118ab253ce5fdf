// Rewriting attribute extents for larger clusters (see rescale_runlist.h).
#include "fs/ntfs/rescale_runlist.h"

#include <algorithm>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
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

namespace {

// The runs of one extent regrouped W to a destination cluster.
class Regrouper {
 public:
  Regrouper(uint64_t w, const EnlargeClusterMap& map, PackedRunlist& builder, RescaledExtent* out)
      : w_(w), map_(map), builder_(builder), out_(out) {}

  // Source clusters still owed to the destination cluster last begun, and
  // whether that cluster was begun by a sparse part and not yet emitted.
  uint64_t carry = 0;
  bool open = false;

  // A data run; `lcn` none for the filled tail of a compressed unit.
  void Data(bool real, uint64_t lcn, uint64_t length) {
    if (carry > 0) {
      if (open) Emit(real ? map_.DataClusterOf(lcn) : Following());
      open = false;
      if (carry >= length) {
        carry -= length;
        return;
      }
      lcn += carry;
      length -= carry;
      carry = 0;
    }
    carry = (w_ - length % w_) % w_;
    for (uint64_t j = 0; j < (length + w_ - 1) / w_; ++j)
      Emit(real ? map_.DataClusterOf(lcn + j * w_) : Following());
  }

  void Sparse(uint64_t length) {
    if (carry > 0) {
      if (open && length >= carry) {
        builder_.Add(-1, 1);
        open = false;
      }
      if (carry >= length) {
        carry -= length;
        return;
      }
      length -= carry;
      open = false;
      carry = 0;
    }
    carry = (w_ - length % w_) % w_;
    if (length / w_ > 0) builder_.Add(-1, static_cast<int64_t>(length / w_));
    if (carry != 0) open = true;
  }

  void Finish() {
    if (open) builder_.Add(-1, 1);
  }

  // The extent begins inside a unit that began at VCN `unitStart` with the
  // data cluster `unitFirst`: the unit's destination clusters follow one
  // another in table order, so the one before the extent's first VCN is
  // known without the previous extent.
  void ContinueUnit(uint64_t unitFirst, uint64_t unitStart, uint64_t lowestVcn) {
    last_ = unitFirst + (lowestVcn - 1 - unitStart) / w_;
  }

 private:
  uint64_t Following() {
    // The extent began inside a unit whose start is not known.
    if (last_ == ~uint64_t{0}) throw NTFSProcessor::FullCopyingRequired(OV_PLACE("RescaleRunlist"));
    return last_ + 1;
  }

  void Emit(uint64_t dataCluster) {
    last_ = dataCluster;
    builder_.Add(static_cast<int64_t>(map_.BlockPlacement(dataCluster)), 1);
    ++out_->dataClusters;
  }

  const uint64_t w_;
  const EnlargeClusterMap& map_;
  PackedRunlist& builder_;
  RescaledExtent* out_;
  uint64_t last_ = ~uint64_t{0};
};

}  // namespace

bool RescaleRuns(std::span<const EnlargeSourceTable::Run> runs, uint64_t lowestVcn,
                 uint64_t highestVcn, uint32_t ratio, uint32_t unitFill, uint64_t cutUnitSource,
                 const EnlargeClusterMap& map, PackedRunlist& builder, RescaledExtent* out) {
  const uint64_t w = ratio;
  out->lowestVcn = (lowestVcn + w - 1) / w;
  out->highestVcn = highestVcn == ~uint64_t{0} ? highestVcn : highestVcn / w;
  out->dataClusters = out->oldDataClusters = 0;
  if (highestVcn != ~uint64_t{0} && out->highestVcn < out->lowestVcn) return false;
  Regrouper regroup(w, map, builder, out);
  // The extent's first clusters belong to the destination cluster with
  // which the previous extent ends.
  regroup.carry = (w - lowestVcn % w) % w;
  // Whether the unit in progress began with data (its sparse tail is then
  // filled). An extent starting inside a unit nobody named keeps a fill
  // that Following() refuses: its start cannot be guessed.
  bool unitData = cutUnitSource != EnlargeSourceTable::kHoleUnit;
  if (unitFill > w && lowestVcn % unitFill != 0 && cutUnitSource < EnlargeSourceTable::kHoleUnit)
    regroup.ContinueUnit(map.DataClusterOf(cutUnitSource), lowestVcn - lowestVcn % unitFill,
                         lowestVcn);
  uint64_t vcn = lowestVcn;
  for (const EnlargeSourceTable::Run& run : runs) {
    uint64_t length = run.length;
    // Does the run hold a unit's first cluster?
    const bool startsUnit =
        unitFill > w && (vcn + unitFill - 1) / unitFill * unitFill < vcn + length;
    if (run.lcn >= 0) {
      out->oldDataClusters += length;
      regroup.Data(true, static_cast<uint64_t>(run.lcn), length);
      if (startsUnit) unitData = true;
    } else {
      if (unitFill > w && vcn % unitFill != 0 && unitData) {
        const uint64_t filled = std::min<uint64_t>(length, unitFill - vcn % unitFill);
        regroup.Data(false, 0, filled);
        length -= filled;
      }
      if (length > 0) regroup.Sparse(length);
      if (startsUnit) unitData = false;
    }
    vcn += run.length;
  }
  regroup.Finish();
  return true;
}

void RescaleAttributeHeader(uint8_t* a, const RescaledExtent& extent, uint32_t ratio,
                            uint64_t destinationClusterBytes,
                            const std::vector<CompressedSizeRecord>& sizes, uint64_t record) {
  const uint64_t oldLowest = AttrFirstVcn(a);
  Common::StoreLe64(a + kLowestVcnField, extent.lowestVcn);
  Common::StoreLe64(a + kHighestVcnField, extent.highestVcn);
  // Every extent of an attribute carries the same flags and unit.
  if ((AttrFlags(a) & kAttrFlagCompressionMask) != 0) {
    a[kCompressionUnitField] = 0;
    const uint16_t flags = AttrFlags(a);
    Common::StoreLe16(a + kFlagsField,
                      static_cast<uint16_t>((flags & ~kAttrFlagCompressionMask) | kAttrFlagSparse));
  }
  if (oldLowest != 0) return;
  const uint64_t allocated = AttrAllocatedSize(a);
  Common::StoreLe64(a + kAllocatedSizeField, (allocated + destinationClusterBytes - 1) /
                                                 destinationClusterBytes * destinationClusterBytes);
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
