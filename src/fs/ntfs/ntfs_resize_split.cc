// Splitting a file whose rewritten runlists no longer fit its records: its
// attributes (runlists already rewritten for the destination) are cut into
// extents that fit an empty record, spread over the base record and as many
// extension records as needed, and tied together by a rebuilt attribute
// list. The new records and lists are kept as patches and written
// after the copy; nothing reaches the destination before then.
//
// A list too large for the base record is kept in clusters of its own
// (ntfs_resize_attrlist.cc). The MFT's own data is split too, with record
// 15 as its first extension record. Not split here (the resize falls back
// to a layout that needs no split, or is refused): a file whose list names
// attributes its records do not hold.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "fs/ntfs/packed_runlist.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

namespace {

// Runlists of a file being split may outgrow one record by far.
constexpr uint32_t kSplitRunlistLimit = 1u << 18;
constexpr uint32_t kListHeader = 24;
constexpr uint64_t kFirstFreeRecord = 24;
constexpr uint64_t kMftFirstExtension = 15;

[[noreturn]] void NotSplittable(const char* place) {
  throw NTFSProcessor::FullCopyingRequired(OV_PLACE(place));
}

SplitNode CopyAttribute(const uint8_t* a) {
  SplitNode n;
  const uint32_t length = AttrLength(a);
  n.bytes.assign(a, a + length);
  n.bytes.resize((length + 7) & ~7u, 0);
  Common::StoreLe32(n.bytes.data() + 4, static_cast<uint32_t>(n.bytes.size()));
  return n;
}

uint32_t EntryBytes(const SplitNode& n) {
  return (kListEntryMinimum + 2u * AttrNameLength(n.bytes.data()) + 7) & ~7u;
}

// The runs of a non-resident node, as (lcn, length) pairs.
std::vector<std::pair<int64_t, int64_t>> Runs(const SplitNode& n, uint64_t clusterCount) {
  const uint8_t* a = n.bytes.data();
  const uint32_t pairs = AttrMappingPairsOffset(a);
  Runlist runs(clusterCount, a + pairs, AttrLength(a) - pairs);
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t lcn = 0, length = 0;
  while (runs.GetRun(&lcn, &length)) out.emplace_back(lcn, length);
  return out;
}

// The encoded size of `runs`, or 0 when they do not fit `limit` bytes.
uint32_t EncodedSize(const std::vector<std::pair<int64_t, int64_t>>& runs, uint32_t limit,
                     PackedRunlist* out) {
  out->Reset();
  try {
    for (const auto& [lcn, length] : runs) out->Add(lcn, length);
    return out->Size();
  } catch (const NTFSProcessor::FullCopyingRequired&) {
    return 0;
  }
}

// The runs of `runs` with a run boundary at VCN `at` (counted from `first`).
std::vector<std::pair<int64_t, int64_t>> CutAt(std::vector<std::pair<int64_t, int64_t>> runs,
                                               uint64_t first, uint64_t at) {
  uint64_t vcn = first;
  for (size_t i = 0; i < runs.size(); ++i) {
    const uint64_t length = static_cast<uint64_t>(runs[i].second);
    if (vcn < at && at < vcn + length) {
      const int64_t head = static_cast<int64_t>(at - vcn);
      const int64_t lcn = runs[i].first;
      runs[i].second = head;
      runs.insert(
          runs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
          {lcn == kSparseLcn ? kSparseLcn : lcn + head, static_cast<int64_t>(length) - head});
      break;
    }
    vcn += length;
  }
  return runs;
}

// Cuts a non-resident node into extents that each fit `room` bytes, one of
// them ending exactly before VCN `vcnLimit` (all ones: none) unless its
// runs fill the room earlier; a single run that fits no extent ends the
// split (it could make no progress).
std::vector<SplitNode> Resplit(const SplitNode& node, uint32_t room, uint64_t clusterCount,
                               uint64_t vcnLimit = ~uint64_t{0}) {
  const uint8_t* a = node.bytes.data();
  const uint32_t header = AttrMappingPairsOffset(a);
  if (room <= header + 1) NotSplittable("ResplitAttribute");
  const uint32_t limit = room - header;
  const auto runs = CutAt(Runs(node, clusterCount), AttrFirstVcn(a), vcnLimit);
  std::vector<SplitNode> out;
  std::vector<std::pair<int64_t, int64_t>> current;
  PackedRunlist packed(limit);
  uint64_t start = AttrFirstVcn(a), vcn = start;
  const auto close = [&]() {
    const uint32_t size = EncodedSize(current, limit, &packed);
    if (size == 0) NotSplittable("ResplitAttribute");
    SplitNode extent;
    extent.bytes.assign(a, a + header);
    extent.bytes.resize((header + size + 7) & ~7u, 0);
    std::memcpy(extent.bytes.data() + header, packed.Data(), size);
    uint8_t* e = extent.bytes.data();
    Common::StoreLe32(e + 4, static_cast<uint32_t>(extent.bytes.size()));
    Common::StoreLe64(e + 0x10, start);
    Common::StoreLe64(e + 0x18, vcn - 1);
    out.push_back(std::move(extent));
    current.clear();
    start = vcn;
  };
  for (const auto& run : runs) {
    current.push_back(run);
    if (EncodedSize(current, limit, &packed) == 0) {
      current.pop_back();
      if (current.empty()) NotSplittable("ResplitAttribute");
      close();
      current.push_back(run);
    }
    vcn += static_cast<uint64_t>(run.second);
    if (vcn == vcnLimit) close();
  }
  if (vcn != AttrLastVcn(a) + 1) throw CorruptRunList(OV_PLACE("ResplitAttribute"));
  if (!current.empty() || out.empty()) close();
  return out;
}

bool IsUnnamedData(const SplitNode& n) {
  return AttrType(n.bytes.data()) == kAttrData && AttrNameLength(n.bytes.data()) == 0;
}

// Joins the MFT's data extents into one node, where the first one was.
void JoinMftData(std::vector<SplitNode>& nodes, uint64_t clusterCount) {
  size_t first = 0;
  while (first < nodes.size() && AttrType(nodes[first].bytes.data()) <= kAttrData &&
         !IsUnnamedData(nodes[first]))
    ++first;
  if (first == nodes.size() || !IsUnnamedData(nodes[first]) ||
      !AttrNonResident(nodes[first].bytes.data()) || AttrFirstVcn(nodes[first].bytes.data()) != 0)
    ThrowInternal("Internal error: strange MFT data attribute", OV_PLACE("SplitFile"));
  std::vector<std::pair<int64_t, int64_t>> runs;
  uint64_t vcn = 0;
  std::vector<SplitNode> rest;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i < first || !IsUnnamedData(nodes[i])) {
      rest.push_back(std::move(nodes[i]));
      continue;
    }
    const uint8_t* a = nodes[i].bytes.data();
    if (!AttrNonResident(a) || AttrFirstVcn(a) != vcn)
      throw CorruptRunList(OV_PLACE("ResplitAttribute"));
    for (const auto& run : Runs(nodes[i], clusterCount)) runs.push_back(run);
    vcn = AttrLastVcn(a) + 1;
    if (i == first) rest.push_back(std::move(nodes[i]));
  }
  PackedRunlist packed(kSplitRunlistLimit);
  for (const auto& [lcn, length] : runs) packed.Add(lcn, length);
  const uint32_t size = packed.Size();
  SplitNode& joined = rest[first];
  const uint32_t header = AttrMappingPairsOffset(joined.bytes.data());
  joined.bytes.resize((header + size + 7) & ~7u);
  std::memset(joined.bytes.data() + header, 0, joined.bytes.size() - header);
  std::memcpy(joined.bytes.data() + header, packed.Data(), size);
  Common::StoreLe32(joined.bytes.data() + 4, static_cast<uint32_t>(joined.bytes.size()));
  Common::StoreLe64(joined.bytes.data() + 0x18, vcn - 1);
  nodes = std::move(rest);
}

}  // namespace

