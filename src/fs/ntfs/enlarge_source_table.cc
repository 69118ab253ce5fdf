// The source block table of a change to larger clusters (see
// enlarge_source_table.h).
#include "fs/ntfs/enlarge_source_table.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer::ntfs {

namespace {

// Builds a table with `ratio` slots per destination cluster, where a slot is unused, a gap, or the
// rank of a used source cluster plus 2. An attribute is added by BeginAttribute(), AddExtent() for
// its extents in VCN order, and FinishAttribute(); vcn_, tail_ and unitSource_ carry its state
// from run to run. A parallel map, set up at the first compressed attribute, holds a code for
// destination clusters whose data has to be decompressed. Once the attributes are in,
// CheckAllReferenced() confirms that no used cluster was left out and Sort() brings the clusters
// into copy order.
constexpr uint64_t kUnused = 0;
constexpr uint64_t kGap = 1;
constexpr uint64_t kFirstRank = 2;
constexpr uint8_t kUnitStart = 1;
constexpr uint8_t kUnitRest = 2;

}  // namespace

EnlargeSourceTable::EnlargeSourceTable(const Bitmap& used, uint32_t ratio,
                                       uint64_t sourceClusterBytes,
                                       uint64_t destinationClusterBytes, uint64_t capacity)
    : used_(used),
      rank_(used),
      usedCount_(rank_.Rank(0, used.Count())),
      ratio_(ratio),
      ratioShift_(static_cast<uint32_t>(std::bit_width(ratio) - 1)),
      sourceClusterBytes_(sourceClusterBytes),
      destinationClusterBytes_(destinationClusterBytes),
      capacity_(capacity) {
  // A power of two lets ratioShift_ replace a division: a ratio of 8 has a bit width of 4 and so a
  // shift of 3.
  if (ratio < 2 || !std::has_single_bit(ratio))
    ThrowInternal("Internal error: invalid enlarge ratio", OV_PLACE("EnlargeSourceTable"));
  // The largest slot value is the last rank, usedCount_ - 1, plus kFirstRank, which is usedCount_
  // + 1.
  slots_.Init(capacity * ratio, usedCount_ + 1);
  referenced_.Init(usedCount_);
}

// Compressed units stored plain take more clusters than the estimate
// counted: the table and the map grow by doubling.
void EnlargeSourceTable::Grow() {
  // The minimum of 64 lets a table that began with a capacity of 0 grow too.
  const uint64_t clusters = std::max<uint64_t>(capacity_ * 2, 64);
  NumberArray slots;
  slots.Init(clusters * ratio_, slots_.Maximum());
  for (uint64_t i = 0; i < cursor_; ++i) slots.Set(i, slots_.Get(i));
  slots_ = std::move(slots);
  if (DecompressMapInUse()) {
    NumberArray map;
    map.Init(clusters, decompress_.Maximum());
    for (uint64_t b = 0; b < capacity_; ++b) map.Set(b, decompress_.Get(b));
    decompress_ = std::move(map);
  }
  // Set last, because the copy of the map above still runs over the old capacity.
  capacity_ = clusters;
}

void EnlargeSourceTable::Put(uint64_t value) {
  if (cursor_ >= slots_.Count()) Grow();
  slots_.Set(cursor_++, value);
}

void EnlargeSourceTable::Pad(uint64_t multiple, uint64_t value) {
  while (cursor_ % multiple != 0) Put(value);
}

// Fills codes_ with the meanings of the small numbers kept in the map, so that an entry needs few
// bits. A unit of f source clusters is entered as f + 3, which is at least 5 and so cannot be
// mistaken for 1 or 2. With 4096-byte source clusters and a ratio of 16 the destination cluster is
// 65536 bytes, so 2 is left out; f runs over 2, 4 and 8, codes_[2] to codes_[4] become 5, 7 and
// 11, and lastCode_ is 4.
void EnlargeSourceTable::SetUpCodes() {
  codes_[1] = 1;
  uint32_t next = 2;
  if (destinationClusterBytes_ < 0x10000) codes_[next++] = 2;
  uint64_t f = std::max<uint64_t>(2, 8192 / sourceClusterBytes_);
  const uint64_t limit = std::min<uint64_t>(ratio_ / 2, 65536 / sourceClusterBytes_);
  for (; f <= limit && next < 6; f *= 2) codes_[next++] = static_cast<uint8_t>(f + 3);
  lastCode_ = next - 1;
  decompress_.Init(capacity_, lastCode_);
}

