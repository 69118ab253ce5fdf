// Filling the source block table from the MFT (see enlarge_source_fill.h).
#include "fs/ntfs/enlarge_source_fill.h"

#include <algorithm>
#include <functional>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

namespace {

// Walks the pending base records of the MFT and feeds the runs of their non-resident attributes
// into the source block table. Filler finds an attribute's first extent in the record itself or
// through its attribute list, and Attribute() then asks a callback for the extents that follow, in
// VCN order. The table keeps the state of one attribute at a time, so BeginAttribute(), the
// AddExtent() calls and FinishAttribute() must not be mixed between attributes. Two lists of
// exceptions are collected on the way and sorted at the end, which the Find functions rely on.
constexpr uint16_t kCompressedOrSparse = kAttrFlagCompressionMask | kAttrFlagSparse;
constexpr uint32_t kCompressedSizeField = 0x40;

// The streams the resize writes anew, whose clusters the control-structure
// read already left out of the cluster bitmap.
bool RebuiltStream(uint64_t base, uint32_t type, const char16_t* name, uint32_t nameLength) {
  if (base == kRecordMft) return type == kAttrBitmap && nameLength == 0;
  if (base == kRecordLogFile || base == kRecordBitmap) return type == kAttrData && nameLength == 0;
  if (base == kRecordBadClus) return type == kAttrData && NamesEqual(name, nameLength, u"$Bad", 4);
  return false;
}

// The field exists only in the longer attribute header, which shows in mapping pairs that start at
// 0x48 or later; a shorter header gives 0.
uint64_t CompressedSize(const uint8_t* a) {
  return AttrMappingPairsOffset(a) >= kCompressedSizeField + 8
             ? Common::LoadLe64(a + kCompressedSizeField)
             : 0;
}

// Sorts records named by (record, instance) and finds one of them.
template <typename T>
void SortByRecord(std::vector<T>& v) {
  std::sort(v.begin(), v.end(), [](const T& a, const T& b) {
    return a.record != b.record ? a.record < b.record : a.instance < b.instance;
  });
}

// A binary search, so `v` must have been through SortByRecord(). The result points into the vector
// and lasts only as long as its elements stay where they are.
template <typename T>
const T* FindByRecord(const std::vector<T>& v, uint64_t record, uint16_t instance) {
  auto it =
      std::lower_bound(v.begin(), v.end(), std::make_pair(record, instance),
                       [](const T& a, std::pair<uint64_t, uint16_t> k) {
                         return a.record != k.first ? a.record < k.first : a.instance < k.second;
                       });
  return it != v.end() && it->record == record && it->instance == instance ? &*it : nullptr;
}

// The extent of an attribute that starts at a VCN, and the record holding it.
using NextExtent = std::function<const uint8_t*(uint64_t vcn, uint64_t* holder)>;

// Holds the output and a run buffer that is reused from extent to extent; one object serves all
// the records of a fill.
class Filler {
 public:
  Filler(NTFSProcessor& source, EnlargeSource& out) : source_(source), out_(out) {}

  // One attribute from its first extent; `next` finds the extent that
  // starts at a VCN. With `listed`, a compressed or sparse attribute may
  // get a compressed-size record under (record, instance).
  void Attribute(const uint8_t* first, const NextExtent& next, bool listed, uint64_t record,
                 uint16_t instance) {
    EnlargeSourceTable& table = *out_.table;
    table.BeginAttribute(source_.GetCompressionUnit(first));
    const bool counted = listed && (AttrFlags(first) & kCompressedOrSparse) != 0;
    const uint64_t clusterBytes = source_.ClusterBytes();
    uint64_t expected = CompressedSize(first) / clusterBytes;
    const uint64_t end = AttrAllocatedSize(first) / clusterBytes;
    Extent(first);
    if (counted) {
      // What the rescaling of the first extent alone will assume.
      const uint64_t w = table.Ratio();
      // With w = 4, a compressed size of 20 source clusters and a first extent that filled 8
      // slots, 6 of them with data, rest is 14 and the estimate is 4 + 2 = 6 destination clusters.
      // It must be worked out before further extents are added, because the slot counts grow with
      // them.
      const uint64_t rest = expected - std::min(expected, table.AttributeNonGapSlots());
      expected = (rest + w - 1) / w + (table.AttributeSlots() + w - 1) / w;
    }
    // For an empty attribute the last VCN is all ones, so vcn wraps to 0 and an allocated size of
    // 0 ends the loop at once.
    for (uint64_t vcn = AttrLastVcn(first) + 1; vcn < end;) {
      uint64_t holder = 0;
      const uint8_t* a = next(vcn, &holder);
      // An extent that ends before `vcn` (an empty one) would be found again.
      if (a == nullptr || AttrLastVcn(a) + 1 <= vcn)
        throw CorruptRunList(OV_PLACE("FillSrcBlockTable"));
      // Must be asked before Extent(a), which moves the table's VCN on and may begin another unit.
      if (const uint64_t unit = table.OpenUnitSource(); unit != ~uint64_t{0})
        out_.cutUnits.push_back({holder, AttrId(a), unit});
      Extent(a);
      vcn = AttrLastVcn(a) + 1;
    }
    table.FinishAttribute();
    // Compared only after FinishAttribute(), whose padding completes the last destination cluster.
    if (counted && table.AttributeClusters() != expected)
      out_.compressedSizes.push_back({record, instance, table.AttributeClusters()});
  }

  void Record(FileRecord& record) {
    const uint8_t* list = record.FindAttr(kAttrAttributeList, 0, nullptr, 0);
    if (list == nullptr)
      Unlisted(record);
    else
      Listed(record, list);
  }