void NtfsResize::SplitFile(uint64_t v) {
  FileRecord base(src_, true);
  base.Load(v);
  if (!base.IsBase()) throw InvalidFileReference(OV_PLACE("SplitFile"));
  const uint32_t recordBytes = src_.RecordSize();
  const uint32_t firstAttribute = Common::LoadLe16(base.Data() + kRecFirstAttribute);
  const uint32_t room = (recordBytes - 8 - firstAttribute) & ~7u;
  std::vector<uint64_t> references = {MakeFileReference(v, base.Sequence())};
  std::vector<SplitNode> nodes;
  const uint8_t* list = base.FindAttr(kAttrAttributeList, 0, nullptr, 0);
  const bool listInClusters = list != nullptr && AttrNonResident(list);
  if (listInClusters) {
    // The former list no longer counts; a new one is counted when written.
    File file(base);
    uint64_t& counted = dst_.indexStatistics_[6];
    counted -= std::min(counted, file.FragmentedListSectors());
  }
  if (list == nullptr) {
    pending_.Set(v, false);
    UpdateFileRecord(base, kSplitRunlistLimit);
    for (uint8_t* a = base.FirstAttribute(); AttrType(a) != kAttrEnd;
         a = FileRecord::NextAttribute(a))
      nodes.push_back(CopyAttribute(a));
  } else {
    CollectListedAttributes(base, references, nodes);
  }
  // The former list's clusters, in destination numbers now that the base
  // record is rewritten: reused by a new list or given back.
  const std::vector<uint64_t> oldList =
      listInClusters ? OldListClusters(base) : std::vector<uint64_t>{};
  const uint64_t oldCount = references.size();
  if (v == kRecordMft) SplitMftData(references, nodes, room);

  // Every extent must fit an empty record.
  std::vector<SplitNode> cut;
  for (SplitNode& n : nodes) {
    if (!AttrNonResident(n.bytes.data()) || n.bytes.size() <= room) {
      cut.push_back(std::move(n));
      continue;
    }
    for (SplitNode& e : Resplit(n, room, dst_.blockCount)) cut.push_back(std::move(e));
  }
  nodes = std::move(cut);
  uint64_t total = 0;
  for (const SplitNode& n : nodes) total += n.bytes.size();
  uint64_t needed = 1;
  ListPatch listPatch;
  if (total <= room) {
    for (SplitNode& n : nodes) n.record = 0;
    listPatch.givenBack = oldList;
  } else {
    needed = PlaceWithList(nodes, room, oldList, listPatch, v == kRecordMft);
  }
  TakeRecords(references, needed);
  WriteSplitRecords(base, references, oldCount, needed, nodes, listPatch);
  if (!listPatch.clusters.empty() || !listPatch.givenBack.empty())
    listPatches_.push_back(std::move(listPatch));
  // The new list names its extents in destination clusters already; the
  // revisit of lists after a change of cluster size must leave it alone.
  rescale_.listRecords.erase(v);
}

