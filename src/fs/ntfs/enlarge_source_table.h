// The source block table of a change to larger clusters.
//
// When the destination's clusters are W times the source's, W consecutive
// VCNs of a file share one destination cluster, so the data cannot move
// cluster by cluster. The table lists, W slots per destination data
// cluster and in destination order, which source cluster feeds each W-th
// part of it: 0 is the unused rest of a file's last cluster, 1 a gap inside
// a file (alignment or a sparse part), k + 2 the used source cluster of rank
// k (k used clusters before it in the source's cluster bitmap). A slot's
// position inside its destination cluster always equals its VCN modulo W.
//
// Compressed attributes also get a decompression map, one code per
// destination cluster. NTFS compresses only in units of 16 clusters, which
// a larger cluster size cannot keep, so every compressed unit is stored as
// plain data: the sparse tail of a unit larger than a destination cluster
// takes gap slots up to the unit's end, and the copy decompresses the unit
// over them. Code 1 marks the first destination cluster of a compressed
// unit of W or more source clusters, code 2 the following ones; codes from
// 3 on name smaller units (of CodeByte(code) - 3 source clusters) inside
// one destination cluster, each decompressed when it ends in a gap.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "fs/framework/bitmap.h"
#include "fs/framework/number_array.h"

namespace resizer::ntfs {

class EnlargeSourceTable {
 public:
  // One run of an attribute extent; a negative LCN is a sparse run.
  struct Run {
    int64_t lcn;
    uint64_t length;
  };

  // `used`: the source's used-cluster bitmap, which must outlive the table
  // and whose set bits are exactly the clusters the files reference.
  // `capacity`: the destination data clusters the table is first sized
  // for; it grows when that estimate is short.
  EnlargeSourceTable(const Bitmap& used, uint32_t ratio, uint64_t sourceClusterBytes,
                     uint64_t destinationClusterBytes, uint64_t capacity);

  // One non-resident attribute: BeginAttribute with its compression unit in
  // source clusters (1 when it is not compressed), AddExtent for each extent
  // in VCN order, FinishAttribute.
  void BeginAttribute(uint32_t compressionUnit);
  void AddExtent(uint64_t lowestVcn, uint64_t highestVcn, std::span<const Run> runs);
  void FinishAttribute();
  // Slots written since BeginAttribute, and those of them that are not
  // gaps (value 1); the destination clusters the attribute took so far.
  uint64_t AttributeSlots() const { return cursor_ - attributeStart_; }
  uint64_t AttributeNonGapSlots() const;
  uint64_t AttributeClusters() const { return (cursor_ - attributeStart_) / ratio_; }
  // The source cluster where the compression unit holding the next VCN of
  // the attribute begins, when that unit spans several destination clusters
  // and the next VCN lies inside it (kHoleUnit when the unit begins with a
  // hole); all ones otherwise. An extent that starts there continues a unit
  // whose destination clusters follow that cluster's in table order.
  static constexpr uint64_t kHoleUnit = ~uint64_t{0} - 1;
  uint64_t OpenUnitSource() const;

  // Internal error "found unrefernced blocks" when a used source cluster
  // was not referenced by any attribute.
  void CheckAllReferenced() const;

  // Reorders the destination clusters: those whose smallest eligible rank
  // exists first, by that rank, then the others by their smallest rank.
  // A unit of codes 1 and 2 moves as one group.
  void Sort(const std::function<bool(uint64_t rank)>& eligible);

  // The source cluster of rank k; all ones when k is not below UsedCount().
  // Ascending queries walk forward from the previous answer.
  uint64_t SourceClusterOfRank(uint64_t k);

  // The rank of a used source cluster; all ones for a free or out-of-range
  // one.
  uint64_t RankOf(uint64_t cluster) const {
    return cluster < used_.Count() && used_.Get(cluster) ? rank_.Rank(0, cluster) : ~uint64_t{0};
  }

  uint32_t Ratio() const { return ratio_; }
  uint64_t UsedCount() const { return usedCount_; }
  uint64_t DataClusters() const { return cursor_ / ratio_; }
  uint64_t Slot(uint64_t i) const { return slots_.Get(i); }
  bool DecompressMapInUse() const { return codes_[1] != 0; }
  uint8_t DecompressCode(uint64_t cluster) const {
    return DecompressMapInUse() ? static_cast<uint8_t>(decompress_.Get(cluster)) : 0;
  }
  // The byte of code i (1 to 5): 1 and 2 for their own codes, else the unit
  // size in source clusters + 3; 0 for an unused code.
  uint8_t CodeByte(uint32_t code) const { return code < 6 ? codes_[code] : 0; }
  // True when code 2 is reserved (units may span destination clusters).
  bool MultiClusterUnits() const { return codes_[2] == 2; }

 private:
  void AddRuns(std::span<const Run> runs);
  void Grow();
  void Pad(uint64_t multiple, uint64_t value);
  void Put(uint64_t value);
  void SetUpCodes();
  void FinishLargeUnits(uint32_t unit);
  void FinishSmallUnits(uint32_t unit);
  bool UnitCompressed(uint64_t firstSlot, uint32_t unit) const;
  // The smallest rank among a group's slots, eligible ones first.
  uint64_t GroupKey(uint64_t first, uint64_t clusters,
                    const std::function<bool(uint64_t rank)>& eligible, bool* found) const;

  const Bitmap& used_;
  RankedBitmap rank_;
  uint64_t usedCount_;
  uint32_t ratio_;
  uint32_t ratioShift_;
  uint64_t sourceClusterBytes_;
  uint64_t destinationClusterBytes_;
  uint64_t capacity_;
  NumberArray slots_;
  NumberArray decompress_;
  uint8_t codes_[6] = {};
  uint32_t lastCode_ = 0;
  Bitmap referenced_;
  uint64_t cursor_ = 0;
  // The attribute being filled.
  uint64_t attributeStart_ = 0;
  uint32_t unit_ = 1;
  uint64_t vcn_ = 0;
  bool tail_ = false;
  // The source cluster of the last unit start met, kHoleUnit for a hole.
  uint64_t unitSource_ = kHoleUnit;
  // The last rank SourceClusterOfRank answered, and its cluster.
  uint64_t cachedRank_ = ~uint64_t{0};
  uint64_t cachedCluster_ = 0;
};

}  // namespace resizer::ntfs
