// Files: a base record and the extension records its attribute list names.
#include "fs/ntfs/ntfs_file.h"

#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer::ntfs {

namespace {

[[noreturn]] void RaiseCorruptAttributeList(const Common::ErrorPlace& place) {
  throw CorruptAttributeList(place);
}

}  // namespace

// Keeps a pointer to `base`, which must outlive this object.
File::File(FileRecord& base) : base_(&base), extension_(base.Processor(), false) {
  if (!base.IsBase()) throw InvalidFileReference(OV_PLACE("File"));
  LoadList();
}

// A resident list is used in place, so list_ points into the base record and holds only while that
// record stays loaded and its attributes do not move. A non-resident list is read into
// listBuffer_.
void File::LoadList() {
  NTFSProcessor& p = base_->Processor();
  uint8_t* a = base_->FindAttr(kAttrAttributeList, 0, nullptr, 0);
  if (a == nullptr) return;
  const uint8_t* list = nullptr;
  uint32_t length = 0;
  bool nonResident = AttrNonResident(a);
  if (!nonResident) {
    list = AttrValue(a);
    length = AttrValueLength(a);
  } else {
    StoredRunlist runlist;
    const uint64_t bytes =
        p.LoadRunlist(runlist, *this, kAttrAttributeList, nullptr, 0, &RaiseCorruptAttributeList);
    // The upper bound lets the length fit the 32-bit listLength_.
    if (bytes < 1 || bytes > (uint64_t{1} << 31)) throw CorruptAttributeList(OV_PLACE("File"));
    const uint32_t ss = static_cast<uint32_t>(p.sectorSize);
    const uint64_t sectors = (bytes + ss - 1) / ss;
    listBuffer_.Allocate(sectors * ss, ss);
    p.ReadRunlistSectors(listBuffer_.Data(), runlist, 0, sectors);
    list = listBuffer_.Data();
    length = static_cast<uint32_t>(bytes);
  }
  // Must come before any walk: the loops over the list step by EntryLength and make no checks of
  // their own on an entry's length.
  p.CheckAttributeList(list, length, *base_);
  list_ = list;
  listLength_ = length;
  if (nonResident) {
    const uint32_t ss = static_cast<uint32_t>(p.sectorSize);
    for (uint32_t pos = 0; pos < length; pos += EntryLength(list + pos)) {
      // One entry past VCN 0 is enough; the result is the whole list in sectors, so 700 bytes in
      // 512-byte sectors count as 2.
      if (EntryFirstVcn(list + pos) != 0) {
        fragmentedSectors_ = (length + ss - 1) / ss;
        break;
      }
    }
  }
}

// Loading into extension_ replaces the extension record held before, so attribute pointers from an
// earlier lookup there become stale. Entries that name the base record reuse it without a reload.
FileRecord& File::EntryRecord(const uint8_t* entry) {
  const uint64_t reference = EntryReference(entry);
  if (RecordNumber(reference) == base_->Number()) return *base_;
  extension_.Load(RecordNumber(reference));
  extension_.CheckFileRef(reference);
  return extension_;
}

const uint8_t* File::FindEntry(uint32_t type, uint64_t vcn, const char16_t* name,
                               uint32_t nameLength) {
  char16_t entryName[256];
  for (uint32_t pos = 0; pos < listLength_; pos += EntryLength(list_ + pos)) {
    const uint8_t* e = list_ + pos;
    if (EntryType(e) < type) continue;
    // Entries are sorted by type, so a larger one ends the search.
    if (EntryType(e) > type) break;
    // Matches only the exact first VCN of an extent; a VCN in the middle of one finds nothing.
    if (EntryFirstVcn(e) != vcn) continue;
    EntryName(e, entryName);
    if (NamesEqual(entryName, EntryNameLength(e), name, nameLength)) return e;
  }
  return nullptr;
}

uint8_t* File::FindAttr(FileRecord** record, uint32_t type, uint64_t vcn, const char16_t* name,
                        uint32_t nameLength) {
  // The attribute list does not describe itself, so it is looked up in the base record.
  if (list_ == nullptr || (type == kAttrAttributeList && nameLength == 0)) {
    *record = base_;
    return base_->FindAttr(type, vcn, name, nameLength);
  }
  const uint8_t* e = FindEntry(type, vcn, name, nameLength);
  // No entry means the attribute is absent, and *record is left unset; an entry whose record lacks
  // the attribute is corruption and throws.
  if (e == nullptr) return nullptr;
  FileRecord& holder = EntryRecord(e);
  uint8_t* a = holder.FindAttr(e);
  if (a == nullptr) throw CorruptAttributeList(OV_PLACE("FindAttr"));
  *record = &holder;
  return a;
}

uint8_t* File::ListedAttr(const uint8_t* entry, FileRecord** holder) {
  *holder = &EntryRecord(entry);
  uint8_t* a = (*holder)->FindAttr(entry);
  if (a == nullptr) throw CorruptAttributeList(OV_PLACE("EnumAttrs"));
  return a;
}

void File::EnumAttrs(uint32_t type, const std::function<void(uint8_t*, FileRecord&)>& op) {
  if (type == kAttrEnd)
    ThrowInternal("Internal error: invalid attribute type in EnumAttrs", OV_PLACE("EnumAttrs"));
  if (list_ != nullptr && type != kAttrAttributeList) {
    for (uint32_t pos = 0; pos < listLength_; pos += EntryLength(list_ + pos)) {
      const uint8_t* e = list_ + pos;
      if (EntryType(e) != type) continue;
      FileRecord* holder = nullptr;
      uint8_t* a = ListedAttr(e, &holder);
      // The pointer is good only during the call: the next entry may load another record into
      // extension_, and so may a lookup that `op` makes through this same File.
      op(a, *holder);
    }
    return;
  }
  // `op` runs before the step to the next attribute reads this one's header, so it must not remove
  // or move the attribute.
  for (uint8_t* a = base_->FirstAttribute(); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a))
    if (AttrType(a) == type) op(a, *base_);
}

void File::EnumAllAttrs(const std::function<void(uint8_t*, FileRecord&, const uint8_t*)>& op) {
  if (list_ != nullptr) {
    for (uint32_t pos = 0; pos < listLength_; pos += EntryLength(list_ + pos)) {
      FileRecord* holder = nullptr;
      uint8_t* a = ListedAttr(list_ + pos, &holder);
      op(a, *holder, list_ + pos);
    }
    return;
  }
  // The null third argument tells `op` that there is no list entry to keep in step with the
  // attribute.
  for (uint8_t* a = base_->FirstAttribute(); AttrType(a) != kAttrEnd;
       a = FileRecord::NextAttribute(a))
    op(a, *base_, nullptr);
}

}  // namespace resizer::ntfs
