// Per-attribute checks and callbacks of the MFT walk: names and link
// counts, file-data statistics, attribute lists, compression units, and the
// list of records that make up a file.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/byte_order.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

const uint8_t* NTFSProcessor::CheckedFileName(const uint8_t* attribute, const char* place) const {
  if (AttrNonResident(attribute) || AttrValueLength(attribute) < kFileNameMinimum)
    throw CorruptFileRecord(OV_PLACE(place));
  const uint8_t* value = attribute + AttrValueOffset(attribute);
  if (AttrValueLength(attribute) < kFileNameMinimum + 2u * value[0x40])
    throw CorruptFileRecord(OV_PLACE(place));
  if (RecordNumber(Common::LoadLe64(value)) >= mftRecordCount_)
    throw InvalidFileReference(OV_PLACE(place));
  return value;
}

bool NTFSProcessor::NoteExtendFile(const uint8_t* value, uint64_t recordNumber) {
  if (RecordNumber(Common::LoadLe64(value)) != kRecordExtend) return false;
  const uint32_t nameLength = value[0x40];
  char16_t name[256];
  for (uint32_t i = 0; i < nameLength; ++i) name[i] = Common::LoadLe16(value + 0x42 + 2 * i);
  if (NamesEqual(name, nameLength, u"$ObjId", 6)) {
    objIdRecord_ = recordNumber;
    return true;
  }
  if (NamesEqual(name, nameLength, u"$Reparse", 8)) {
    reparseRecord_ = recordNumber;
    return true;
  }
  return false;
}

void NTFSProcessor::DoUpdateLinkCount(uint8_t* attribute, uint64_t recordNumber) {
  if (AttrType(attribute) != kAttrFileName)
    ThrowInternal("Internal error: not filename attribute", OV_PLACE("DoUpdateLinkCount"));
  const uint8_t* value = CheckedFileName(attribute, "DoUpdateLinkCount");
  const uint64_t parent = RecordNumber(Common::LoadLe64(value));
  if ((parent == kRecordRoot || parent >= kFirstUserRecord) && value[0x41] != kNamespaceDos)
    ++hardLinkSurplus_;
  NoteExtendFile(value, recordNumber);
}

void NTFSProcessor::DoUpdateUsefulInformation(uint8_t* attribute) {
  if (AttrType(attribute) != kAttrData)
    ThrowInternal("Internal error: not data attribute", OV_PLACE("DoUpdateUsefulInformation"));
  if (!AttrNonResident(attribute))
    totalFileBytes += AttrValueLength(attribute);
  else if (AttrFirstVcn(attribute) == 0)
    totalFileBytes += AttrDataSize(attribute);
}

void NTFSProcessor::CheckAttributeList(const uint8_t* list, uint32_t length, FileRecord& base) {
  if (length <= 25) throw CorruptAttributeList(OV_PLACE("CheckAttributeList"));
  uint32_t pos = 0;
  uint32_t previousType = 0;
  for (;;) {
    const uint8_t* e = list + pos;
    const uint32_t left = length - pos;
    const uint32_t entryLength = EntryLength(e);
    const uint32_t nameOffset = EntryNameOffset(e);
    const uint64_t reference = EntryReference(e);
    // An entry's first VCN is rewritten when the cluster size changes; one
    // no attribute can reach is refused here, before it could overflow.
    if (entryLength > left || nameOffset < kListEntryMinimum ||
        entryLength < nameOffset + 2u * EntryNameLength(e) || EntryType(e) < previousType ||
        RecordNumber(reference) >= mftRecordCount_ || EntryFirstVcn(e) >= kVcnLimit)
      throw CorruptAttributeList(OV_PLACE("CheckAttributeList"));
    if (RecordNumber(reference) == base.Number() && SequenceNumber(reference) != base.Sequence())
      throw CorruptAttributeList(OV_PLACE("CheckAttributeList"));
    previousType = EntryType(e);
    pos += entryLength;
    if (pos == length) return;
    if (length - pos < kListEntryMinimum)
      throw CorruptAttributeList(OV_PLACE("CheckAttributeList"));
  }
}

