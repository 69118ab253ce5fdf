// Sorted lists of file references.
#include <algorithm>

#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::FileList::Add(uint64_t reference) {
  references_.push_back(reference);
}

// Orders by record number alone, ignoring the sequence number. Find searches with the same
// comparison, so Sort must run after the last Add and before any Find.
void NTFSProcessor::FileList::Sort() {
  std::stable_sort(references_.begin(), references_.end(), [](uint64_t a, uint64_t b) {
    return ntfs::RecordNumber(a) < ntfs::RecordNumber(b);
  });
}

uint64_t NTFSProcessor::FileList::Get(uint64_t i) const {
  if (i >= references_.size())
    ThrowInternal("Internal error: invalid index", OV_PLACE("FileList::Get"));
  return references_[i];
}

// Returns false when the record is not listed. A listed record with another sequence number throws
// instead: looking up record 40 with sequence 3 in a list that holds it with sequence 2 is an
// invalid reference, not a miss.
bool NTFSProcessor::FileList::Find(uint64_t reference) const {
  const uint64_t record = ntfs::RecordNumber(reference);
  auto range = std::equal_range(
      references_.begin(), references_.end(), reference,
      [](uint64_t a, uint64_t b) { return ntfs::RecordNumber(a) < ntfs::RecordNumber(b); });
  if (range.first == range.second) return false;
  for (auto it = range.first; it != range.second; ++it)
    if (ntfs::SequenceNumber(*it) != ntfs::SequenceNumber(reference) ||
        ntfs::RecordNumber(*it) != record)
      throw InvalidFileReference(OV_PLACE("Find"));
  return true;
}

}  // namespace resizer
