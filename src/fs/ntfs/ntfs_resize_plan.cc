// Planning of a resize: the in-place zone and its retries, the record pass
// under it, the destination $MFT and $MFTMirr places, the destination's
// used clusters and the order of the moves, all before the first write.
#include <algorithm>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "fs/ntfs/ntfs_resize_enlarge.h"

namespace resizer::ntfs {

namespace {

constexpr uint64_t kMaxClusters = ~uint64_t{0} - 255;

uint64_t BitmapClusters(uint64_t bits, uint64_t clusterBytes) {
  return bits == 0 ? 0 : (bits - 1) / (clusterBytes * 8) + 1;
}

}  // namespace

NtfsResize::NtfsResize(NTFSProcessor& source, NTFSProcessor& destination)
    : src_(source), dst_(destination) {}

NtfsResize::~NtfsResize() = default;

void NtfsResize::Plan() {
  sameDisk_ = Fdisk::SameDisk(src_.disk, dst_.disk);
  rescale_.shrink = src_.sectorsPerBlock / dst_.sectorsPerBlock;
  mftBitmapClusters_ = BitmapClusters(src_.mftRecordCount_, dst_.ClusterBytes());
  bitmapClusters_ = BitmapClusters(dst_.blockCount, dst_.ClusterBytes());
  placement_ =
      std::make_unique<ResizePlacement>(src_.clusterBitmap_, dst_.blockCount, rescale_.shrink);
  if (rescale_.shrink > 1) {
    // The compressed units stored plain follow the data. The requirement
    // calculated from the source's check estimated them; from here on it
    // is exact.
    PlanPlainUnits();
    dst_.reqBlocks_[0] = src_.reqBlocks_[0] * rescale_.shrink + poolUnits_;
    if (dst_.reqBlocks_[0] + mftBitmapClusters_ + dst_.logFileClusters_ + bitmapClusters_ >
        dst_.blockCount)
      throw ResizeImpossible(OV_PLACE("ResizeBody"));
  }
  metadataStart_ = dst_.reqBlocks_[0];
  rescale_.planning = rescale_.Changes();
  if (!sameDisk_ || !PlanWithZone()) PlanWithoutZone();
  rescale_.planning = false;
  overlapping_ = sameDisk_ && src_.start < dst_.start + dst_.size &&
                 dst_.start < src_.start + src_.blockCount * src_.sectorsPerBlock;
  BuildDestinationMftRunlist();
  BuildDestinationUsed();
  FreePlainSources();
  BuildMoves();
  NoteRevisits();
}

// The zone keeps used units where both volumes share the disk position.
bool NtfsResize::PlanWithZone() {
  const uint64_t r = dst_.sectorsPerBlock;
  const uint64_t s = rescale_.shrink;
  const uint64_t o = (src_.start % r + r - dst_.start % r) % r;
  if (o != 0 && dst_.fixedStart_) return false;
  if (dst_.size <= o + 1) return false;
  const uint64_t e = std::min(kMaxClusters, (dst_.size - o - 1) / r);
  const uint64_t bitmapClusters = BitmapClusters(e, dst_.ClusterBytes());
  const uint64_t required =
      mftBitmapClusters_ + bitmapClusters + dst_.reqBlocks_[0] + dst_.logFileClusters_;
  if (e < required) return false;
  const uint64_t lo =
      std::max(src_.start, dst_.start + o) + uint64_t{src_.sectorsPerBlock} * src_.bootClusters_;
  const uint64_t hi = std::min(dst_.start + o + e * r,
                               src_.start + uint64_t{src_.sectorsPerBlock} * src_.blockCount);
  if (hi <= lo) return false;
  const uint64_t h = (lo - src_.start) / r, t = (hi - src_.start) / r;
  const uint64_t inZone = placement_->CountUsed(h, t);
  if (inZone == 0) return false;
  // A zone smaller than the records still to rewrite saves less than the
  // record pass under it costs.
  const uint64_t zoneRecords = inZone * r / src_.sectorsPerRecord_;
  if (zoneRecords < src_.mftRecordCount_ &&
      CountSetBits(src_.pendingRecords_.Bytes(), 0, src_.pendingRecords_.Count()) > zoneRecords)
    return false;

  ResizeZone zone;
  zone.sourceBase = placement_->SelectUsed(h, 0);
  zone.sourceEnd = placement_->SelectUsed(zone.sourceBase, inZone - 1) + 1;
  zone.usedBefore = placement_->CountUsed(0, zone.sourceBase);
  // The destination starts at the source's cluster grid.
  const uint64_t oldStart = dst_.start, oldSize = dst_.size, oldHidden = dst_.hiddenSectors_;
  const uint64_t oldClusters = dst_.blockCount, oldFree = dst_.freeBlocks;
  const uint64_t oldBitmapClusters = bitmapClusters_;
  dst_.start += o;
  dst_.size -= o;
  dst_.hiddenSectors_ += static_cast<uint32_t>(o);
  const uint64_t free = e - required;
  zone.destinationBase = (src_.start + zone.sourceBase * r - dst_.start) / r;
  zone.destinationEnd = (src_.start + zone.sourceEnd * r - dst_.start) / r;
  const uint64_t gaps = zone.sourceEnd - zone.sourceBase - inZone;
  zone.fill = gaps > free ? gaps - free : 0;
  dst_.blockCount = e;
  dst_.freeBlocks = free;
  bitmapClusters_ = bitmapClusters;
  placement_->SetDestinationClusters(e);
  metadataStart_ = dst_.reqBlocks_[0] - inZone;
  for (;;) {
    placement_->SetZone(zone);
    // Smaller clusters change every runlist: the whole pass is needed.
    const bool quick = s == 1 && dst_.start == src_.start &&
                       placement_->SelectUsed(zone.sourceEnd, 0) == ~uint64_t{0};
    if (TryRecordPass(quick)) return true;
    if (dst_.start != src_.start || zone.fill == 0) break;
    // Keep clusters in place from the end of $Boot instead, as far as the
    // free space of the destination allows.
    const uint64_t g = placement_->SelectFree(0, free);
    if (g >= s * src_.blockCount)
      ThrowInternal("Internal error: intersection miscalculated",
                    OV_PLACE("CalculateIntersection"));
    const uint64_t boot = s * src_.bootClusters_;
    if (g < free + boot || g - free - boot == 0) break;
    const uint64_t k = g - free - boot;
    zone = ResizeZone{};
    zone.sourceBase = zone.destinationBase = boot;
    zone.sourceEnd = zone.destinationEnd = placement_->SelectUsed(boot, k - 1) + 1;
    zone.usedBefore = boot;
    metadataStart_ = dst_.reqBlocks_[0] - k;
  }
  // No zone after all: the destination as CalculateParameters left it.
  dst_.start = oldStart;
  dst_.size = oldSize;
  dst_.hiddenSectors_ = oldHidden;
  dst_.blockCount = oldClusters;
  dst_.freeBlocks = oldFree;
  bitmapClusters_ = oldBitmapClusters;
  return false;
}

void NtfsResize::PlanWithoutZone() {
  placement_->SetZone(ResizeZone{});
  placement_->SetDestinationClusters(dst_.blockCount);
  metadataStart_ = dst_.reqBlocks_[0];
  // Packing never lengthens a runlist; a record that still does not fit
  // ends the resize here, before anything is written.
  if (!TryRecordPass(false)) throw NTFSProcessor::FullCopyingRequired(OV_PLACE("ResizeBody"));
}

void NtfsResize::StartRecordPass() {
  pending_.Assign(src_.pendingRecords_);
  mftBitmap_.Assign(src_.mftBitmap_);
  patches_.clear();
  patched_.Init(pending_.Count());
  listPatches_.clear();
  listCursorsSet_ = false;
}

bool NtfsResize::TryRecordPass(bool quick) {
  StartRecordPass();
  // Splits change the destination's counts; a failed attempt leaves none.
  uint64_t statistics[7];
  std::copy_n(dst_.indexStatistics_, 7, statistics);
  try {
    SetMftLocations();
    RecordPass(quick);
    return true;
  } catch (const NTFSProcessor::FullCopyingRequired&) {
    std::copy_n(statistics, 7, dst_.indexStatistics_);
    return false;
  }
}

uint64_t NtfsResize::RemapMft(uint64_t lcn, uint64_t records) const {
  const uint64_t u = lcn * rescale_.shrink;
  const uint64_t d = placement_->RemapBlock(u);
  const uint64_t clusters =
      (records * src_.sectorsPerRecord_ + dst_.sectorsPerBlock - 1) / dst_.sectorsPerBlock;
  for (uint64_t k = 1; k < clusters; ++k)
    if (placement_->RemapBlock(u + k) != d + k)
      throw NTFSProcessor::FullCopyingRequired(OV_PLACE("RemapMFT"));
  return d;
}

void NtfsResize::SetMftLocations() {
  dst_.mftLcn_ = RemapMft(src_.mftLcn_, src_.firstRunRecords_);
  dst_.mftMirrLcn_ = RemapMft(src_.mftMirrLcn_, src_.mirroredRecordCount_);
  dst_.mirroredRecordCount_ = src_.mirroredRecordCount_;
}

void NtfsResize::BuildDestinationMftRunlist() {
  dst_.mftRunlist_.Clear();
  const StoredRunlist& runs = src_.mftRunlist_;
  const uint64_t s = rescale_.shrink;
  const uint64_t units =
      (src_.mftRecordCount_ * src_.sectorsPerRecord_ + dst_.sectorsPerBlock - 1) /
      dst_.sectorsPerBlock;
  uint64_t vcn = 0;
  while (vcn < units) {
    uint64_t left = 0;
    const int64_t lcn = runs.Lookup(vcn / s, &left);
    if (lcn < 0 || left == 0) throw CorruptFileRecord(OV_PLACE("ResizeBody"));
    const uint64_t n = std::min(left * s - vcn % s, units - vcn);
    placement_->RemapRun(static_cast<uint64_t>(lcn) * s + vcn % s, n, [&](uint64_t d, uint64_t m) {
      dst_.mftRunlist_.Add(vcn, static_cast<int64_t>(d), m);
      vcn += m;
    });
  }
}

void NtfsResize::BuildDestinationUsed() {
  const ResizeZone& z = placement_->Zone();
  destinationUsed_.Init(dst_.blockCount);
  const uint64_t indexes =
      metadataStart_ + mftBitmapClusters_ + dst_.logFileClusters_ + bitmapClusters_;
  placement_->PlaceRange(0, indexes, [&](uint64_t d, uint64_t m) {
    if (CountSetBits(destinationUsed_.Bytes(), d, d + m) != 0)
      ThrowInternal("Internal error: invalid block after remap #1", OV_PLACE("BlockPlacement"));
    destinationUsed_.SetRange(d, d + m, true);
  });
  const ScaledUsedMap& units = placement_->Units();
  for (uint64_t u = z.sourceBase; u < z.sourceEnd; ++u)
    if (units.Get(u)) destinationUsed_.Set(u + z.destinationBase - z.sourceBase, true);
  MarkListClusters();
  dst_.freeBlocks = dst_.blockCount - CountSetBits(destinationUsed_.Bytes(), 0, dst_.blockCount);
}

// A cluster moves when its disk position changes. Clusters that move to a
// higher position are taken first, from the top down, then the rest from
// the bottom up; the guarded mover holds back any write that would reach a
// cluster not read yet, and its dry run refuses an order that cannot
// finish.
void NtfsResize::BuildMoves() {
  const Bitmap& used = src_.clusterBitmap_;
  const uint64_t s = rescale_.shrink;
  moving_.Init(src_.blockCount * s);
  movingCount_ = 0;
  split_ = 0;
  bool down = false;
  const uint64_t r = dst_.sectorsPerBlock;
  for (uint64_t c = 0; c < src_.blockCount;) {
    if (!used.Get(c)) {
      ++c;
      continue;
    }
    uint64_t n = 1;
    while (c + n < src_.blockCount && used.Get(c + n)) ++n;
    uint64_t x = c * s;
    placement_->RemapRun(c * s, n * s, [&](uint64_t d, uint64_t m) {
      const uint64_t from = src_.start + x * r;
      const uint64_t to = dst_.start + d * r;
      if (!sameDisk_ || from != to) {
        moving_.SetRange(x, x + m, true);
        movingCount_ += m;
        if (to < from) down = true;
        if (!down) split_ = movingCount_;
      }
      x += m;
    });
    c += n;
  }
  MoveGeometry geometry;
  geometry.sourceStart = src_.start;
  geometry.destinationStart = dst_.start;
  geometry.sectorsPerBlock = r;
  geometry.sourceBlocks = src_.blockCount * s;
  geometry.guarded = overlapping_;
  // The mover holds as few clusters as the order needs, up to 16 MiB.
  const uint64_t capacity = std::max<uint64_t>(64, (16u << 20) / (dst_.ClusterBytes() + 8));
  mover_ = std::make_unique<BlockMover>(
      geometry, moving_, std::min(capacity, std::max<uint64_t>(movingCount_, 1)),
      static_cast<uint32_t>(dst_.ClusterBytes()), static_cast<uint32_t>(src_.sectorSize),
      "Internal error: NTFS block remap function is incorrect");
  movingRank_ = std::make_unique<RankedBitmap>(moving_);
  // The whole order is played through before anything is written.
  mover_->Plan(movingCount_, split_, MovingBlockOf(),
               [this](uint64_t b) { return placement_->RemapBlock(b); });
}

// The source unit of a moving rank; the mover asks for neighbouring
// ranks, so a cursor answers most questions with a short step.
BlockMover::BlockOfRank NtfsResize::MovingBlockOf() const {
  struct Cursor {
    uint64_t rank = ~uint64_t{0};
    uint64_t position = 0;
  };
  return [this, c = Cursor{}](uint64_t r) mutable {
    uint64_t p = 0;
    if (c.rank != ~uint64_t{0} && r == c.rank + 1) {
      p = c.position + 1;
      while (!moving_.Get(p)) ++p;
    } else if (c.rank != ~uint64_t{0} && r + 1 == c.rank) {
      p = c.position - 1;
      while (!moving_.Get(p)) --p;
    } else {
      p = movingRank_->Select(0, r, moving_.Count());
      if (p == ~uint64_t{0})
        ThrowInternal("Internal error: NTFS block remap function is incorrect",
                      OV_PLACE("CopyData"));
    }
    c = Cursor{r, p};
    return p;
  };
}

}  // namespace resizer::ntfs