void NTFSProcessor::CheckExtentChains(File& file) {
  // One extent of a non-resident attribute. The name points into the list
  // (or, without a list, into the base record), which stay in place while
  // extension records come and go.
  struct Extent {
    uint32_t type;
    uint32_t nameBytes;
    const uint8_t* name;
    uint64_t first;
    uint64_t end;           // the VCN after the extent (0 for an empty one)
    uint64_t allocated;     // bytes allocated, read from the VCN-0 extent
    uint64_t allocatedEnd;  // clusters allocated, rounded up
    uint32_t compression;   // the compression flags
    uint32_t unitExponent;  // of the compression unit, 0 read as 4
  };
  std::vector<Extent> extents;
  const uint64_t cluster = ClusterBytes();
  file.EnumAllAttrs([&](uint8_t* a, FileRecord&, const uint8_t* entry) {
    if (!AttrNonResident(a)) return;
    const uint8_t* name = entry ? entry + EntryNameOffset(entry) : a + Common::LoadLe16(a + 0x0A);
    const uint32_t nameBytes = 2u * (entry ? EntryNameLength(entry) : AttrNameLength(a));
    const uint32_t compression = AttrFlags(a) & kAttrFlagCompressionMask;
    const uint32_t exponent = AttrCompressionUnit(a) != 0 ? AttrCompressionUnit(a) : 4u;
    const uint64_t allocated = AttrAllocatedSize(a);
    const uint64_t allocatedEnd = allocated / cluster + (allocated % cluster != 0 ? 1 : 0);
    extents.push_back({AttrType(a), nameBytes, name, AttrFirstVcn(a), AttrLastVcn(a) + 1, allocated,
                       allocatedEnd, compression, exponent});
  });
  const auto key = [](const Extent& e) {
    return std::make_tuple(e.type,
                           std::string_view(reinterpret_cast<const char*>(e.name), e.nameBytes));
  };
  std::sort(extents.begin(), extents.end(), [&](const Extent& x, const Extent& y) {
    return std::make_tuple(key(x), x.first) < std::make_tuple(key(y), y.first);
  });
  // Each attribute's extents chain from VCN 0 without gap or overlap; none
  // starts past the allocation. A copy follows that chain, so an extent off
  // it would be lost or misplaced. A copy also cuts every extent into
  // compression units by its own header, so all extents must agree with
  // the first one (which readers of the volume go by) on compression.
  // The allocated size is a signed 64-bit count that the runs of the whole
  // chain stay within: readers map the attribute up to it and refuse runs
  // past it (ntfs-3g then cannot read $UpCase, and mounting fails).
  const auto chainEnds = [](const Extent& head, uint64_t end) {
    if (head.allocated > uint64_t{INT64_MAX} || end > head.allocatedEnd)
      throw CorruptRunList(OV_PLACE("CheckExtentChains"));
  };
  const Extent* head = nullptr;
  uint64_t next = 0;
  for (const Extent& e : extents) {
    if (head == nullptr || key(e) != key(*head)) {
      if (head != nullptr) chainEnds(*head, next);
      if (e.first != 0) throw CorruptRunList(OV_PLACE("CheckExtentChains"));
      head = &e;
    } else if (e.first != next || e.first >= head->allocatedEnd ||
               e.compression != head->compression ||
               (e.compression != 0 && e.unitExponent != head->unitExponent)) {
      throw CorruptRunList(OV_PLACE("CheckExtentChains"));
    }
    next = e.end;
  }
  if (head != nullptr) chainEnds(*head, next);
}

uint32_t NTFSProcessor::GetCompressionUnit(const uint8_t* attribute) const {
  if (AttrFirstVcn(attribute) != 0)
    ThrowInternal("Internal error: non-zero vcn in GetCompressionUnit",
                  OV_PLACE("GetCompressionUnit"));
  const uint32_t compression = AttrFlags(attribute) & kAttrFlagCompressionMask;
  if (compression == 0) return 1;
  if (compression != 1) return 0;
  const uint32_t unit = AttrCompressionUnit(attribute);
  if (unit < 1 || unit > 7) return 0;
  const uint64_t bytes = ClusterBytes() << unit;
  if (bytes < 8192 || bytes > 65536) return 0;
  return 1u << unit;
}

std::vector<uint64_t> NTFSProcessor::BuildFileRecordList(File& file) {
  std::vector<uint64_t> references;
  references.reserve(file.ListLength() / kListEntryMinimum + 1);
  references.push_back(MakeFileReference(file.Base().Number(), file.Base().Sequence()));
  for (uint32_t pos = 0; pos < file.ListLength(); pos += EntryLength(file.List() + pos))
    references.push_back(EntryReference(file.List() + pos));
  MakeUnique(references);
  for (uint64_t reference : references) {
    const uint64_t n = RecordNumber(reference);
    if (n >= mftBitmap_.Count() || !mftBitmap_.Get(n))
      throw InvalidFileReference(OV_PLACE("BuildFileRecordList"));
  }
  return references;
}

void NTFSProcessor::MakeUnique(std::vector<uint64_t>& references) {
  if (references.size() < 2) return;
  std::stable_sort(references.begin(), references.end(),
                   [](uint64_t a, uint64_t b) { return RecordNumber(a) < RecordNumber(b); });
  size_t kept = 1;
  for (size_t i = 1; i < references.size(); ++i) {
    const uint64_t last = references[kept - 1];
    if (RecordNumber(references[i]) == RecordNumber(last)) {
      if (references[i] != last) throw InvalidFileReference(OV_PLACE("MakeUnique"));
      continue;
    }
    references[kept++] = references[i];
  }
  references.resize(kept);
}

}  // namespace resizer