void EnlargeSourceTable::BeginAttribute(uint32_t compressionUnit) {
  if (compressionUnit == 0)
    ThrowInternal("Internal error: invalid compression method", OV_PLACE("InitDecompressMap"));
  if (compressionUnit > 1 && !DecompressMapInUse()) SetUpCodes();
  unit_ = compressionUnit;
  // The cursor is on a destination cluster boundary here, as FinishAttribute() pads to one; the
  // Finish functions divide attributeStart_ by the ratio and depend on that.
  attributeStart_ = cursor_;
  vcn_ = 0;
  tail_ = false;
  unitSource_ = kHoleUnit;
}

// With units of 16 and a ratio of 4, an extent that ends at VCN 24 leaves the unit from VCN 16
// open, and its first source cluster is returned. Units no larger than a destination cluster give
// all ones.
uint64_t EnlargeSourceTable::OpenUnitSource() const {
  return unit_ > ratio_ && vcn_ % unit_ != 0 ? unitSource_ : ~uint64_t{0};
}

void EnlargeSourceTable::AddExtent(uint64_t lowestVcn, uint64_t highestVcn,
                                   std::span<const Run> runs) {
  if (vcn_ != lowestVcn)
    ThrowInternal("Internal error: invalid vcn when filling table", OV_PLACE("FillTableFromAttr"));
  // The only extent of an empty attribute (VCNs 0 to -1) adds nothing.
  if (lowestVcn == 0 && highestVcn == ~uint64_t{0} && runs.empty()) return;
  for (const Run& run : runs) {
    if (run.lcn < 0 && unit_ > ratio_ && vcn_ % unit_ != 0 && unitSource_ != kHoleUnit) {
      // The sparse tail of a compressed unit: the unit is stored plain, so
      // its tail takes gap slots that the decompressed data fills. A unit
      // that began with a hole is a hole throughout.
      const uint64_t filled = std::min<uint64_t>(run.length, unit_ - vcn_ % unit_);
      for (uint64_t k = 0; k < filled; ++k) Put(kGap);
      vcn_ += filled;
      tail_ = vcn_ % unit_ != 0;
      if (filled == run.length) continue;
      const Run rest[] = {{-1, run.length - filled}};
      AddRuns(rest);
      continue;
    }
    AddRuns({&run, 1});
  }
  // The first test keeps highestVcn + 1 from wrapping to 0.
  if (highestVcn == ~uint64_t{0} || vcn_ != highestVcn + 1)
    ThrowInternal("Internal error: runlist got corrupted", OV_PLACE("FillTableFromAttr"));
}

void EnlargeSourceTable::AddRuns(std::span<const Run> runs) {
  for (const Run& run : runs) {
    const uint64_t end = vcn_ + run.length;
    if (run.lcn < 0) {
      // A sparse part takes no slots; it only keeps the next data at its
      // place inside a destination cluster or compression unit.
      // A unit that begins with a hole has no data to continue.
      if ((vcn_ + unit_ - 1) / unit_ * unit_ < end) unitSource_ = kHoleUnit;
      // With a ratio of 4, a hole from VCN 2 to 7 leaves the current destination cluster, which is
      // filled with gaps; the next data then starts a new cluster at its slot 3. Destination
      // clusters that lie wholly in the hole get no slots.
      if ((vcn_ >> ratioShift_) != (end >> ratioShift_))
        Pad(ratio_, kGap);
      else if (unit_ < ratio_ && vcn_ / unit_ != end / unit_)
        Pad(unit_, kGap);
      tail_ = end % unit_ != 0;
      vcn_ = end;
      continue;
    }
    // Data after a sparse part inside one compression unit cannot be
    // regrouped.
    if (tail_) throw NTFSProcessor::FullCopyingRequired(OV_PLACE("FillTableFromAttr"));
    const uint64_t lcn = static_cast<uint64_t>(run.lcn);
    // The length is compared with what remains after lcn, so that no sum can overflow. The rank
    // test demands that the whole run is marked used, which also makes its ranks consecutive, as
    // the loops below assume.
    if (lcn >= used_.Count() || run.length > used_.Count() - lcn ||
        rank_.Rank(lcn, lcn + run.length) != run.length)
      ThrowInternal("Internal error: runlist and bitmap not match", OV_PLACE("FillTableFromAttr"));
    while (cursor_ % ratio_ != vcn_ % ratio_) Put(kGap);
    const uint64_t first = rank_.Rank(0, lcn);
    for (uint64_t k = 0; k < run.length; ++k) {
      if (referenced_.Get(first + k))
        ThrowInternal("Internal error: block referenced twice", OV_PLACE("FillTableFromAttr"));
      referenced_.Set(first + k, true);
    }
    while ((cursor_ + run.length) / ratio_ >= capacity_) Grow();
    if (unit_ > ratio_) {
      // The distance to the next unit start, 0 when the run begins on one. With units of 16, a run
      // of 30 clusters at VCN 24 has unit starts at offsets 8 and 24, and unitSource_ ends up at
      // lcn + 24. The table has been grown beforehand because the map is written here ahead of the
      // slots.
      const uint64_t startOffset = (unit_ - vcn_ % unit_) % unit_;
      for (uint64_t offset = startOffset; offset < run.length; offset += unit_) {
        decompress_.Set((cursor_ + offset) / ratio_, kUnitStart);
        unitSource_ = lcn + offset;
      }
    }
    for (uint64_t k = 0; k < run.length; ++k) Put(first + k + kFirstRank);
    vcn_ = end;
  }
}

