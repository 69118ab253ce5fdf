// The generic walk over one index of one file (directories' "$I30", the
// object-id and reparse-point views): the root's entries, then the entries
// of every index block in use, read in runs of consecutive blocks. A visitor
// sees each entry with the VCN of its node, each attribute of the index
// as it is found, and a call after each buffer of entries, after which the
// entries it was given are gone.
#pragma once

#include <cstdint>

namespace resizer {
class NTFSProcessor;
}

namespace resizer::ntfs {

class File;

class IndexTraverser {
 public:
  virtual ~IndexTraverser() = default;
  // One entry (the last entry of a node included); `vcn` is -1 for the root.
  virtual void ProcessRecord(int64_t vcn, const uint8_t* entry) = 0;
  // The entries passed so far will not stay readable past this call.
  virtual void NextBuffer() {}
  // The index's root, allocation and bitmap attributes, once each.
  virtual void ProcessAttribute(const uint8_t* attribute) {}
};

void TraverseIndex(NTFSProcessor& processor, File& file, const char16_t* name, uint32_t nameLength,
                   IndexTraverser& traverser);

// The header checks of an index block read from disk (magic, VCN, update
// array bounds) and the removal of its update sequence.
bool IndexBlockHeaderValid(uint8_t* block, uint64_t expectedVcn, uint32_t blockBytes);

// Index entry fields.
inline constexpr uint32_t kEntryLengthOffset = 8;
inline constexpr uint32_t kEntryKeyLengthOffset = 10;
inline constexpr uint32_t kEntryFlagsOffset = 12;

}  // namespace resizer::ntfs
