// A resize into clusters W times larger: the source block table is filled
// and sorted, its data clusters placed from the volume start around the
// metadata window, every record's runlists and cluster-unit fields
// rescaled in the record pass, the data copied W source clusters to a
// destination cluster (compressed units that lose their sparse tail stored
// as plain data), and after the records are written the index blocks
// rewritten for the new VCN unit. The rest (patches, bitmaps, log file,
// boot sectors, mirror) is the common resize's.
//
// A destination that overlaps the source on its disk keeps the data
// clusters already in place where they are (its start may move forward a
// little to put more of them on its cluster grid), places the others so
// that the copy reads every source cluster before it writes over it, and
// plays the copy through before the first write.
#include "fs/ntfs/ntfs_resize_enlarge.h"

#include <bit>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/compression_units.h"
#include "fs/ntfs/enlarge_copy.h"
#include "fs/ntfs/enlarge_hold.h"
#include "fs/ntfs/enlarge_overlap.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/index_vcn_rescale.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "fs/ntfs/packed_runlist.h"
#include "fs/ntfs/rescale_runlist.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

namespace {

// The copy's read-ahead over an overlapping source is kept in memory.
constexpr uint64_t kMaxSlackBytes = uint64_t{1} << 30;

uint64_t BitmapClusters(uint64_t bits, uint64_t clusterBytes) {
  return bits == 0 ? 0 : (bits - 1) / (clusterBytes * 8) + 1;
}

}  // namespace

void NtfsResize::PlanEnlarge() {
  sameDisk_ = Fdisk::SameDisk(src_.disk, dst_.disk);
  overlapping_ = EnlargeOverlaps(src_, dst_);
  const uint32_t w = dst_.sectorsPerBlock / src_.sectorsPerBlock;
  if (dst_.sectorsPerBlock % src_.sectorsPerBlock != 0 || !std::has_single_bit(w))
    throw NTFSProcessor::FullCopyingRequired(OV_PLACE("ResizeBody"));
  const uint64_t cb = dst_.ClusterBytes();
  mftBitmapClusters_ = BitmapClusters(src_.mftRecordCount_, cb);
  enlarge_ = std::make_unique<EnlargeState>();
  enlarge_->ratio = w;
  rescale_.enlarge = w;
  const uint64_t estimate = dst_.reqBlocks_[0];
  enlarge_->source = FillSrcBlockTable(src_, w, cb, estimate + estimate / 8 + 64);
  EnlargeSourceTable& table = *enlarge_->source.table;
  const uint64_t boot = src_.bootClusters_;
  table.Sort([boot](uint64_t rank) { return rank < boot; });
  PlaceEnlargedClusters(table);
  dst_.reqBlocks_[0] = table.DataClusters();
  StartRecordPass();
  SetEnlargedMftLocations();
  rescale_.planning = true;
  RecordPass(false);
  rescale_.planning = false;
  BuildEnlargedDestinationUsed();
  // The guarded copy is played through before anything is written.
  if (overlapping_) {
    EnlargeCopyOptions dryRun;
    dryRun.guarded = true;
    dryRun.slack = enlarge_->slack;
    dryRun.dryRun = true;
    enlarge_->zeroSlots =
        CopyDataEnlargeCluster(src_, dst_, table, *enlarge_->placement, nullptr, dryRun).zeroSlots;
  }
  NoteRevisits();
}

