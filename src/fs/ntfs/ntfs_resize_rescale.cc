// What a change of cluster size rewrites besides the runlists: the
// resident fields counted in clusters (index roots, attribute-list VCNs)
// and the file attributes of files whose compressed data is now stored
// plain, during the record updates; after the copy, the index blocks and
// the non-resident attribute lists the record pass noted.
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/attribute_runs.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/index_vcn_rescale.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

namespace {

// File attribute bits and where the two resident attributes keep them.
constexpr uint32_t kFileCompressed = 0x800;
constexpr uint32_t kFileDirectory = 0x10000000;
constexpr uint32_t kStandardFileAttributes = 0x20;
constexpr uint32_t kFileNameFileAttributes = 0x38;

void RaiseCorruptIndex(const Common::ErrorPlace& place) {
  throw CorruptIndex(place);
}

// The bytes of the index blocks of an index allocation; 0 without one.
uint64_t IndexAllocationBytes(File& file, const char16_t* name, uint32_t nameLength) {
  FileRecord* holder = nullptr;
  const uint8_t* a = file.FindAttr(&holder, kAttrIndexAllocation, 0, name, nameLength);
  return a != nullptr && AttrNonResident(a) ? AttrDataSize(a) : 0;
}

}  // namespace

bool RescaleListEntries(uint8_t* list, uint32_t length, const ClusterRescale& scale, bool write) {
  bool changed = false;
  for (uint32_t pos = 0; pos < length;) {
    if (length - pos < kListEntryMinimum)
      throw CorruptAttributeList(OV_PLACE("UpdateAttributeList"));
    uint8_t* e = list + pos;
    const uint16_t entryLength = EntryLength(e);
    if (entryLength < kListEntryMinimum || entryLength > length - pos)
      throw CorruptAttributeList(OV_PLACE("UpdateAttributeList"));
    const uint64_t vcn = EntryFirstVcn(e);
    if (vcn != 0) {
      if (write) Common::StoreLe64(e + 8, scale.Vcn(vcn));
      changed = true;
    }
    pos += entryLength;
  }
  return changed;
}

bool NtfsResize::UpdateRescaledResident(FileRecord& record, uint8_t* a) {
  const uint32_t type = AttrType(a);
  // Files that were compressed are now plain and sparse: the file
  // attributes of $STANDARD_INFORMATION and of the record's names follow
  // (readers check the data's sparse flag against them).
  const uint32_t attributesAt = type == kAttrStandardInformation ? kStandardFileAttributes
                                : type == kAttrFileName          ? kFileNameFileAttributes
                                                                 : 0;
  if (attributesAt != 0) {
    if (AttrValueLength(a) < attributesAt + 4)
      throw CorruptFileRecord(OV_PLACE("UpdateFileRecord"));
    uint8_t* field = AttrValue(a) + attributesAt;
    const uint32_t attributes = Common::LoadLe32(field);
    if ((attributes & kFileCompressed) == 0) return false;
    const bool directory = record.IsDirectory() || (attributes & kFileDirectory) != 0;
    Common::StoreLe32(field, FileAttributesStoredPlain(attributes, directory));
    return true;
  }
  if (type == kAttrIndexRoot) {
    const AttrNameCopy name(a);
    RescaleIndexRoot(AttrValue(a), AttrValueLength(a), src_.ClusterBytes(), dst_.ClusterBytes(),
                     NamesEqual(name.units, name.length, u"$I30", 4));
    if (rescale_.planning) rescale_.indexRecords.insert(record.BaseNumber());
    return true;
  }
  if (type != kAttrAttributeList || AttrNameLength(a) != 0) return false;
  return RescaleListEntries(AttrValue(a), AttrValueLength(a), rescale_, true);
}

// The sectors the revisits after the copy write: the non-resident lists
// with an entry past VCN 0 (the others are dropped from the set), and the
// index allocations of the noted records.
void NtfsResize::NoteRevisits() {
  const uint32_t ss = static_cast<uint32_t>(src_.sectorSize);
  rescale_.listSectors = rescale_.indexSectors = 0;
  FileRecord record(src_, false);
  for (auto it = rescale_.listRecords.begin(); it != rescale_.listRecords.end();) {
    record.Load(*it);
    File file(record);
    std::vector<uint8_t> copy(file.List(), file.List() + file.ListLength());
    if (!RescaleListEntries(copy.data(), file.ListLength(), rescale_, false)) {
      it = rescale_.listRecords.erase(it);
      continue;
    }
    rescale_.listSectors += (file.ListLength() + ss - 1) / ss;
    ++it;
  }
  for (uint64_t n : rescale_.indexRecords) {
    record.Load(n);
    File file(record);
    file.EnumAttrs(kAttrIndexRoot, [&](uint8_t* root, FileRecord&) {
      const AttrNameCopy name(root);
      rescale_.indexSectors += IndexAllocationBytes(file, name.units, name.length) / ss;
    });
  }
}

