// The hashed index (htree) of one directory, judged as its blocks pass.
//
// Block 0 holds the root: the "." and ".." entries, then the root header
// (hash version, header length, depth) and the index entries; an index node
// is a block whose one empty entry spans it, followed by its entries. Each
// entry pairs a hash with the directory block holding the names from that
// hash up to the next entry's. The index is sound when its headers and
// limits are those of the format, the hashes of a node ascend, every entry
// names a block of the directory, every block but the root is named
// exactly once, every leaf lies at the depth the root states, and the
// names of each leaf hash into the range its entry gives it.
#pragma once

#include <cstdint>
#include <vector>

namespace resizer {

class DirIndexCheck {
 public:
  // `seed`: the volume's 16-byte hash seed; `unsignedHash`: the volume is
  // flagged to hash name bytes as unsigned.
  DirIndexCheck(uint32_t blockSize, const uint8_t seed[16], bool unsignedHash);
  // The directory block at `logical`, its entries already found well
  // formed, blocks arriving in ascending order; throws CorruptIndex for a
  // bad root or node.
  void AddBlock(uint64_t logical, const uint8_t* bytes);
  // After the last block: `blocks` is the directory's block count. Throws
  // CorruptIndex when the entries do not form one tree over the blocks.
  void Finish(uint64_t blocks);

 private:
  // One index entry: the block it names, the node it lies in, the hash
  // range it gives that block, and whether it is its node's first or last.
  struct Reference {
    uint32_t child;
    uint32_t parent;
    uint32_t low;
    uint32_t high;
    bool first;
    bool last;
  };
  // What a block holds: the lowest and highest hash of its names (a leaf)
  // or of its entries (a node).
  struct Block {
    bool node = false;
    uint32_t low = ~0u;
    uint32_t high = 0;
  };
  // The entries of the root or node `logical`, its count and limit at
  // `offset`.
  void ParseEntries(uint64_t logical, const uint8_t* bytes, uint32_t offset);
  void HashNames(uint64_t logical, const uint8_t* bytes);

  uint32_t blockSize_;
  uint8_t seed_[16];
  bool unsignedHash_;
  uint8_t hashVersion_ = 0;
  uint32_t depth_ = 0;         // levels below the root down to the leaves
  std::vector<Block> blocks_;  // by logical block, as they arrive
  std::vector<Reference> references_;
};

}  // namespace resizer
