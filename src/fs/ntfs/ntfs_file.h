// A file: its base record and, through its attribute list, the extension
// records that hold the rest of its attributes. Lookups go through the list
// when there is one; one extension record is kept loaded at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "fs/framework/raw_buffer.h"
#include "fs/ntfs/file_record.h"

namespace resizer::ntfs {

class File {
 public:
  // `base` must be a loaded base record; its attribute list is loaded and
  // checked.
  explicit File(FileRecord& base);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The attribute of `type`, first VCN and name, and the record holding it.
  uint8_t* FindAttr(FileRecord** record, uint32_t type, uint64_t vcn, const char16_t* name,
                    uint32_t nameLength);
  // The attribute-list entry of `type`, first VCN and name; null when none.
  const uint8_t* FindEntry(uint32_t type, uint64_t vcn, const char16_t* name, uint32_t nameLength);
  // Calls `op` on every attribute of `type`, in list order (or record order
  // without a list).
  void EnumAttrs(uint32_t type, const std::function<void(uint8_t*, FileRecord&)>& op);
  // Calls `op` on every attribute the list names (every attribute of the
  // base record without a list), with the list entry when there is one.
  void EnumAllAttrs(const std::function<void(uint8_t*, FileRecord&, const uint8_t*)>& op);

  FileRecord& Base() { return *base_; }
  bool HasList() const { return list_ != nullptr; }
  const uint8_t* List() const { return list_; }
  uint32_t ListLength() const { return listLength_; }
  // Sectors of a non-resident list that names extents past VCN 0, else 0.
  uint64_t FragmentedListSectors() const { return fragmentedSectors_; }

 private:
  void LoadList();
  // The record an entry names, loaded and checked against the entry.
  FileRecord& EntryRecord(const uint8_t* entry);
  // The attribute an entry names and, in *holder, the record holding it.
  uint8_t* ListedAttr(const uint8_t* entry, FileRecord** holder);

  FileRecord* base_;
  FileRecord extension_;
  RawBuffer listBuffer_;
  const uint8_t* list_ = nullptr;
  uint32_t listLength_ = 0;
  uint64_t fragmentedSectors_ = 0;
};

}  // namespace resizer::ntfs