 private:
  // Turns the mapping pairs into runs, with -1 as the LCN of a sparse one, and leaves it to the
  // table to check that they cover exactly the extent's VCN range.
  void Extent(const uint8_t* a) {
    if (!AttrNonResident(a))
      ThrowInternal("Internal error: non-resident attribute expected #1",
                    OV_PLACE("FillTableFromAttr"));
    runs_.clear();
    Runlist runs(source_, a);
    int64_t lcn, length;
    while (runs.GetRun(&lcn, &length))
      runs_.push_back({lcn < 0 ? -1 : lcn, static_cast<uint64_t>(length)});
    out_.table->AddExtent(AttrFirstVcn(a), AttrLastVcn(a), runs_);
  }

  void Unlisted(FileRecord& record) {
    for (uint8_t* a = record.FirstAttribute(); AttrType(a) != kAttrEnd;
         a = FileRecord::NextAttribute(a)) {
      // An extent with a later first VCN is skipped here because Attribute() reaches it through
      // the callback; taking it twice would make the table throw.
      if (!AttrNonResident(a) || AttrFirstVcn(a) != 0) continue;
      const AttrNameCopy name(a);
      const uint32_t type = AttrType(a);
      if (RebuiltStream(record.Number(), type, name.units, name.length)) continue;
      // With `listed` false no compressed-size record is made, so the two zeros are not used.
      Attribute(
          a,
          [&](uint64_t vcn, uint64_t* holder) {
            *holder = record.Number();
            return record.FindAttr(type, vcn, name.units, name.length);
          },
          false, 0, 0);
    }
  }

  void Listed(FileRecord& record, const uint8_t* list) {
    if (AttrNonResident(list)) {
      // The callback finds nothing, so an attribute list whose first extent does not cover its
      // allocated size is reported as a corrupt run list.
      Attribute(
          list, [](uint64_t, uint64_t*) -> const uint8_t* { return nullptr; }, false, 0, 0);
    }
    File file(record);
    for (uint32_t pos = 0; pos < file.ListLength(); pos += EntryLength(file.List() + pos)) {
      const uint8_t* e = file.List() + pos;
      const uint32_t type = EntryType(e);
      char16_t name[256];
      const uint32_t nameLength = EntryNameLength(e);
      EntryName(e, name);
      // The unnamed attribute list was handled above, and its clusters may be referenced only
      // once.
      if (EntryFirstVcn(e) != 0 || (type == kAttrAttributeList && nameLength == 0) ||
          RebuiltStream(record.Number(), type, name, nameLength))
        continue;
      FileRecord* holder = nullptr;
      const uint8_t* a = file.FindAttr(&holder, type, 0, name, nameLength);
      if (a == nullptr) throw CorruptAttributeList(OV_PLACE("FillSrcBlockTable"));
      if (!AttrNonResident(a)) continue;
      // Taken from the list entry, this names the record that holds the first extent, which need
      // not be the base record; it becomes the key for FindCompressedSize().
      const uint64_t firstRecord = RecordNumber(EntryReference(e));
      Attribute(
          a,
          [&](uint64_t vcn, uint64_t* holder) -> const uint8_t* {
            FileRecord* h = nullptr;
            const uint8_t* extent = file.FindAttr(&h, type, vcn, name, nameLength);
            if (h != nullptr) *holder = h->Number();
            return extent;
          },
          true, firstRecord, EntryAttributeId(e));
    }
  }

  NTFSProcessor& source_;
  EnlargeSource& out_;
  std::vector<EnlargeSourceTable::Run> runs_;
};

}  // namespace

EnlargeSource FillSrcBlockTable(NTFSProcessor& source, uint32_t ratio,
                                uint64_t destinationClusterBytes, uint64_t capacity) {
  EnlargeSource out;
  out.table = std::make_unique<EnlargeSourceTable>(
      source.ClusterBitmap(), ratio, source.ClusterBytes(), destinationClusterBytes, capacity);
  Filler filler(source, out);
  FileRecord record(source, false);
  const Bitmap& pending = source.PendingRecords();
  for (uint64_t n = 0; n < source.MftRecordCount() && n < pending.Count(); ++n) {
    if (!pending.Get(n)) continue;
    // Once a filter is set, a record number beyond the end of its bitmap counts as filtered out.
    if (source.FileFilterSet() &&
        (n >= source.FilterBitmap().Count() || !source.FilterBitmap().Get(n)))
      continue;
    record.Load(n);
    // Extension records are passed over, as their attributes are reached through the list in the
    // base record.
    if (!record.IsBase() || !record.NeedsUpdate()) continue;
    filler.Record(record);
  }
  // Throws if a cluster marked used in the source bitmap was claimed by no attribute, so a stream
  // skipped above must not have its clusters in that bitmap.
  out.table->CheckAllReferenced();
  SortByRecord(out.compressedSizes);
  SortByRecord(out.cutUnits);
  return out;
}

const CompressedSizeRecord* FindCompressedSize(const std::vector<CompressedSizeRecord>& sizes,
                                               uint64_t record, uint16_t instance) {
  return FindByRecord(sizes, record, instance);
}

uint64_t FindCutUnit(const std::vector<CutUnitRecord>& cuts, uint64_t record, uint16_t instance) {
  const CutUnitRecord* cut = FindByRecord(cuts, record, instance);
  return cut != nullptr ? cut->unitSource : ~uint64_t{0};
}

}  // namespace resizer::ntfs
