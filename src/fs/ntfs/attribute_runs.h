// The runs of one attribute across all its extents, in VCN order, found
// through the file's records (and its attribute list).
#pragma once

#include <cstdint>

#include "fs/framework/fs_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/runlist.h"

namespace resizer::ntfs {

// Every run of an attribute, from VCN 0 on, as (first VCN, LCN, count);
// nothing when the attribute is missing or resident. Extents that do not
// chain up to the allocated size raise CorruptRunList.
template <class Visit>
void ForEachRun(NTFSProcessor& processor, File& file, uint32_t type, const char16_t* name,
                uint32_t nameLength, Visit visit) {
  FileRecord* holder = nullptr;
  const uint8_t* a = file.FindAttr(&holder, type, 0, name, nameLength);
  if (a == nullptr || !AttrNonResident(a)) return;
  const uint64_t end = AttrAllocatedSize(a) / processor.ClusterBytes();
  uint64_t vcn = 0;
  while (a != nullptr) {
    Runlist runs(processor, a);
    int64_t lcn, length;
    while (runs.GetRun(&lcn, &length)) {
      visit(vcn, lcn, static_cast<uint64_t>(length));
      vcn += static_cast<uint64_t>(length);
    }
    if (vcn >= end) return;
    a = file.FindAttr(&holder, type, vcn, name, nameLength);
  }
  throw CorruptRunList(OV_PLACE("UpdateIndex"));
}

}  // namespace resizer::ntfs
