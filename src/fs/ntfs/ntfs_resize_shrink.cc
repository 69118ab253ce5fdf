// A resize into clusters `shrink` times smaller: every source cluster is
// `shrink` destination clusters (units), placed one by one, and each
// runlist and first VCN is counted in units.
//
// Compressed attributes cannot keep their compression: NTFS readers handle
// compression units of 16 clusters only, and the units of the source would
// be 16 × shrink clusters of the destination. Such an attribute is stored
// plain and sparse instead: a unit whose data clusters are followed by a
// sparse tail (a compressed unit) takes 16 × shrink clusters from a pool
// of compact indexes that follows the data, consecutive units of a file
// consecutive clusters, so that its runlist stays short. The compressed
// data is copied with the other data, then decompressed into the pool, and
// the clusters it was copied to are free in the destination. Units that
// were wholly data stay as they are, holes stay holes. The pool is laid
// out before the placement is chosen, by attribute, over all extents (a
// unit may be cut between two). On the source's own
// disk every such unit is decoded once while planning, so that corrupt
// data is refused before the volume is overwritten.
#include <algorithm>
#include <bit>
#include <vector>

#include "file/file_error.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/attribute_runs.h"
#include "fs/ntfs/compression_units.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "fs/ntfs/packed_runlist.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

namespace {

constexpr uint32_t kLowestVcnField = 0x10;
constexpr uint32_t kHighestVcnField = 0x18;
constexpr uint32_t kFlagsField = 0x0C;
constexpr uint32_t kCompressionUnitField = 0x22;
constexpr uint32_t kCompressedSizeField = 0x40;

bool Compressed(const uint8_t* a) {
  return AttrNonResident(a) && (AttrFlags(a) & kAttrFlagCompressionMask) != 0;
}

// The unit of a compressed extent; later extents may leave the field empty.
// The field is a byte of the record: past 2^7 clusters no unit decompresses
// (NTFSProcessor::GetCompressionUnit), and the shift must stay in range.
uint32_t UnitClusters(const uint8_t* a) {
  const uint8_t exponent = AttrCompressionUnit(a);
  if (exponent > 7) throw ResizeImpossible(OV_PLACE("ResizeBody"));
  return 1u << (exponent != 0 ? exponent : 4);
}

std::vector<EnlargeSourceTable::Run> SourceRuns(NTFSProcessor& source, const uint8_t* a) {
  std::vector<EnlargeSourceTable::Run> runs;
  Runlist decoder(source, a);
  int64_t lcn, length;
  while (decoder.GetRun(&lcn, &length))
    runs.push_back({lcn < 0 ? -1 : lcn, static_cast<uint64_t>(length)});
  return runs;
}

bool Decompressed(const CompressionUnitRuns& cu) {
  return cu.dataClusters != 0 && cu.dataClusters != cu.clusters;
}

// Decodes one compressed unit of the source without keeping it: corrupt
// data must end a resize on its own disk before anything is overwritten.
void CheckCompressedUnit(NTFSProcessor& source, const CompressionUnitRuns& cu, RawBuffer& buffer,
                         std::vector<uint8_t>& plain) {
  const uint64_t cb = source.ClusterBytes();
  const uint64_t bytes = cu.clusters * cb;
  buffer.Allocate(bytes, static_cast<uint32_t>(source.sectorSize));
  std::fill(buffer.Data(), buffer.Data() + bytes, 0);
  uint64_t at = 0;
  for (const EnlargeSourceTable::Run& run : cu.data) {
    source.Read(static_cast<uint64_t>(run.lcn) * source.sectorsPerBlock,
                run.length * source.sectorsPerBlock, buffer.Data() + at);
    at += run.length * cb;
  }
  plain.resize(bytes);
  if (const char* failed = LznT1Decode(plain, {buffer.Data(), bytes}))
    throw MakeCorruptedError(OV_PLACE("ResizeBody"), failed);
}

}  // namespace

NtfsResize::AttributeKey NtfsResize::KeyOf(FileRecord& record, const uint8_t* a) {
  const AttrNameCopy name(a);
  return {record.BaseNumber(), AttrType(a), std::u16string(name.units, name.length)};
}

