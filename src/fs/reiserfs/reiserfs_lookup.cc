// The search of one ReiserFS item by its key (reiserfs_lookup.h).
#include "fs/reiserfs/reiserfs_lookup.h"

#include <algorithm>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/reiserfs/reiserfs_layout.h"

namespace resizer::reiserfs {

namespace {

// The least number of cache slots: 16 KiB of cache with 4 KiB blocks would give 4, and is raised
// to 8.
constexpr uint32_t kLeastNodes = 8;

// How many of the n keys in order that `keyAt` reads lie at or below `key`.
template <class KeyAt>
uint32_t CountAtOrBelow(uint32_t n, const Key& key, KeyAt keyAt) {
  // Keys before lo are at or below `key`, those from hi on are above it. For 10, 20, 30 and key
  // 20, mid 1 moves lo to 2, mid 2 moves hi to 2, and the count is 2.
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (keyAt(mid) <= key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

TreeLookup::TreeLookup(uint32_t blockSize, uint64_t firstBlock, uint64_t blockCount, uint64_t root,
                       uint32_t rootLevel, ReadBlock read, uint64_t cacheBytes, uint64_t alignment)
    : blockSize_(blockSize),
      firstBlock_(firstBlock),
      blockCount_(blockCount),
      root_(root),
      rootLevel_(rootLevel),
      read_(std::move(read)),
      capacity_(static_cast<uint32_t>(std::max<uint64_t>(kLeastNodes, cacheBytes / blockSize))) {
  slots_.Allocate(uint64_t{capacity_} * blockSize_, alignment);
  for (uint32_t slot = capacity_; slot-- > 0;) free_.push_back(slot);
}

// The pointer leads into a cache slot, so it holds only until a later call reuses that slot for
// another block.
const uint8_t* TreeLookup::Node(uint64_t block) {
  auto it = cached_.find(block);
  if (it != cached_.end()) {
    // Splicing moves the entry to the recently used end and keeps the iterator in cached_ valid.
    order_.splice(order_.end(), order_, it->second);
    return slots_.Data() + uint64_t{it->second->second} * blockSize_;
  }
  if (free_.empty()) {
    // The oldest entry's slot and block number are both taken from it before pop_front destroys
    // it.
    free_.push_back(order_.front().second);
    cached_.erase(order_.front().first);
    order_.pop_front();
  }
  const uint32_t slot = free_.back();
  uint8_t* data = slots_.Data() + uint64_t{slot} * blockSize_;
  // A read that fails leaves the slot free.
  read_(block, data);
  free_.pop_back();
  order_.emplace_back(block, slot);
  cached_[block] = std::prev(order_.end());
  return data;
}

bool TreeLookup::Floor(const Key& key, Item* out) {
  uint64_t block = root_;
  for (uint32_t level = rootLevel_;; --level) {
    const uint8_t* node = Node(block);
    // Levels must fall by one at each step, so child pointers that form a loop cannot keep the
    // search going.
    if (Common::LoadLe16(node + kNodeLevel) != level) throw CorruptNode(OV_PLACE("TreeLookup"));
    const uint32_t n = Common::LoadLe16(node + kNodeItems);
    if (level == kLeafLevel) {
      if (n > (blockSize_ - kBlockHeadBytes) / kItemHeadBytes)
        throw CorruptNode(OV_PLACE("TreeLookup"));
      // Items are in key order: the last one at or below the key.
      const uint32_t lo = CountAtOrBelow(n, key, [node](uint32_t i) {
        return ItemKey(node + kBlockHeadBytes + i * kItemHeadBytes);
      });
      // The leaf's first key is already above the search key; the leaf to the left is not tried.
      if (lo == 0) return false;
      const uint8_t* head = node + kBlockHeadBytes + (lo - 1) * kItemHeadBytes;
      const uint32_t length = Common::LoadLe16(head + kIhLength);
      const uint32_t location = Common::LoadLe16(head + kIhLocation);
      // The location is tested first, so that the subtraction after it cannot wrap below zero.
      if (location < kBlockHeadBytes + kItemHeadBytes * n || location > blockSize_ ||
          length > blockSize_ - location)
        throw CorruptNode(OV_PLACE("TreeLookup"));
      out->key = ItemKey(head);
      out->body = node + location;
      out->length = length;
      out->count = Common::LoadLe16(head + kIhCount);
      return true;
    }
    // With n keys go n + 1 children: 24 + 16n + 8(n + 1) bytes must fit the block, at most 169
    // keys in 4096 bytes.
    if (level > kMaxLevel || n > (blockSize_ - 32) / 24) throw CorruptNode(OV_PLACE("TreeLookup"));
    // The child after the last key at or below the search key.
    const uint32_t lo = CountAtOrBelow(
        n, key, [node](uint32_t i) { return InternalKey(node + kBlockHeadBytes + i * kKeyBytes); });
    // The children follow the n keys. With lo 0 the search takes the first child, with lo equal to
    // n the last.
    block = Common::LoadLe32(node + kBlockHeadBytes + kKeyBytes * n + kChildBytes * lo);
    if (block < firstBlock_ || block >= blockCount_) throw CorruptNode(OV_PLACE("TreeLookup"));
  }
}

}  // namespace resizer::reiserfs
