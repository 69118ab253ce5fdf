// Attribute lists kept in clusters of their own while a file is split: the
// clusters of a file's former list (already in destination numbers, since
// the base record's runlists are rewritten first, whatever the cluster
// size), a new list made non-resident in the lowest of them and in newly
// taken clusters, the clusters a smaller or resident list gives back, and
// the writing of the new lists once the data copy is done. A newly taken
// cluster comes from past everything the placement lays out, then from the
// zone's units that take no moved cluster (with larger clusters: a position
// the enlargement's placement leaves free), so it is free in the
// destination and never handed out twice. The new lists are written in the
// destination's clusters and VCNs; the rescaling of lists after the copy
// leaves them alone.
#include <algorithm>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "fs/ntfs/ntfs_resize_enlarge.h"
#include "fs/ntfs/packed_runlist.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

namespace {

constexpr uint64_t kHugeList = 0x1FFFFFFF;
// No list read from a volume is longer than this (see File::LoadList).
constexpr uint64_t kLongestListBytes = uint64_t{1} << 31;

}  // namespace

std::vector<uint64_t> NtfsResize::OldListClusters(FileRecord& base) {
  const uint8_t* a = base.FindAttr(kAttrAttributeList, 0, nullptr, 0);
  if (a == nullptr)
    ThrowInternal("Internal error: attribute list lost after update", OV_PLACE("SplitFile"));
  if (!AttrNonResident(a)) return {};
  // One entry per cluster below: bounded by the longest list, not by what
  // the record claims.
  const uint64_t cb = dst_.ClusterBytes();
  const uint64_t mostClusters = std::min(kHugeList + 1, (kLongestListBytes + cb - 1) / cb);
  if (AttrLastVcn(a) >= mostClusters || AttrFirstVcn(a) != 0)
    ThrowInternal("Internal error: huge attribute list found", OV_PLACE("MakeAttrlistPatch"));
  const uint64_t count = AttrLastVcn(a) + 1;
  const uint32_t pairs = AttrMappingPairsOffset(a);
  Runlist runs(dst_.blockCount, a + pairs, AttrLength(a) - pairs);
  std::vector<uint64_t> clusters;
  int64_t lcn = 0, length = 0;
  while (runs.GetRun(&lcn, &length)) {
    if (lcn == kSparseLcn || clusters.size() + static_cast<uint64_t>(length) > count)
      throw CorruptRunList(OV_PLACE("MakeAttrlistPatch"));
    for (int64_t k = 0; k < length; ++k) clusters.push_back(static_cast<uint64_t>(lcn + k));
  }
  if (clusters.size() != count) throw CorruptRunList(OV_PLACE("MakeAttrlistPatch"));
  return clusters;
}

void NtfsResize::MakeListNonResident(SplitNode& list, const std::vector<uint64_t>& oldList,
                                     ListPatch& listPatch) {
  if (AttrNonResident(list.bytes.data()))
    ThrowInternal("Internal error: invalid parameters in MakeAttrlistPatch",
                  OV_PLACE("MakeAttrlistPatch"));
  const uint64_t length = AttrValueLength(list.bytes.data());
  const uint64_t cb = dst_.ClusterBytes();
  const uint64_t needed = std::max<uint64_t>(1, (length + cb - 1) / cb);
  // The lowest clusters of the old list first, new ones only when it grew.
  std::vector<uint64_t> slots = oldList;
  while (slots.size() < needed) slots.push_back(AllocateListCluster());
  std::sort(slots.begin(), slots.end());
  listPatch.clusters.assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(needed));
  listPatch.givenBack.assign(slots.begin() + static_cast<std::ptrdiff_t>(needed), slots.end());
  listPatch.data.assign(needed * cb, 0);
  PackedRunlist runs(1u << 20);
  for (uint64_t c : listPatch.clusters) runs.Add(static_cast<int64_t>(c), 1);
  const uint32_t size = runs.Size();
  std::vector<uint8_t> bytes((kNonResidentHeader + size + 7) & ~7u, 0);
  uint8_t* a = bytes.data();
  Common::StoreLe32(a, kAttrAttributeList);
  Common::StoreLe32(a + 4, static_cast<uint32_t>(bytes.size()));
  a[8] = 1;  // non-resident, unnamed, no flags
  Common::StoreLe64(a + 0x18, needed - 1);
  Common::StoreLe16(a + 0x20, kNonResidentHeader);
  Common::StoreLe64(a + 0x28, needed * cb);
  Common::StoreLe64(a + 0x30, length);
  Common::StoreLe64(a + 0x38, length);
  std::memcpy(a + kNonResidentHeader, runs.Data(), size);
  list.bytes = std::move(bytes);
}

uint64_t NtfsResize::AllocateListCluster() {
  if (enlarge_) {
    // Larger clusters: a position no data cluster, held cluster or
    // metadata takes.
    const uint64_t c = enlarge_->placement->TakeFreeCluster();
    if (c == ~uint64_t{0})
      throw NTFSProcessor::FullCopyingRequired(OV_PLACE("AllocateBlockForAttrlist"));
    return c;
  }
  const ResizeZone& z = placement_->Zone();
  if (!listCursorsSet_) {
    const uint64_t metadata = mftBitmapClusters_ + dst_.logFileClusters_ + bitmapClusters_;
    listTail_ = std::max(MetadataPlace(metadata - 1) + 1, z.destinationEnd);
    listZoneCursor_ = z.fill == 0 ? z.destinationBase
                                  : placement_->BlockPlacement(z.destinationBase + z.fill - 1) + 1;
    listCursorsSet_ = true;
  }
  if (listTail_ < dst_.blockCount) return listTail_++;
  // A unit of the zone keeps its disk position: past the units the moved
  // data fills, it is free when the source cluster it lies in is (with
  // smaller clusters several units share one source cluster).
  const ScaledUsedMap& units = placement_->Units();
  while (listZoneCursor_ < z.destinationEnd) {
    const uint64_t p = listZoneCursor_++;
    const uint64_t u = p + z.sourceBase - z.destinationBase;
    if (u < units.Count() && !units.Get(u)) return p;
  }
  throw NTFSProcessor::FullCopyingRequired(OV_PLACE("AllocateBlockForAttrlist"));
}

void NtfsResize::MarkListClusters() {
  for (const ListPatch& patch : listPatches_) {
    for (uint64_t c : patch.clusters) destinationUsed_.Set(c, true);
    for (uint64_t c : patch.givenBack) destinationUsed_.Set(c, false);
  }
}

uint64_t NtfsResize::ListPatchSectors() const {
  uint64_t clusters = 0;
  for (const ListPatch& patch : listPatches_) clusters += patch.clusters.size();
  return clusters * dst_.sectorsPerBlock;
}

void NtfsResize::WriteListPatches() {
  const uint64_t cb = dst_.ClusterBytes();
  RawBuffer buffer;
  for (const ListPatch& patch : listPatches_) {
    if (patch.clusters.empty()) continue;
    buffer.Allocate(patch.data.size(), static_cast<uint32_t>(dst_.sectorSize));
    std::memcpy(buffer.Data(), patch.data.data(), patch.data.size());
    dst_.WriteBlockList(patch.clusters.data(), patch.data.size() / cb, buffer.Data());
  }
  dst_.progress.Advance(dst_.writtenSectors);
}

}  // namespace resizer::ntfs