// Counts whatever is not a gap, so it must be called before FinishAttribute(), whose unused
// padding would be counted as well.
uint64_t EnlargeSourceTable::AttributeNonGapSlots() const {
  uint64_t n = 0;
  for (uint64_t i = attributeStart_; i < cursor_; ++i) n += slots_.Get(i) != kGap;
  return n;
}

// A compressed unit begins with data and ends in a gap: slots 10, 11, 1, 1 qualify, while a full
// unit, a hole or one that ends in unused padding does not.
bool EnlargeSourceTable::UnitCompressed(uint64_t firstSlot, uint32_t unit) const {
  return slots_.Get(firstSlot + unit - 1) == kGap && slots_.Get(firstSlot) != kGap;
}

// Groups the attribute's destination clusters by the start marks AddRuns() left. With units of 16
// and a ratio of 4, a unit at cluster 8 spans 8 to 11; if slot 47 is a gap, 8 keeps kUnitStart and
// 9 to 11 get kUnitRest. A unit that is shorter or ends in data loses its mark and is copied as it
// is.
void EnlargeSourceTable::FinishLargeUnits(uint32_t unit) {
  const uint64_t span = unit / ratio_;
  const uint64_t end = cursor_ / ratio_;
  for (uint64_t b = attributeStart_ / ratio_; b < end;) {
    if (decompress_.Get(b) != kUnitStart)
      ThrowInternal("Internal error: error in decompress map #1", OV_PLACE("FinishFillTable"));
    uint64_t j = b + 1;
    while (j < end && decompress_.Get(j) == 0) ++j;
    if (j - b > span)
      ThrowInternal("Internal error: error in decompress map #2", OV_PLACE("FinishFillTable"));
    // A unit that ends in a gap was compressed: it is stored decompressed
    // over all its destination clusters.
    if (j - b == span && slots_.Get(j * ratio_ - 1) == kGap) {
      for (uint64_t k = b + 1; k < j; ++k) decompress_.Set(k, kUnitRest);
    } else {
      decompress_.Set(b, 0);
    }
    b = j;
  }
}

void EnlargeSourceTable::FinishSmallUnits(uint32_t unit) {
  uint32_t code = 0;
  if (unit == ratio_) {
    code = kUnitStart;
  } else {
    // The map stores the index into codes_, not the value: where codes_ holds 5, 7 and 11 from
    // index 2 on, a unit of 4 looks for 7 and gets code 3.
    for (uint32_t i = 1; i <= 5 && code == 0; ++i)
      if (codes_[i] == unit + 3) code = i;
    if (code == 0)
      ThrowInternal("Internal error: failed to encode compression unit",
                    OV_PLACE("FinishFillTable"));
  }
  for (uint64_t b = attributeStart_ / ratio_; b < cursor_ / ratio_; ++b) {
    for (uint64_t s = b * ratio_; s < (b + 1) * ratio_; s += unit) {
      // One compressed unit is enough to mark the whole destination cluster, so the search stops
      // there.
      if (UnitCompressed(s, unit)) {
        decompress_.Set(b, code);
        break;
      }
    }
  }
}

