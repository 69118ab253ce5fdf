// Finding one item of a ReiserFS tree by its key, as the kernel finds the
// object a directory entry names: down from the root, taking at each
// internal node the child whose range holds the key. The tree check uses it
// to follow each entry to its object while it walks the tree in key order,
// so that it keeps no table of the objects seen.
//
// Nodes read are kept in a small cache of fixed size (most entries of a
// folder name objects whose items lie in a few leaves, and the upper nodes
// serve every search). A node met on the way is checked as far as the search
// relies on it (its level, its item count, where its items lie); whatever
// else is wrong with it the walk of the whole tree finds.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

#include "fs/framework/raw_buffer.h"
#include "fs/reiserfs/reiserfs_key.h"

namespace resizer::reiserfs {

class TreeLookup {
 public:
  // Reads one block of the volume into a block-sized buffer.
  using ReadBlock = std::function<void(uint64_t block, uint8_t* buffer)>;

  // The tree of `blockSize` blocks under `root` (of level `rootLevel`),
  // whose nodes lie in [firstBlock, blockCount); `cacheBytes` bounds the
  // cache (a few nodes at least).
  TreeLookup(uint32_t blockSize, uint64_t firstBlock, uint64_t blockCount, uint64_t root,
             uint32_t rootLevel, ReadBlock read, uint64_t cacheBytes, uint64_t alignment);
  TreeLookup(const TreeLookup&) = delete;
  TreeLookup& operator=(const TreeLookup&) = delete;

  // An item found: its key, its body and the body's length. The body stays
  // valid until the next Find.
  struct Item {
    Key key;
    const uint8_t* body = nullptr;
    uint32_t length = 0;
    uint16_t count = 0;  // the head's entry count (directory items)
  };

  // The item of the greatest key at or below `key` in the leaf the search
  // for `key` ends in; false when that leaf has no such item. Throws
  // CorruptNode for a node the search cannot go through.
  bool Floor(const Key& key, Item* out);
  // The item whose key is `key` exactly.
  bool Find(const Key& key, Item* out) { return Floor(key, out) && out->key == key; }

 private:
  const uint8_t* Node(uint64_t block);

  uint32_t blockSize_;
  uint64_t firstBlock_;
  uint64_t blockCount_;
  uint64_t root_;
  uint32_t rootLevel_;
  ReadBlock read_;
  uint32_t capacity_;
  RawBuffer slots_;
  // Least recently used first; each entry a block and its slot.
  std::list<std::pair<uint64_t, uint32_t>> order_;
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, uint32_t>>::iterator> cached_;
  std::vector<uint32_t> free_;  // slots holding no node
};

}  // namespace resizer::reiserfs
