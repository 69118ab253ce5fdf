// A resize into clusters `shrink` times smaller: every source cluster is
// `shrink` destination clusters (units), placed one by one, and each
// runlist and first VCN is counted in units.
//
// Compressed attributes cannot keep their compression: NTFS readers handle
// compression units of 16 clusters only, and the units of the source would
// be 16 × shrink clusters of the destination. Such an attribute is stored
// plain and sparse instead: a unit whose data clusters are followed by a
// sparse tail (a compressed unit) gets the tail as data clusters, taken
// from a pool of compact indexes that follows the data, and after the copy
// the unit is decompressed into its data clusters and the tail. Units that
// were wholly data stay as they are, holes stay holes. The pool is counted
// before the placement is chosen, in record order, so that every update of
// a record finds its tail clusters at the same place. On the source's own
// disk every such unit is decoded once while planning, so that corrupt
// data is refused before the volume is overwritten.
#include <algorithm>
#include <bit>
#include <vector>

#include "file/file_error.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/compression_units.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/lznt1.h"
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
uint32_t UnitClusters(const uint8_t* a) {
  const uint8_t exponent = AttrCompressionUnit(a);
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
  poolStarts_.clear();
  attributeTails_.clear();
  poolUnits_ = plainSectors_ = 0;
  const uint64_t s = rescale_.shrink;
  const uint64_t unitLimit = 65536 / src_.ClusterBytes();
  RawBuffer buffer;
  std::vector<uint8_t> plain;
  src_.WalkMftRecords(
      "ResizeBody", [&](FileRecord& record, uint64_t i, const NTFSProcessor::RecordChunk&) {
        if (i >= src_.pendingRecords_.Count() || !src_.pendingRecords_.Get(i)) return;
        uint64_t units = 0;
        for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
             a = FileRecord::NextAttribute(a)) {
          if (!Compressed(a)) continue;
          const uint32_t unit = UnitClusters(a);
          ForEachCompressionUnit(
              SourceRuns(src_, a), AttrFirstVcn(a), unit, [&](const CompressionUnitRuns& cu) {
                if (!Decompressed(cu)) return;
                // Only whole units of 8 to 64 KiB decompress.
                if (cu.clusters != unit || unit > unitLimit || unit * src_.ClusterBytes() < 8192)
                  throw ResizeImpossible(OV_PLACE("ResizeBody"));
                const uint64_t tail = (cu.clusters - cu.dataClusters) * s;
                units += tail;
                attributeTails_[KeyOf(record, a)] += tail;
                plainSectors_ += cu.clusters * src_.sectorsPerBlock;
                if (sameDisk_) CheckCompressedUnit(src_, cu, buffer, plain);
              });
        }
        if (units == 0) return;
        poolStarts_.push_back({i, poolUnits_});
        poolUnits_ += units;
      });
}

uint64_t NtfsResize::PoolStart(uint64_t record) const {
  const auto it = std::lower_bound(
      poolStarts_.begin(), poolStarts_.end(), record,
      [](const std::pair<uint64_t, uint64_t>& p, uint64_t n) { return p.first < n; });
  return it != poolStarts_.end() && it->first == record ? it->second : 0;
}

void NtfsResize::ShrinkRuns(FileRecord& record, uint8_t* a, PackedRunlist& runs, uint64_t* pool) {
  const uint64_t s = rescale_.shrink;
  const auto add = [&](uint64_t d, uint64_t m) {
    runs.Add(static_cast<int64_t>(d), static_cast<int64_t>(m));
  };
  const std::vector<EnlargeSourceTable::Run> old = SourceRuns(src_, a);
  if (!Compressed(a)) {
    for (const EnlargeSourceTable::Run& run : old) {
      if (run.lcn < 0)
        runs.Add(kSparseLcn, static_cast<int64_t>(run.length * s));
      else
        placement_->RemapRun(static_cast<uint64_t>(run.lcn) * s, run.length * s, add);
    }
  } else {
    ForEachCompressionUnit(
        old, AttrFirstVcn(a), UnitClusters(a), [&](const CompressionUnitRuns& cu) {
          for (const EnlargeSourceTable::Run& run : cu.data)
            placement_->RemapRun(static_cast<uint64_t>(run.lcn) * s, run.length * s, add);
          const uint64_t tail = (cu.clusters - cu.dataClusters) * s;
          if (tail == 0) return;
          if (cu.dataClusters == 0) {
            runs.Add(kSparseLcn, static_cast<int64_t>(tail));
            return;
          }
          placement_->PlaceRange(PoolBase() + *pool, tail, add);
          *pool += tail;
        });
  }
  // The header: VCNs in units; a compressed attribute becomes sparse, its
  // allocated count grown by the tails that became data.
  if (rescale_.planning && AttrType(a) == kAttrAttributeList && AttrNameLength(a) == 0)
    rescale_.listRecords.insert(record.BaseNumber());
  const uint64_t first = AttrFirstVcn(a), last = AttrLastVcn(a);
  Common::StoreLe64(a + kLowestVcnField, first * s);
  Common::StoreLe64(a + kHighestVcnField, (last + 1) * s - 1);
  if (!Compressed(a)) {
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
  if (first != 0 || AttrMappingPairsOffset(a) < kCompressedSizeField + 8) return;
  const auto tails = attributeTails_.find(KeyOf(record, a));
  if (tails == attributeTails_.end()) return;
  Common::StoreLe64(a + kCompressedSizeField, Common::LoadLe64(a + kCompressedSizeField) +
                                                  tails->second * dst_.ClusterBytes());
}

// After the copy every compressed unit's data lies at its destination
// clusters; it is read from there, decompressed and written over its data
// clusters and its tail. The records are read from the destination's MFT
// before they are rewritten, so their runs are still the source's.
void NtfsResize::WritePlainUnits() {
  if (poolStarts_.empty()) return;
  const uint64_t s = rescale_.shrink;
  const uint64_t cb = dst_.ClusterBytes();
  FileRecord record(dst_, false);
  RawBuffer buffer;
  std::vector<uint64_t> units;
  for (const auto& [number, start] : poolStarts_) {
    record.Load(number);
    uint64_t pool = start;
    for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
         a = FileRecord::NextAttribute(a)) {
      if (!Compressed(a)) continue;
      ForEachCompressionUnit(SourceRuns(src_, a), AttrFirstVcn(a), UnitClusters(a),
                             [&](const CompressionUnitRuns& cu) {
                               if (!Decompressed(cu)) return;
                               units.clear();
                               const auto take = [&](uint64_t d, uint64_t m) {
                                 for (uint64_t k = 0; k < m; ++k) units.push_back(d + k);
                               };
                               for (const EnlargeSourceTable::Run& run : cu.data)
                                 placement_->RemapRun(static_cast<uint64_t>(run.lcn) * s,
                                                      run.length * s, take);
                               const uint64_t tail = (cu.clusters - cu.dataClusters) * s;
                               placement_->PlaceRange(PoolBase() + pool, tail, take);
                               pool += tail;
                               const uint32_t bytes = static_cast<uint32_t>(units.size() * cb);
                               buffer.Allocate(bytes, static_cast<uint32_t>(dst_.sectorSize));
                               std::fill(buffer.Data(), buffer.Data() + bytes, 0);
                               dst_.ReadBlockList(units.data(), cu.dataClusters * s, buffer.Data());
                               Decompress(buffer.Data(), bytes);
                               dst_.WriteBlockList(units.data(), units.size(), buffer.Data());
                             });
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