void NtfsResize::SplitMftData(std::vector<uint64_t>& references, std::vector<SplitNode>& nodes,
                              uint32_t room) {
  if (references.size() < 2) {
    FileRecord first(src_, false);
    first.Load(kMftFirstExtension);
    if (first.NeedsUpdate()) NotSplittable("SplitFile");
    if (pending_.Count() <= kMftFirstExtension || mftBitmap_.Count() <= kMftFirstExtension)
      InvalidBitmapIndex();
    pending_.Set(kMftFirstExtension, false);
    mftBitmap_.Set(kMftFirstExtension, true);
    references.push_back(MakeFileReference(kMftFirstExtension, first.Sequence()));
  }
  JoinMftData(nodes, dst_.blockCount);
  // The runs are in destination clusters by now (of any size), and so is
  // the end of the records up to the first extension record.
  const uint64_t records = std::max<uint64_t>(16, RecordNumber(references[1]) + 1);
  const uint64_t limit =
      (records * src_.sectorsPerRecord_ + dst_.sectorsPerBlock - 1) / dst_.sectorsPerBlock;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!IsUnnamedData(nodes[i])) continue;
    std::vector<SplitNode> extents = Resplit(nodes[i], room, dst_.blockCount, limit);
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
    nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(i),
                 std::make_move_iterator(extents.begin()), std::make_move_iterator(extents.end()));
    return;
  }
}