// The non-resident lists whose entries name extents past VCN 0, read from
// the destination through their rewritten runlists, get those VCNs in the
// new clusters.
void NtfsResize::RescaleAttributeLists() {
  const uint32_t ss = static_cast<uint32_t>(dst_.sectorSize);
  FileRecord record(dst_, false);
  RawBuffer buffer;
  for (uint64_t n : rescale_.listRecords) {
    record.Load(n);
    const uint8_t* a = record.FindAttr(kAttrAttributeList, 0, nullptr, 0);
    if (a == nullptr || !AttrNonResident(a))
      ThrowInternal("Internal error: attribute list lost after update",
                    OV_PLACE("UpdateAttributeList"));
    const uint64_t length = AttrDataSize(a);
    const uint64_t sectors = (length + ss - 1) / ss;
    StoredRunlist runs;
    Runlist decoder(dst_, a);
    int64_t lcn, count;
    for (uint64_t vcn = 0; decoder.GetRun(&lcn, &count); vcn += static_cast<uint64_t>(count))
      runs.Add(vcn, lcn, static_cast<uint64_t>(count));
    buffer.Allocate(sectors * ss, ss);
    dst_.ReadRunlistSectors(buffer.Data(), runs, 0, sectors);
    RescaleListEntries(buffer.Data(), static_cast<uint32_t>(length), rescale_, true);
    dst_.WriteRunlistSectors(buffer.Data(), runs, 0, sectors);
    dst_.progress.Advance(dst_.writtenSectors);
  }
}

// Each index block of the copied index allocations, read from the
// destination through the rewritten runlists, gets its VCNs in the new unit.
void NtfsResize::RescaleIndexBlocks() {
  const uint32_t ss = static_cast<uint32_t>(dst_.sectorSize);
  RawBuffer buffer;
  FileRecord record(dst_, false);
  for (uint64_t n : rescale_.indexRecords) {
    record.Load(n);
    File file(record);
    std::vector<std::pair<std::vector<char16_t>, uint32_t>> indexes;
    file.EnumAttrs(kAttrIndexRoot, [&](uint8_t* root, FileRecord&) {
      const AttrNameCopy name(root);
      indexes.push_back(
          {{name.units, name.units + name.length}, Common::LoadLe32(AttrValue(root) + 8)});
    });
    for (const auto& [name, blockBytes] : indexes) {
      const uint32_t nameLength = static_cast<uint32_t>(name.size());
      const uint64_t bytes = IndexAllocationBytes(file, name.data(), nameLength);
      if (bytes == 0) continue;
      if (blockBytes < ss || blockBytes % ss != 0 || bytes % blockBytes != 0)
        throw CorruptIndex(OV_PLACE("UpdateIndex"));
      StoredRunlist runs;
      ForEachRun(dst_, file, kAttrIndexAllocation, name.data(), nameLength,
                 [&](uint64_t vcn, int64_t lcn, uint64_t count) { runs.Add(vcn, lcn, count); });
      const uint64_t blocks = bytes / blockBytes;
      const bool fileNames = NamesEqual(name.data(), nameLength, u"$I30", 4);
      Bitmap inUse;
      dst_.LoadBitmap(inUse, blocks, true, file, kAttrBitmap, name.data(), nameLength,
                      &RaiseCorruptIndex);
      const uint64_t blockSectors = blockBytes / ss;
      buffer.Allocate(blockBytes, ss);
      for (uint64_t b = 0; b < blocks; ++b) {
        if (!inUse.Get(b)) {
          dst_.writtenSectors += blockSectors;  // an unused block counts as written
          continue;
        }
        dst_.ReadRunlistSectors(buffer.Data(), runs, b * blockSectors, blockSectors);
        RescaleIndexBlock(buffer.Data(), blockBytes, src_.ClusterBytes(), dst_.ClusterBytes(),
                          fileNames);
        dst_.WriteRunlistSectors(buffer.Data(), runs, b * blockSectors, blockSectors);
      }
    }
    dst_.progress.Advance(dst_.writtenSectors);
  }
}

}  // namespace resizer::ntfs
