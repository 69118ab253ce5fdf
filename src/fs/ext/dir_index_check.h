// The hashed index (htree) of one directory, judged as its blocks pass.
//
// Block 0 holds the root: the "." and ".." entries, then the root header
// (hash version, header length, depth) and the index entries; an index node
// is a block whose one empty entry spans it, followed by its entries. Each
// entry pairs a hash with the directory block it leads to. The index is
// sound when its headers and limits are those of the format, the hashes of
// a node ascend, every entry names a block of the directory, every block
// but the root is named exactly once, and every leaf lies at the depth the
// root states. Whether the names of a leaf hash into its range is not
// judged here.
#pragma once

#include <cstdint>
#include <vector>

namespace resizer {

class DirIndexCheck {
 public:
  explicit DirIndexCheck(uint32_t blockSize) : blockSize_(blockSize) {}
  // The directory block at `logical`, blocks arriving in ascending order;
  // throws CorruptIndex for a bad root or node.
  void AddBlock(uint64_t logical, const uint8_t* bytes);
  // After the last block: `blocks` is the directory's block count. Throws
  // CorruptIndex when the entries do not form one tree over the blocks.
  void Finish(uint64_t blocks);

 private:
  struct Reference {
    uint32_t child;
    uint32_t parent;
  };
  // The entries of the root or node `logical`, its count and limit at
  // `offset`.
  void ParseEntries(uint64_t logical, const uint8_t* bytes, uint32_t offset);

  uint32_t blockSize_;
  uint32_t depth_ = 0;        // levels below the root down to the leaves
  std::vector<bool> isNode_;  // by logical block: an index node
  std::vector<Reference> references_;
};

}  // namespace resizer
