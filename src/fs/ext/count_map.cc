// Sparse signed counters.
#include "fs/ext/count_map.h"

namespace resizer {

void CountMap::Init(uint64_t size) {
  values_.clear();
  bits_.Init(size);
}

void CountMap::Clear() {
  std::unordered_map<uint64_t, int32_t>().swap(values_);
  bits_.Init(0);
}

int32_t CountMap::Get(uint64_t key) const {
  if (key >= bits_.Count() || !bits_.Get(key)) return 0;
  auto it = values_.find(key);
  return it == values_.end() ? 1 : it->second;
}

void CountMap::Add(uint64_t key, int32_t delta) {
  if (delta == 0) return;
  if (key >= bits_.Count()) InvalidBitmapIndex();
  const int32_t now = Get(key);
  const int32_t next =
      static_cast<int32_t>(static_cast<uint32_t>(now) + static_cast<uint32_t>(delta));
  if (next == 0) {
    bits_.Set(key, false);
    values_.erase(key);
  } else if (next == 1) {
    bits_.Set(key, true);
    values_.erase(key);
  } else {
    bits_.Set(key, true);
    values_[key] = next;
  }
}

}  // namespace resizer
