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

// Moves the cursor on by one, flushing when it wraps. The entry to load
// into is chosen later, by FreeEntry, because an entry may be pinned after
// the cursor has come to rest on it.
void BlockCache::AdvanceNext() {
  if (++next_ >= entries_.size()) {
    Flush();
    next_ = 0;
  }
}

// The first entry from the cursor on that is not pinned; none at all is the
// lock failure. An entry marked for writing since the last flush is written
// out (with every other marked entry, in order) before it is reused.
BlockCache::Entry& BlockCache::FreeEntry() {
  for (size_t tried = 0; entries_[next_].pinned; ++tried) {
    if (tried + 1 >= entries_.size())
      ThrowInternal("Internal error: Cache block lock failure", OV_PLACE("BlockCache::GetBlock"));
    AdvanceNext();
  }
  Entry& e = entries_[next_];
  if (e.unwritten) Flush();
  return e;
}

uint8_t* BlockCache::GetBlock(uint64_t block, uint64_t writeKey) {
  for (Entry& e : entries_) {
    if (e.loaded && e.block == block) {
      if (writeKey != kClean) {
        e.writeKey = writeKey;
        e.unwritten = true;
      }
      return e.data.Data();
    }
  }
  if (entries_.empty())
    ThrowInternal("Internal error: Cache block lock failure", OV_PLACE("BlockCache::GetBlock"));
  Entry& e = FreeEntry();
  const uint64_t spb = processor_->sectorsPerBlock;
  e.loaded = false;  // a failed read leaves no block and nothing to write
  e.writeKey = kClean;
  processor_->Read(block * spb, spb, e.data.Data());
  e.block = block;
  e.writeKey = writeKey;
  e.loaded = true;
  AdvanceNext();
  // The caller changes the data after this returns, so a flush on the way
  // out did not write what will be there.
  e.unwritten = writeKey != kClean;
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
    e->unwritten = false;
  }
}

}  // namespace resizer