void NtfsResize::PlanPlainUnits() {
  plainUnits_.clear();
  poolUnits_ = plainSectors_ = 0;
  src_.WalkMftRecords(
      "ResizeBody", [&](FileRecord& record, uint64_t i, const NTFSProcessor::RecordChunk&) {
        if (i >= src_.pendingRecords_.Count() || !src_.pendingRecords_.Get(i) || !record.IsBase())
          return;
        File file(record);
        if (!file.HasList()) {
          for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
               a = FileRecord::NextAttribute(a))
            if (Compressed(a) && AttrFirstVcn(a) == 0) PlanPlainAttribute(record, file, a);
          return;
        }
        for (uint32_t pos = 0; pos < file.ListLength(); pos += EntryLength(file.List() + pos)) {
          const uint8_t* e = file.List() + pos;
          if (EntryFirstVcn(e) != 0) continue;
          char16_t name[256];
          EntryName(e, name);
          FileRecord* holder = nullptr;
          const uint8_t* a = file.FindAttr(&holder, EntryType(e), 0, name, EntryNameLength(e));
          if (a != nullptr && Compressed(a)) PlanPlainAttribute(record, file, a);
        }
      });
}

// The compressed units of one attribute, through all its extents (a unit
// may be cut between two of them), each given its tail in the pool.
void NtfsResize::PlanPlainAttribute(FileRecord& base, File& file, const uint8_t* first) {
  const uint64_t s = rescale_.shrink;
  const uint32_t unit = UnitClusters(first);
  const AttrNameCopy name(first);
  std::vector<EnlargeSourceTable::Run> runs;
  ForEachRun(src_, file, AttrType(first), name.units, name.length,
             [&](uint64_t, int64_t lcn, uint64_t length) {
               runs.push_back({lcn < 0 ? -1 : lcn, length});
             });
  std::vector<PlainUnit> units;
  RawBuffer buffer;
  std::vector<uint8_t> plain;
  ForEachCompressionUnit(runs, 0, unit, [&](const CompressionUnitRuns& cu) {
    if (!Decompressed(cu)) return;
    // Only whole units of 8 to 64 KiB decompress.
    const uint64_t bytes = cu.clusters * src_.ClusterBytes();
    if (cu.clusters != unit || bytes < 8192 || bytes > 65536)
      throw ResizeImpossible(OV_PLACE("ResizeBody"));
    if (sameDisk_) CheckCompressedUnit(src_, cu, buffer, plain);
    units.push_back({cu.firstVcn / unit, poolUnits_, cu.clusters, cu.dataClusters, cu.data});
    poolUnits_ += cu.clusters * s;
    plainSectors_ += cu.clusters * src_.sectorsPerBlock;
  });
  if (!units.empty()) plainUnits_[KeyOf(base, first)] = std::move(units);
}

void NtfsResize::ShrinkRuns(FileRecord& record, uint8_t* a, PackedRunlist& runs) {
  const uint64_t s = rescale_.shrink;
  const auto add = [&](uint64_t d, uint64_t m) {
    runs.Add(static_cast<int64_t>(d), static_cast<int64_t>(m));
  };
  const bool compressed = Compressed(a);
  // Only a compressed attribute's runs are cut into units.
  const uint64_t unit = compressed ? UnitClusters(a) : 1;
  const std::vector<PlainUnit>* plainUnits = nullptr;
  if (compressed) {
    const auto it = plainUnits_.find(KeyOf(record, a));
    if (it != plainUnits_.end()) plainUnits = &it->second;
  }
  // The unit stored plain whose index is c; null when there is none.
  const auto plainUnit = [&](uint64_t c) -> const PlainUnit* {
    if (plainUnits == nullptr) return nullptr;
    const auto it =
        std::lower_bound(plainUnits->begin(), plainUnits->end(), c,
                         [](const PlainUnit& u, uint64_t index) { return u.index < index; });
    return it != plainUnits->end() && it->index == c ? &*it : nullptr;
  };
  // A unit stored plain lies whole in the pool; the rest keeps its runs.
  uint64_t vcn = AttrFirstVcn(a);
  for (const EnlargeSourceTable::Run& run : SourceRuns(src_, a)) {
    for (const uint64_t end = vcn + run.length; vcn < end;) {
      const uint64_t c = vcn / unit;
      const uint64_t stop = plainUnits == nullptr ? end : std::min(end, (c + 1) * unit);
      const uint64_t n = (stop - vcn) * s;
      if (const PlainUnit* u = plainUnit(c))
        placement_->PlaceRange(PoolBase() + u->pool + (vcn - c * unit) * s, n, add);
      else if (run.lcn < 0)
        runs.Add(kSparseLcn, static_cast<int64_t>(n));
      else
        placement_->RemapRun((static_cast<uint64_t>(run.lcn) + (vcn - (end - run.length))) * s, n,
                             add);
      vcn = stop;
    }
  }
  // The header: VCNs in units; a compressed attribute becomes sparse, its
  // allocated count grown by the tails that became data.
  if (rescale_.planning && AttrType(a) == kAttrAttributeList && AttrNameLength(a) == 0)
    rescale_.listRecords.insert(record.BaseNumber());
  const uint64_t first = AttrFirstVcn(a), last = AttrLastVcn(a);
  Common::StoreLe64(a + kLowestVcnField, first * s);
  Common::StoreLe64(a + kHighestVcnField, (last + 1) * s - 1);
  if (!compressed) {
    // A sparse attribute keeps the bytes of its allocation unit.
    if (a[kCompressionUnitField] != 0)
      a[kCompressionUnitField] =
          static_cast<uint8_t>(a[kCompressionUnitField] + std::countr_zero(s));
    return;
  }
  a[kCompressionUnitField] = 0;
  Common::StoreLe16(
      a + kFlagsField,
      static_cast<uint16_t>((AttrFlags(a) & ~kAttrFlagCompressionMask) | kAttrFlagSparse));
  if (first != 0 || AttrMappingPairsOffset(a) < kCompressedSizeField + 8 || plainUnits == nullptr)
    return;
  uint64_t tails = 0;
  for (const PlainUnit& u : *plainUnits) tails += (u.clusters - u.dataClusters) * s;
  Common::StoreLe64(a + kCompressedSizeField,
                    Common::LoadLe64(a + kCompressedSizeField) + tails * dst_.ClusterBytes());
}