uint64_t NtfsResize::PlaceMftExtents(std::vector<SplitNode>& nodes, std::vector<uint64_t>& left) {
  uint64_t d = 0;
  for (SplitNode& n : nodes) {
    if (!IsUnnamedData(n) || d++ == 0) continue;
    const uint64_t r = d - 1;
    if (n.record != ~uint64_t{0} || r >= left.size() || n.bytes.size() > left[r])
      ThrowInternal("Internal error: failed to split mft data", OV_PLACE("SplitFile"));
    n.record = r;
    left[r] -= n.bytes.size();
  }
  return std::max<uint64_t>(1, d);
}

// Reads every record of a file with a resident list and copies the
// attributes the list names, in list order, with their runlists rewritten.
void NtfsResize::CollectListedAttributes(FileRecord& base, std::vector<uint64_t>& references,
                                         std::vector<SplitNode>& nodes) {
  std::vector<uint8_t> entries;
  {
    File file(base);
    entries.assign(file.List(), file.List() + file.ListLength());
    references = src_.BuildFileRecordList(file);
  }
  // The attributes are found by their first VCNs as rewritten.
  if (rescale_.Changes())
    RescaleListEntries(entries.data(), static_cast<uint32_t>(entries.size()), rescale_, true);
  const uint64_t self = MakeFileReference(base.Number(), base.Sequence());
  const auto at = std::find(references.begin(), references.end(), self);
  if (at == references.end()) throw InvalidFileReference(OV_PLACE("SplitFile"));
  references.erase(at);
  references.insert(references.begin(), self);
  std::vector<SplitNode> slots;
  std::vector<bool> filled;
  for (uint32_t pos = 0; pos < entries.size(); pos += EntryLength(entries.data() + pos)) {
    slots.emplace_back();
    filled.push_back(false);
  }
  FileRecord extension(src_, true);
  for (size_t k = 0; k < references.size(); ++k) {
    const uint64_t n = RecordNumber(references[k]);
    if (n >= pending_.Count()) InvalidBitmapIndex();
    pending_.Set(n, false);
    FileRecord* record = &base;
    if (k > 0) {
      extension.Load(n);
      extension.CheckFileRef(references[k]);
      if (extension.BaseReference() != self) throw InvalidFileReference(OV_PLACE("SplitFile"));
      record = &extension;
    }
    UpdateFileRecord(*record, kSplitRunlistLimit);
    uint32_t present = 0, found = 0;
    for (uint8_t* a = record->FirstAttribute(); AttrType(a) != kAttrEnd;
         a = FileRecord::NextAttribute(a))
      if (!(AttrType(a) == kAttrAttributeList && AttrNameLength(a) == 0)) ++present;
    size_t i = 0;
    for (uint32_t pos = 0; pos < entries.size(); pos += EntryLength(entries.data() + pos), ++i) {
      const uint8_t* entry = entries.data() + pos;
      if (RecordNumber(EntryReference(entry)) != n) continue;
      if (EntryType(entry) == kAttrAttributeList && EntryNameLength(entry) == 0) continue;
      const uint8_t* a = record->FindAttr(entry);
      if (a == nullptr || filled[i]) throw CorruptAttributeList(OV_PLACE("SplitFile"));
      slots[i] = CopyAttribute(a);
      filled[i] = true;
      ++found;
    }
    if (found != present) throw CorruptAttributeList(OV_PLACE("SplitFile"));
  }
  for (size_t i = 0; i < slots.size(); ++i)
    if (filled[i]) nodes.push_back(std::move(slots[i]));
}

