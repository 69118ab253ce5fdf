// Splitting a file whose rewritten runlists no longer fit its records: its
// attributes (runlists already rewritten for the destination) are cut into
// extents that fit an empty record, spread over the base record and as many
// extension records as needed, and tied together by a rebuilt resident
// attribute list. The new records are kept as patches and written after the
// copy; nothing reaches the destination before then.
//
// Not split here (the resize falls back to a layout that needs no split, or
// is refused): the MFT itself, a file whose attribute list is non-resident
// or would have to become so, and a file whose list names attributes its
// records do not hold.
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

// One attribute while a file is split: its bytes (length a multiple of 8),
// the index of the record it goes into and its instance there.
struct SplitNode {
  std::vector<uint8_t> bytes;
  uint64_t record = ~uint64_t{0};
  uint16_t instance = 0;
};

namespace {

// Runlists of a file being split may outgrow one record by far.
constexpr uint32_t kSplitRunlistLimit = 1u << 18;
constexpr uint32_t kListHeader = 24;
constexpr uint64_t kFirstFreeRecord = 24;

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

// Cuts a non-resident node into extents that each fit `room` bytes; a
// single run that fits no extent ends the split (it could make no
// progress).
std::vector<SplitNode> Resplit(const SplitNode& node, uint32_t room, uint64_t clusterCount) {
  const uint8_t* a = node.bytes.data();
  const uint32_t header = AttrMappingPairsOffset(a);
  if (room <= header + 1) NotSplittable("ResplitAttribute");
  const uint32_t limit = room - header;
  const auto runs = Runs(node, clusterCount);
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
  }
  if (vcn != AttrLastVcn(a) + 1) throw CorruptRunList(OV_PLACE("ResplitAttribute"));
  if (!current.empty() || out.empty()) close();
  return out;
}

}  // namespace

void NtfsResize::SplitFile(uint64_t v) {
  if (v == kRecordMft) NotSplittable("SplitFile");
  FileRecord base(src_, true);
  base.Load(v);
  if (!base.IsBase()) throw InvalidFileReference(OV_PLACE("SplitFile"));
  const uint32_t recordBytes = src_.RecordSize();
  const uint32_t firstAttribute = Common::LoadLe16(base.Data() + kRecFirstAttribute);
  const uint32_t room = (recordBytes - 8 - firstAttribute) & ~7u;
  std::vector<uint64_t> references = {MakeFileReference(v, base.Sequence())};
  std::vector<SplitNode> nodes;
  const uint8_t* list = base.FindAttr(kAttrAttributeList, 0, nullptr, 0);
  if (list != nullptr && AttrNonResident(list)) NotSplittable("SplitFile");
  if (list == nullptr) {
    pending_.Set(v, false);
    UpdateFileRecord(base, kSplitRunlistLimit);
    for (uint8_t* a = base.FirstAttribute(); AttrType(a) != kAttrEnd;
         a = FileRecord::NextAttribute(a))
      nodes.push_back(CopyAttribute(a));
  } else {
    CollectListedAttributes(base, references, nodes);
  }
  const uint64_t oldCount = references.size();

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
  if (total <= room) {
    for (SplitNode& n : nodes) n.record = 0;
  } else {
    needed = PlaceWithList(nodes, room);
  }
  TakeRecords(references, needed);
  WriteSplitRecords(base, references, oldCount, needed, nodes);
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

// Adds a resident attribute list after the leading attributes and places
// every node: the base record takes the attributes up to the list, the
// others go first-fit into the records. Returns the records needed.
uint64_t NtfsResize::PlaceWithList(std::vector<SplitNode>& nodes, uint32_t room) {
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
  std::vector<uint64_t> left(nodes.size(), room);
  for (SplitNode& n : nodes) {
    if (AttrType(n.bytes.data()) > kAttrAttributeList) continue;
    if (n.bytes.size() > left[0]) NotSplittable("SplitFile");  // the list would be non-resident
    n.record = 0;
    left[0] -= n.bytes.size();
  }
  uint64_t needed = 1;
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

// Takes free MFT records from 24 upward until the file owns `needed`.
void NtfsResize::TakeRecords(std::vector<uint64_t>& references, uint64_t needed) {
  if (references.size() >= needed) return;
  const uint64_t limit = std::min(src_.mftRecordCount_, mftBitmap_.Count());
  FileRecord probe(src_, false);
  RawBuffer raw;
  raw.Allocate(src_.RecordSize(), static_cast<uint32_t>(src_.sectorSize));
  for (uint64_t n = kFirstFreeRecord; references.size() < needed; ++n) {
    if (n >= limit) NotSplittable("SplitFile");
    if (mftBitmap_.Get(n)) continue;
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
                                   std::vector<SplitNode>& nodes) {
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
    uint8_t* e = listSplitNode->bytes.data() + kListHeader;
    for (const SplitNode& n : nodes) {
      if (&n == listSplitNode) continue;
      const uint8_t* a = n.bytes.data();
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
  }
}

}  // namespace resizer::ntfs