// Where every data cluster goes: those already in place over an
// overlapping source stay, the metadata window goes around them, and the
// rest is placed so that the copy reads each source cluster before it
// writes over it.
void NtfsResize::PlaceEnlargedClusters(EnlargeSourceTable& table) {
  const uint64_t cb = dst_.ClusterBytes();
  EnlargeLayout layout;
  HoldPlan hold;
  if (overlapping_) HoldInPlace(table, hold);
  bitmapClusters_ = BitmapClusters(dst_.blockCount, cb);
  const uint64_t metadata = mftBitmapClusters_ + dst_.logFileClusters_ + bitmapClusters_;
  // The table holds $Boot's clusters too.
  if (table.DataClusters() + metadata > dst_.blockCount)
    throw ResizeImpossible(OV_PLACE("ResizeBody"));
  layout.windowStart =
      overlapping_ ? PlaceMetadataWindow(hold, metadata, dst_.bootClusters_) : dst_.bootClusters_;
  layout.windowLength = metadata;
  layout.destinationClusters = dst_.blockCount;
  if (overlapping_) {
    OverlapGeometry g;
    g.sourceStart = src_.start;
    g.sourceClusterSectors = src_.sectorsPerBlock;
    g.destinationStart = dst_.start;
    g.destinationClusters = dst_.blockCount;
    g.bootPositions = dst_.bootClusters_;
    g.windowStart = layout.windowStart;
    g.windowLength = metadata;
    g.keepTogether =
        (uint64_t{src_.firstRunRecords_} * src_.sectorsPerRecord_ + dst_.sectorsPerBlock - 1) /
        dst_.sectorsPerBlock;
    OverlapPlan plan = PlaceOverlapping(table, g, hold.held, hold.positions);
    // The copy keeps the slack in memory besides its batch.
    if (plan.slack > kMaxSlackBytes / cb)
      throw NTFSProcessor::FullCopyingRequired(OV_PLACE("PrepareEnlargeCluster"));
    enlarge_->slack = plan.slack;
    layout.positions.swap(plan.positions);
    layout.held.Swap(hold.held);
    layout.heldPositions.swap(hold.positions);
  }
  enlarge_->placement = std::make_unique<EnlargePlacement>(table, layout);
}

// The first records of the MFT and its mirror must stay contiguous.
void NtfsResize::SetEnlargedMftLocations() {
  const EnlargePlacement& p = *enlarge_->placement;
  const uint64_t w = enlarge_->ratio;
  auto place = [&](uint64_t lcn, uint64_t records) {
    const uint64_t d = p.RemapBlock(lcn);
    const uint64_t clusters =
        (records * src_.sectorsPerRecord_ + dst_.sectorsPerBlock - 1) / dst_.sectorsPerBlock;
    for (uint64_t k = 1; k < clusters; ++k)
      if (p.RemapBlock(lcn + k * w) != d + k)
        throw NTFSProcessor::FullCopyingRequired(OV_PLACE("RemapMFT"));
    return d;
  };
  dst_.mftLcn_ = place(src_.mftLcn_, src_.firstRunRecords_);
  dst_.mftMirrLcn_ = place(src_.mftMirrLcn_, src_.mirroredRecordCount_);
  dst_.mirroredRecordCount_ = src_.mirroredRecordCount_;
  // The destination's MFT: the source's runs rescaled.
  std::vector<EnlargeSourceTable::Run> runs;
  const uint64_t clusters =
      (src_.mftRecordCount_ * src_.sectorsPerRecord_ + src_.sectorsPerBlock - 1) /
      src_.sectorsPerBlock;
  for (uint64_t vcn = 0; vcn < clusters;) {
    uint64_t left = 0;
    const int64_t lcn = src_.mftRunlist_.Lookup(vcn, &left);
    if (lcn < 0 || left == 0) throw CorruptFileRecord(OV_PLACE("ResizeBody"));
    const uint64_t n = std::min(left, clusters - vcn);
    runs.push_back({lcn, n});
    vcn += n;
  }
  PackedRunlist packed(1u << 24);
  RescaledExtent extent;
  RescaleRuns(runs, 0, clusters - 1, enlarge_->ratio, 0, ~uint64_t{0}, p, packed, &extent);
  const uint32_t size = packed.Size();
  Runlist rescaled(dst_.blockCount, packed.Data(), size);
  dst_.mftRunlist_.Clear();
  int64_t lcn, length;
  for (uint64_t vcn = 0; rescaled.GetRun(&lcn, &length); vcn += static_cast<uint64_t>(length))
    dst_.mftRunlist_.Add(vcn, lcn, static_cast<uint64_t>(length));
}

void NtfsResize::BuildEnlargedDestinationUsed() {
  const EnlargePlacement& p = *enlarge_->placement;
  destinationUsed_.Init(dst_.blockCount);
  const uint64_t total = enlarge_->source.table->DataClusters() + mftBitmapClusters_ +
                         dst_.logFileClusters_ + bitmapClusters_;
  for (uint64_t a = 0; a < total; ++a) {
    const uint64_t d = p.BlockPlacement(a);
    if (destinationUsed_.Get(d))
      ThrowInternal("Internal error: invalid block after remap #1", OV_PLACE("BlockPlacement"));
    destinationUsed_.Set(d, true);
  }
  MarkListClusters();
  dst_.freeBlocks = dst_.blockCount - CountSetBits(destinationUsed_.Bytes(), 0, dst_.blockCount);
}