// The destination clusters the compressed data of the units stored plain
// was copied to, which the pool's clusters replace.
void NtfsResize::ForEachPlainSource(
    const std::function<void(const PlainUnit&, uint64_t, uint64_t)>& visit) const {
  const uint64_t s = rescale_.shrink;
  for (const auto& [key, list] : plainUnits_)
    for (const PlainUnit& u : list)
      for (const EnlargeSourceTable::Run& run : u.data)
        placement_->RemapRun(static_cast<uint64_t>(run.lcn) * s, run.length * s,
                             [&](uint64_t d, uint64_t m) { visit(u, d, m); });
}

void NtfsResize::FreePlainSources() {
  ForEachPlainSource([&](const PlainUnit&, uint64_t d, uint64_t m) {
    destinationUsed_.SetRange(d, d + m, false);
    dst_.freeBlocks += m;
  });
}

// After the copy every compressed unit's data lies at its destination
// clusters; it is read from there, decompressed and written whole into
// its clusters of the pool.
void NtfsResize::WritePlainUnits() {
  const uint64_t s = rescale_.shrink;
  const uint64_t cb = dst_.ClusterBytes();
  RawBuffer buffer;
  std::vector<uint64_t> from, to;
  for (const auto& [key, list] : plainUnits_) {
    for (const PlainUnit& u : list) {
      from.clear();
      to.clear();
      for (const EnlargeSourceTable::Run& run : u.data)
        placement_->RemapRun(static_cast<uint64_t>(run.lcn) * s, run.length * s,
                             [&](uint64_t d, uint64_t m) {
                               for (uint64_t k = 0; k < m; ++k) from.push_back(d + k);
                             });
      placement_->PlaceRange(PoolBase() + u.pool, u.clusters * s, [&](uint64_t d, uint64_t m) {
        for (uint64_t k = 0; k < m; ++k) to.push_back(d + k);
      });
      const uint32_t bytes = static_cast<uint32_t>(to.size() * cb);
      buffer.Allocate(bytes, static_cast<uint32_t>(dst_.sectorSize));
      std::fill(buffer.Data(), buffer.Data() + bytes, 0);
      dst_.ReadBlockList(from.data(), from.size(), buffer.Data());
      Decompress(buffer.Data(), bytes);
      dst_.WriteBlockList(to.data(), to.size(), buffer.Data());
    }
  }
}

// Source units [u, u + n) of a batch, read in runs of consecutive units.
void NtfsResize::ReadUnits(const uint64_t* units, uint64_t n, uint8_t* data) {
  const uint64_t r = dst_.sectorsPerBlock;
  const uint64_t bytes = r * static_cast<uint32_t>(src_.sectorSize);
  for (uint64_t i = 0; i < n;) {
    uint64_t j = i + 1;
    while (j < n && units[j] == units[j - 1] + 1) ++j;
    src_.Read(units[i] * r, (j - i) * r, data + i * bytes);
    i = j;
  }
}

}  // namespace resizer::ntfs
