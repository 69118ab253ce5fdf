// Block cache.
#include "fs/framework/block_cache.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer {

BlockCache::BlockCache(FSProcessor* processor, uint32_t count)
    : processor_(processor), entries_(count) {
  const uint64_t ss = static_cast<uint64_t>(processor->sectorSize);
  for (Entry& e : entries_) e.data.Allocate(uint64_t{processor->sectorsPerBlock} * ss, ss);
}

void BlockCache::AdvanceNext() {
  const uint32_t count = static_cast<uint32_t>(entries_.size());
  do {
    ++next_;
    if (next_ >= count) {
      Flush();
      next_ = 0;
      while (next_ < count && entries_[next_].pinned) ++next_;
      return;
    }
  } while (entries_[next_].pinned);
}

uint8_t* BlockCache::GetBlock(uint64_t block, uint64_t writeKey) {
  for (Entry& e : entries_) {
    if (e.loaded && e.block == block) {
      if (writeKey != kClean) e.writeKey = writeKey;
      return e.data.Data();
    }
  }
  if (next_ >= entries_.size())
    ThrowInternal("Internal error: Cache block lock failure", OV_PLACE("BlockCache::GetBlock"));
  Entry& e = entries_[next_];
  const uint64_t spb = processor_->sectorsPerBlock;
  processor_->Read(block * spb, spb, e.data.Data());
  e.block = block;
  e.writeKey = writeKey;
  e.loaded = true;
  AdvanceNext();
  return e.data.Data();
}

void BlockCache::PinBlock(uint64_t block, bool pin) {
  if (pin && pinned_ > entries_.size() / 2)
    ThrowInternal("Internal error: Cache block lock failure", OV_PLACE("BlockCache::PinBlock"));
  for (Entry& e : entries_) {
    if (!e.loaded || e.block != block) continue;
    if (e.pinned != pin) pin ? ++pinned_ : --pinned_;
    e.pinned = pin;
    return;
  }
}

void BlockCache::Flush() {
  std::vector<Entry*> order;
  for (Entry& e : entries_) order.push_back(&e);
  std::sort(order.begin(), order.end(),
            [](const Entry* a, const Entry* b) { return a->writeKey < b->writeKey; });
  const uint64_t spb = processor_->sectorsPerBlock;
  for (Entry* e : order) {
    if (e->writeKey != kClean) processor_->Write(e->writeKey * spb, spb, e->data.Data());
  }
}

}  // namespace resizer