// Adds an attribute list after the leading attributes and places every
// node: the base record takes the attributes up to the list, the others go
// first-fit into the records. A list that does not fit the base record
// beside them moves into clusters of its own. Returns the records needed.
uint64_t NtfsResize::PlaceWithList(std::vector<SplitNode>& nodes, uint32_t room,
                                   const std::vector<uint64_t>& oldList, ListPatch& listPatch,
                                   bool mft) {
  uint32_t listBytes = kListHeader;
  for (const SplitNode& n : nodes) listBytes += EntryBytes(n);
  listBytes = (listBytes + 7) & ~7u;
  SplitNode listSplitNode;
  listSplitNode.bytes.assign(listBytes, 0);
  uint8_t* l = listSplitNode.bytes.data();
  Common::StoreLe32(l, kAttrAttributeList);
  Common::StoreLe32(l + 4, listBytes);
  Common::StoreLe32(l + 0x10, listBytes - kListHeader);
  Common::StoreLe16(l + 0x14, kListHeader);
  size_t at = 0;
  while (at < nodes.size() && AttrType(nodes[at].bytes.data()) < kAttrAttributeList) ++at;
  nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(at), std::move(listSplitNode));
  SplitNode& listNode = nodes[at];
  std::vector<uint64_t> left(nodes.size(), room);
  for (bool placed = false; !placed;) {
    placed = true;
    left[0] = room;
    for (SplitNode& n : nodes) {
      // The MFT's first data extent lies in the base record, where the MFT
      // is found before any other record can be read.
      const bool first = mft && IsUnnamedData(n) && AttrFirstVcn(n.bytes.data()) == 0;
      if (AttrType(n.bytes.data()) > kAttrAttributeList && !first) continue;
      if (n.bytes.size() <= left[0]) {
        n.record = 0;
        left[0] -= n.bytes.size();
        continue;
      }
      if (AttrNonResident(listNode.bytes.data()))
        ThrowInternal("Internal error: attribute list runlist overflowed", OV_PLACE("SplitFile"));
      MakeListNonResident(listNode, oldList, listPatch);
      placed = false;
      break;
    }
  }
  if (!AttrNonResident(listNode.bytes.data())) listPatch.givenBack = oldList;
  uint64_t needed = 1;
  if (mft) needed = PlaceMftExtents(nodes, left);
  for (SplitNode& n : nodes) {
    if (n.record != ~uint64_t{0}) continue;
    uint64_t r = 0;
    while (left[r] < n.bytes.size()) ++r;
    n.record = r;
    left[r] -= n.bytes.size();
    needed = std::max(needed, r + 1);
  }
  return needed;
}

// Takes free MFT records from 24 upward until the file owns `needed`; one
// more free record must remain after them, else the split is refused before
// any record is marked.
void NtfsResize::TakeRecords(std::vector<uint64_t>& references, uint64_t needed) {
  if (references.size() >= needed) return;
  const uint64_t limit = std::min(src_.mftRecordCount_, mftBitmap_.Count());
  std::vector<uint64_t> taken;
  for (uint64_t n = kFirstFreeRecord; taken.size() <= needed - references.size(); ++n) {
    if (n >= limit) NotSplittable("SplitFile");
    if (!mftBitmap_.Get(n)) taken.push_back(n);
  }
  taken.pop_back();
  RawBuffer raw;
  raw.Allocate(src_.RecordSize(), static_cast<uint32_t>(src_.sectorSize));
  for (uint64_t n : taken) {
    mftBitmap_.Set(n, true);
    src_.ReadFileRecord(raw.Data(), n);
    uint16_t sequence = static_cast<uint16_t>(n);
    if (std::memcmp(raw.Data(), "FILE", 4) == 0)
      sequence = static_cast<uint16_t>(Common::LoadLe16(raw.Data() + kRecSequence) + 1);
    if (sequence == 0) sequence = 1;
    references.push_back(MakeFileReference(n, sequence));
  }
  std::sort(references.begin() + 1, references.end(),
            [](uint64_t a, uint64_t b) { return RecordNumber(a) < RecordNumber(b); });
}