uint64_t NtfsResize::EnlargedCountedSectors() const {
  return CountedSectors() + enlarge_->placement->CopiedClusters() * dst_.sectorsPerBlock +
         enlarge_->zeroSlots * src_.sectorsPerBlock;
}

// Finds the data clusters that stay in place, moving the destination's
// start forward when that keeps more of them and the start may move.
void NtfsResize::HoldInPlace(EnlargeSourceTable& table, HoldPlan& plan) {
  HoldGeometry g;
  g.sourceStart = src_.start;
  g.sourceClusterSectors = src_.sectorsPerBlock;
  g.destinationStart = dst_.start;
  g.destinationSectors = dst_.size;
  g.bootPositions = dst_.bootClusters_;
  g.sourceBootClusters = src_.bootClusters_;
  const uint64_t usedSectors = (dst_.blockCount - dst_.freeBlocks) * dst_.sectorsPerBlock;
  if (!dst_.fixedStart_ && dst_.size > usedSectors + 1) g.startSlack = dst_.size - 1 - usedSectors;
  FindHeldClusters(table, g, plan);
  if (plan.shift != 0) {
    dst_.start += plan.shift;
    dst_.size -= plan.shift;
    dst_.partitionSize -= std::min(dst_.partitionSize, plan.shift);
    dst_.hiddenSectors_ += static_cast<uint32_t>(plan.shift);
    dst_.blockCount = std::min(dst_.blockCount, plan.destinationClusters);
  }
  if (plan.destinationClusters != dst_.blockCount) {
    // The clusters past the destination's end are not held.
    std::vector<uint64_t> positions;
    uint64_t k = 0;
    for (uint64_t a = 0; a < plan.held.Count(); ++a) {
      if (!plan.held.Get(a)) continue;
      const uint64_t p = plan.positions[k++];
      if (p < dst_.blockCount)
        positions.push_back(p);
      else
        plan.held.Set(a, false);
    }
    plan.positions.swap(positions);
    plan.destinationClusters = dst_.blockCount;
    if (plan.positions.empty()) plan.held.Init(0);
  }
}

uint64_t NtfsResize::MetadataPlace(uint64_t j) const {
  if (!enlarge_) return placement_->BlockPlacement(metadataStart_ + j);
  return enlarge_->placement->BlockPlacement(enlarge_->source.table->DataClusters() + j);
}

void NtfsResize::CopyEnlargedData() {
  EnlargeCopyOptions options;
  options.guarded = overlapping_;
  options.slack = enlarge_->slack;
  CopyDataEnlargeCluster(
      src_, dst_, *enlarge_->source.table, *enlarge_->placement,
      [this](const uint64_t*, uint64_t, uint8_t*) { dst_.progress.Advance(dst_.writtenSectors); },
      options);
  dst_.progress.Advance(dst_.writtenSectors);
}

void NtfsResize::RescaleEnlargedRuns(FileRecord& record, uint8_t* a, PackedRunlist& runs) {
  // A list kept in clusters of its own is rewritten after the copy.
  if (rescale_.planning && AttrType(a) == kAttrAttributeList && AttrNameLength(a) == 0)
    rescale_.listRecords.insert(record.BaseNumber());
  const std::vector<EnlargeSourceTable::Run> old = ExtentRuns(src_, a);
  // Compressed units are stored plain: their sparse tails become data.
  const uint32_t unit =
      (AttrFlags(a) & kAttrFlagCompressionMask) != 0 ? CompressionUnitClusters(a) : 0;
  // An extent that starts inside a unit continues it from the unit's own
  // destination clusters.
  const uint64_t cut = FindCutUnit(enlarge_->source.cutUnits, record.Number(), AttrId(a));
  RescaledExtent extent;
  if (!RescaleRuns(old, AttrFirstVcn(a), AttrLastVcn(a), enlarge_->ratio, unit, cut,
                   *enlarge_->placement, runs, &extent))
    throw NTFSProcessor::FullCopyingRequired(OV_PLACE("RescaleRunlist"));
  RescaleAttributeHeader(a, extent, enlarge_->ratio, dst_.ClusterBytes(),
                         enlarge_->source.compressedSizes, record.Number());
}

}  // namespace resizer::ntfs