void EnlargeSourceTable::FinishAttribute() {
  // The padding below writes unused slots, not gaps, so a unit cut off here could no longer be
  // recognised as compressed by its last slot.
  if (tail_ && cursor_ % ratio_ != 0)
    throw NTFSProcessor::FullCopyingRequired(OV_PLACE("FinishFillTable"));
  Pad(ratio_, kUnused);
  if (unit_ == 1) return;
  if (unit_ > ratio_)
    FinishLargeUnits(unit_);
  else
    FinishSmallUnits(unit_);
}

void EnlargeSourceTable::CheckAllReferenced() const {
  if (RankedBitmap(referenced_).Rank(0, usedCount_) != usedCount_)
    ThrowInternal("Internal error: found unrefernced blocks", OV_PLACE("FillSrcBlockTable"));
}

// Returns the smallest eligible rank in the clusters, or the smallest of all when none is
// eligible, and reports which in `found`. For ranks 5, 9 and 12 with only 9 and 12 eligible the
// key is 9. Clusters without any rank give all ones.
uint64_t EnlargeSourceTable::GroupKey(uint64_t first, uint64_t clusters,
                                      const std::function<bool(uint64_t rank)>& eligible,
                                      bool* found) const {
  uint64_t best = ~uint64_t{0}, bestEligible = ~uint64_t{0};
  for (uint64_t i = first * ratio_; i < (first + clusters) * ratio_; ++i) {
    const uint64_t v = slots_.Get(i);
    if (v < kFirstRank) continue;
    best = std::min(best, v - kFirstRank);
    if (v - kFirstRank < bestEligible && eligible(v - kFirstRank)) bestEligible = v - kFirstRank;
  }
  *found = bestEligible != ~uint64_t{0};
  return *found ? bestEligible : best;
}

// Reorders whole groups, since the clusters of a decompressed unit must stay adjacent and in
// order. Groups with an eligible rank come first, then the others, both by ascending key. It
// belongs after the last FinishAttribute(), as clusters added later would not be in order.
void EnlargeSourceTable::Sort(const std::function<bool(uint64_t rank)>& eligible) {
  struct Group {
    uint64_t key;
    bool second;
    uint64_t first;
    uint64_t clusters;
  };
  std::vector<Group> groups;
  const uint64_t n = DataClusters();
  for (uint64_t b = 0; b < n;) {
    uint64_t c = 1;
    if (MultiClusterUnits() && DecompressCode(b) == kUnitStart)
      while (b + c < n && DecompressCode(b + c) == kUnitRest) ++c;
    bool found = false;
    const uint64_t key = GroupKey(b, c, eligible, &found);
    groups.push_back({key, !found, b, c});
    b += c;
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return a.second != b.second ? !a.second : a.key < b.key;
  });
  NumberArray slots, decompress;
  slots.Init(slots_.Count(), slots_.Maximum());
  if (DecompressMapInUse()) decompress.Init(decompress_.Count(), decompress_.Maximum());
  uint64_t at = 0;
  for (const Group& g : groups) {
    for (uint64_t c = 0; c < g.clusters; ++c, ++at) {
      for (uint64_t s = 0; s < ratio_; ++s)
        slots.Set(at * ratio_ + s, slots_.Get((g.first + c) * ratio_ + s));
      // The code moves together with its slots; otherwise it would describe another cluster's
      // data.
      if (DecompressMapInUse()) decompress.Set(at, decompress_.Get(g.first + c));
    }
  }
  if (at != n)
    ThrowInternal("Internal error: failed to init index table", OV_PLACE("SortSrcBlockTable"));
  slots_ = std::move(slots);
  if (DecompressMapInUse()) decompress_ = std::move(decompress);
}

uint64_t EnlargeSourceTable::SourceClusterOfRank(uint64_t k) {
  if (k >= usedCount_) return ~uint64_t{0};
  // Ranks asked for in ascending order continue from the last answer instead of searching from the
  // start. The test for all ones is needed because cachedRank_ + 1 would wrap to 0 and make rank 0
  // look like a successor.
  const uint64_t cluster = k == cachedRank_ + 1 && cachedRank_ != ~uint64_t{0}
                               ? rank_.Select(cachedCluster_ + 1, 0, used_.Count())
                               : rank_.Select(0, k, used_.Count());
  cachedRank_ = k;
  cachedCluster_ = cluster;
  return cluster;
}

}  // namespace resizer::ntfs