// Builds the records of the split file (and gives up those it no longer
// needs) as patches; the list entries get the instances and references of
// the records their attributes went to.
void NtfsResize::WriteSplitRecords(FileRecord& base, std::vector<uint64_t>& references,
                                   uint64_t oldCount, uint64_t needed,
                                   std::vector<SplitNode>& nodes, ListPatch& listPatch) {
  // Extension records reused from before the split get a new sequence
  // number, so that nothing still naming their old contents matches them.
  for (uint64_t k = 1; k < std::min<uint64_t>(oldCount, needed); ++k) {
    const uint64_t n = RecordNumber(references[k]);
    if (n <= 15) continue;
    uint16_t sequence = static_cast<uint16_t>(SequenceNumber(references[k]) + 1);
    if (sequence == 0) sequence = 1;
    references[k] = MakeFileReference(n, sequence);
  }
  std::vector<uint16_t> counters(needed, 0);
  SplitNode* listSplitNode = nullptr;
  for (SplitNode& n : nodes) {
    n.instance = counters[n.record]++;
    Common::StoreLe16(n.bytes.data() + 0x0E, n.instance);
    if (AttrType(n.bytes.data()) == kAttrAttributeList && AttrNameLength(n.bytes.data()) == 0)
      listSplitNode = &n;
  }
  if (listSplitNode != nullptr) {
    const bool inClusters = AttrNonResident(listSplitNode->bytes.data());
    uint8_t* e = inClusters ? listPatch.data.data() : listSplitNode->bytes.data() + kListHeader;
    bool laterExtents = false;
    for (const SplitNode& n : nodes) {
      if (&n == listSplitNode) continue;
      const uint8_t* a = n.bytes.data();
      laterExtents = laterExtents || AttrFirstVcn(a) != 0;
      const uint32_t length = EntryBytes(n);
      std::memset(e, 0, length);
      Common::StoreLe32(e, AttrType(a));
      Common::StoreLe16(e + 4, static_cast<uint16_t>(length));
      e[6] = AttrNameLength(a);
      e[7] = kListEntryMinimum;
      Common::StoreLe64(e + 8, AttrFirstVcn(a));
      Common::StoreLe64(e + 0x10, references[n.record]);
      Common::StoreLe16(e + 0x18, n.instance);
      if (AttrNameLength(a) != 0)
        std::memcpy(e + kListEntryMinimum, a + Common::LoadLe16(a + 0x0A), 2u * AttrNameLength(a));
      e += length;
    }
    // The destination's count of list sectors whose entries name later
    // extents, which a change of cluster size rewrites.
    if (inClusters && laterExtents) {
      const uint64_t ss = static_cast<uint32_t>(dst_.sectorSize);
      dst_.indexStatistics_[6] += (AttrDataSize(listSplitNode->bytes.data()) + ss - 1) / ss;
    }
  }
  FileRecord record(src_, false);
  for (uint64_t k = 0; k < std::max(needed, oldCount); ++k) {
    const uint64_t n = RecordNumber(references[k]);
    if (n >= pending_.Count()) InvalidBitmapIndex();
    pending_.Set(n, false);
    record.Init(n, &base);
    uint8_t* r = record.Data();
    Common::StoreLe16(r + kRecSequence, SequenceNumber(references[k]));
    if (k >= needed) {
      // No longer part of the file: a free record.
      if (n <= 15)
        ThrowInternal("Internal error: standard record is extension record",
                      OV_PLACE("AddFileRecordPatches"));
      Common::StoreLe16(r + kRecFlags, 0);
      Common::StoreLe64(r + kRecBaseReference, 0);
      mftBitmap_.Set(n, false);
    } else {
      if (k > 0) {
        Common::StoreLe64(r + kRecBaseReference, references[0]);
        Common::StoreLe16(r + 0x12, 0);
        Common::StoreLe16(r + kRecFlags, kRecFlagInUse);
      }
      uint16_t nextId = 0;
      for (const SplitNode& node : nodes) {
        if (node.record != k) continue;
        uint8_t* end = r + record.BytesInUse() - 8;
        uint8_t* a = record.ResizeAttribute(end, static_cast<uint32_t>(node.bytes.size()), true);
        std::memcpy(a, node.bytes.data(), node.bytes.size());
        nextId = static_cast<uint16_t>(node.instance + 1);
      }
      Common::StoreLe16(r + kRecNextAttributeId, nextId);
    }
    RecordPatch patch;
    patch.number = n;
    patch.image.resize(src_.RecordSize());
    record.Save(patch.image.data());
    patches_.push_back(std::move(patch));
    patched_.Set(n, true);
  }
}

}  // namespace resizer::ntfs
