// Chunked packed (key, value) arrays.
#include "fs/framework/compact_map.h"

#include <bit>

#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Packs pairs into fixed-width bit fields: Init derives the widths from the largest key and value
// and splits the entries into chunks, Append allocates a chunk when its first entry arrives, and
// Set and Bits write and read fields that may straddle two words. Init has to run first, since
// without it there are no chunks to append to.
uint8_t WidthOf(uint64_t largest) {
  return largest <= 1 ? 1 : static_cast<uint8_t>(std::bit_width(largest));
}

uint64_t MaskOf(uint8_t bits) {
  return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

}  // namespace

void CompactMap::Init(uint64_t n, uint64_t largestKey, uint64_t largestValue) {
  // Keys that are all 0 take no bits; a value takes at least one, so an entry is never empty.
  keyBits_ = largestKey == 0 ? 0 : WidthOf(largestKey);
  valueBits_ = WidthOf(largestValue);
  if (keyBits_ + valueBits_ > 64)
    ThrowInternal("Internal error: value out of range", OV_PLACE("CompactMap::Init"));
  entryBits_ = static_cast<uint8_t>(keyBits_ + valueBits_);
  keyMask_ = MaskOf(keyBits_);
  valueMask_ = MaskOf(valueBits_);
  entryMask_ = MaskOf(entryBits_);
  count_ = 0;
  chunks_.clear();
  if (n == 0) {
    entriesPerChunk_ = 1;
    wordsPerChunk_ = (entryBits_ - valueBits_) / 64 + 2;
    return;
  }
  const uint64_t m = n * entryBits_, o = m / 64;
  entriesPerChunk_ = n;
  if (m >= 64) {
    // Integer Newton steps for the square root of the word count: 1000 entries of 20 bits fill 312
    // whole words, giving 17 entries per chunk and 59 chunks. Below three whole words everything
    // stays in one chunk.
    uint64_t t = o, r = o;
    for (;;) {
      r = (t + o / t) / 2;
      if (r >= t) break;
      t = r;
    }
    if (t + o / t >= 4) entriesPerChunk_ = r;
  }
  // The quotient is the word where the chunk's last value starts; one more word takes its spill.
  wordsPerChunk_ = (entriesPerChunk_ * entryBits_ - valueBits_) / 64 + 2;
  chunks_.resize((n + entriesPerChunk_ - 1) / entriesPerChunk_);
}

void CompactMap::CheckIndex(uint64_t i) const {
  if (i >= count_) ThrowInternal("Internal error: index out of bounds", OV_PLACE("CompactMap"));
}

uint64_t CompactMap::Bits(uint64_t i, uint8_t shift, uint8_t width) const {
  if (width == 0) return 0;
  const uint64_t* words = chunks_[i / entriesPerChunk_].get();
  const uint64_t bit = entryBits_ * (i % entriesPerChunk_) + shift;
  const uint64_t w = bit / 64, s = bit % 64;
  uint64_t v = words[w] >> s;
  if (s + width > 64) v |= words[w + 1] << (64 - s);
  return v & MaskOf(width);
}

void CompactMap::Append(uint64_t key, uint64_t value) {
  const uint64_t i = count_;
  const uint64_t chunk = i / entriesPerChunk_;
  if (chunk >= chunks_.size())
    ThrowInternal("Internal error: size limit exceeded", OV_PLACE("CompactMap::Append"));
  if (!chunks_[chunk]) chunks_[chunk] = std::make_unique<uint64_t[]>(wordsPerChunk_);
  // Set accepts only indexes below count_, so the count rises first and is taken back if the pair
  // is refused.
  ++count_;
  try {
    Set(i, key, value);
  } catch (...) {
    count_ = i;
    throw;
  }
}

void CompactMap::Set(uint64_t i, uint64_t key, uint64_t value) {
  CheckIndex(i);
  if (key > keyMask_ || value > valueMask_)
    ThrowInternal("Internal error: value out of range", OV_PLACE("CompactMap::Set"));
  uint64_t* words = chunks_[i / entriesPerChunk_].get();
  const uint64_t entry = key | (keyBits_ >= 64 ? 0 : value << keyBits_);
  const uint64_t bit = entryBits_ * (i % entriesPerChunk_);
  const uint64_t w = bit / 64, s = bit % 64;
  words[w] = (words[w] & ~(entryMask_ << s)) | (entry << s);
  if (s + entryBits_ > 64) {
    const uint64_t high = 64 - s;
    words[w + 1] = (words[w + 1] & ~(entryMask_ >> high)) | (entry >> high);
  }
}

uint64_t CompactMap::GetKey(uint64_t i) const {
  CheckIndex(i);
  return Bits(i, 0, keyBits_);
}

uint64_t CompactMap::GetValue(uint64_t i) const {
  CheckIndex(i);
  return Bits(i, keyBits_, valueBits_);
}

}  // namespace resizer
